// The statistics definitions turned into SQL (each statement prepared by
// Firebird), the nightly upkeep against a fake register server and a mail
// peer, and the weekly data.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "exchanges/regional/StatisticsHandlerUnit.h"
#include "exchanges/regional/StatisticsSql.h"
#include "exchanges/regional/tests/RegionTestKit.h"
#include "exchanges/regional/tests/StatisticsTestKit.h"
#include "foundation/NotificationMail.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/http/HttpClient.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "server/ServerSettings.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/TestInstallation.h"
#include "testkit/HttpPeer.h"
#include "testkit/MailPeer.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/TestCA.h"

namespace morvanta {
namespace {

using regiontest::ErrorOf;
using stattest::StatisticsOptions;
using testkit::HttpPeer;
using testkit::HttpReply;
using F = TStatFieldFunction;
using T = TStatQueryType;

// Builds one definition field for the table-driven cases. The arguments stand in the order a case
// needs them, so a case that wants SubFuncId without a filter passes "" first, as the AGE case
// does with `"", "AGE"`.
TStatField Field(int64_t id, std::string name, F func, std::string filter = "",
                 std::string sub = "") {
  TStatField f;
  f.Id = id;
  f.FieldName = std::move(name);
  f.FuncId = func;
  f.FieldFilter = std::move(filter);
  f.SubFuncId = std::move(sub);
  return f;
}

// Builds a query in memory, without the STAT_QUERIES and STAT_FIELDS tables. Id and name are the
// same for every case; the name matters where an error text quotes it, as in "Поле * для запроса
// Запрос может быть только типа COUNT".
TStatQuery Query(T type, std::string path, std::vector<TStatField> fields, std::string filter = "",
                 std::string details = "", std::string post = "") {
  TStatQuery q;
  q.Id = 1;
  q.QueryType = type;
  q.QueryName = "Запрос";
  q.QueryPath = std::move(path);
  q.QueryFilter = std::move(filter);
  q.QueryDetails = std::move(details);
  q.PostFilter = std::move(post);
  q.Fields = std::move(fields);
  // Has to follow the assignment of Fields: called earlier it would work on an empty list.
  MarkSharedFields(q);
  return q;
}

// Gives the SQL cases a live Firebird database, so that a generated statement is checked twice: as
// text against the expected string, and by the server, which resolves its tables, columns and
// types.
class StatisticsSqlTest : public ::testing::Test {
 protected:
  StatisticsSqlTest() : db_(StatisticsOptions()) {
    db_.Configure(connection_);
    connection_.Connect();
  }
  // Firebird's verdict on the statement: "" when it prepares.
  std::string Prepare(const std::string& sql) {
    // The statement is prepared and not opened, so the check needs no matching rows and reads
    // none. The query is local to the lambda and is gone before the next statement is tried.
    return ErrorOf([&] {
      TZReadOnlyQuery q;
      q.SetConnection(&connection_);
      q.SetSQL(sql);
      q.Prepare();
    });
  }
  // Declared before connection_, because members are destroyed in reverse order: the connection
  // goes first and the database it is open on afterwards.
  testkit::FirebirdFixture db_;
  TZConnection connection_;
};

// A fixed day keeps the expected texts stable. It takes the place of "@" in a query filter, where
// it appears as '05.03.2026'; in a field filter "@" is the field's own value instead, so "@ > 3"
// becomes V8.VAL > 3.
const TDateTime kDate = EncodeDate(2026, 3, 5);

// Compares the whole statement character by character, doubled and trailing blanks included, so a
// change of spacing in the builder shows up here as well as a change of meaning.
TEST_F(StatisticsSqlTest, StatementsAreBuiltAsTheRulesSayAndPrepare) {
  struct Case {
    TStatQuery query;
    std::string sql;
  };
  const std::vector<Case> cases = {
      // The root of type 2, its classes (7) at index 1: the level join on L1.
      {Query(T::sqtLinks, "2,7", {Field(1, "*", F::sffCount), Field(2, "L7.I12", F::sffSum)}),
       "select CAST(COUNT(*) AS INTEGER), CAST(SUM(V12.VAL) AS DOUBLE PRECISION) from LINKS L0 "
       "join LINKS L1 on L1.PARENT_ID = L0.OBJ_ID and L1.OBJ_TYPE_ID = 7 and L1.DATE_DEL is null "
       " left join VALI V12 on V12.OBJ_ID = L1.OBJ_ID and V12.PARAM_ID = 12 and V12.IS_DEL = 0 "
       " join VALL V43F on V43F.OBJ_ID = L1.OBJ_ID and V43F.PARAM_ID = 43 and V43F.IS_DEL = 0 and "
       "V43F.LISTVAL_ID in (22, 26, 27) where L0.PARENT_ID is null and L0.OBJ_TYPE_ID = 2 and "
       "L0.DATE_DEL is null "},
      // Backward after backward compares with the previous PARENT_ID; the
      // same name twice joins once; "0" for sffNone; "@" twice.
      {Query(T::sqtLinks, "2,^7,^3",
             {Field(1, "L2.F5", F::sffMax), Field(2, "L2.F5", F::sffMin),
              Field(3, "L2.S6", F::sffNone)},
             "L0.OBJ_ID > 0 and cast(@ as date) <= cast(@ as date)"),
       "select CAST(MAX(V5.VAL) AS DOUBLE PRECISION), CAST(MIN(V5.VAL) AS DOUBLE PRECISION), 0 "
       "from LINKS L0 join LINKS L1 on L1.OBJ_ID = L0.OBJ_ID and L1.PARENT_TYPE_ID = 7 and "
       "L1.DATE_DEL is null join LINKS L2 on L2.OBJ_ID = L1.PARENT_ID and L2.PARENT_TYPE_ID = 3 "
       "and L2.DATE_DEL is null left join VALF V5 on V5.OBJ_ID = L0.OBJ_ID and V5.PARAM_ID = 5 "
       "and V5.IS_DEL = 0 left join VALS V6 on V6.OBJ_ID = L0.OBJ_ID and V6.PARAM_ID = 6 and "
       "V6.IS_DEL = 0 where L0.PARENT_ID is null and L0.OBJ_TYPE_ID = 2 and L0.DATE_DEL is null  "
       "and L0.OBJ_ID > 0 and cast('05.03.2026' as date) <= cast('05.03.2026' as date)"},
      // Movements: OBJECTS tokens, the level on M, AGE, a SUM filter and a
      // number as object; details by a field's name, group and having.
      {Query(T::sqtMovements, "L9,L10",
             {Field(1, "LL10.D7", F::sffAvg, "", "AGE"), Field(2, "L1.I8", F::sffSum, "@ > 3"),
              Field(3, "LL10.X9", F::sffCount)},
             "M.PERSON_ID > 0", "LL10.X9", "count(*) > 0"),
       "select CAST(V9.V AS BIGINT), CAST(AVG((DATEDIFF(DAY, V7.VAL, CURRENT_DATE) / 365.0)) AS "
       "DOUBLE PRECISION), CAST(SUM(IIF(V8.VAL > 3, 1, 0)) AS DOUBLE PRECISION), CAST(COUNT(*) AS "
       "INTEGER) from PERSON_MOVEMENTS M join OBJECTS L0 on L0.OBJ_ID = M.GROUP_ID and "
       "L0.TYPE_ID = 9 join OBJECTS L1 on L1.OBJ_ID = M.PERSON_ID left join VALD V7 on V7.OBJ_ID "
       "= L1.OBJ_ID and V7.PARAM_ID = 7 and V7.IS_DEL = 0 left join VALI V8 on V8.OBJ_ID = 1 and "
       "V8.PARAM_ID = 8 and V8.IS_DEL = 0 left join VAL_GET(L1.OBJ_ID, 9) V9 on 1 = 1 where "
       "M.DATE_DEL is null and M.LEVEL_ID in (22, 26, 27) and M.PERSON_ID > 0 group by 1 having "
       "count(*) > 0"},
      // Marks with the pupil object, COUNT DISTINCT of a path reference.
      {Query(T::sqtMarks, "L10", {Field(1, "*", F::sffCount, "DISTINCT L10")}, "", "M.STUDENT_ID"),
       "select M.STUDENT_ID, CAST(COUNT(DISTINCT L0.OBJ_ID) AS INTEGER) from CJ2_JOURNAL J join "
       "CJ2_JOURNAL_LESSONS S on S.DATE_DEL is null and S.CJ_ID = J.OBJ_ID join CJ2_CONTROL C on "
       "C.DATE_DEL is null and C.LESSON_ID = S.OBJ_ID join CJ2_MARK M on M.DATE_DEL is null and "
       "M.CONTROL_ID = C.CONTROL_ID join CJ2_MARK_TYPE T on T.MARK_TYPE_ID = M.MARK_TYPE_ID join "
       "OBJECTS L0 on L0.OBJ_ID = M.STUDENT_ID where J.DATE_DEL is null group by 1"},
      // Lessons, a list value as details with the level parameter 43.
      {Query(T::sqtLessons, "", {Field(1, "L1.L43", F::sffCount)}, "", "L1.L43"),
       "select V43.LISTVAL_ID, CAST(COUNT(*) AS INTEGER) from CJ2_JOURNAL J join "
       "CJ2_JOURNAL_LESSONS S on S.DATE_DEL is null and S.CJ_ID = J.OBJ_ID left join VALL V43 on "
       "V43.OBJ_ID = 1 and V43.PARAM_ID = 43 and V43.IS_DEL = 0 where J.DATE_DEL is null and "
       "V43.LISTVAL_ID in (22, 26, 27) group by 1"},
  };
  for (const Case& c : cases) {
    const std::string sql = BuildStatSql(c.query, kDate);
    EXPECT_EQ(sql, c.sql) << c.query.QueryPath;
    // Prepares the built text, not the expected one, so after a mismatch the output still tells
    // whether Firebird accepts what the builder made.
    EXPECT_EQ(Prepare(sql), "") << sql;
  }
}

// Needs no database, since the builder throws while it puts the text together. A definition that
// is wrongly accepted leaves ErrorOf with an empty text, which matches none of the expected ones.
TEST(StatisticsSql, BadDefinitionsAreRefusedWithTheirTexts) {
  struct Case {
    TStatQuery query;
    std::string error;
  };
  // Shared by the malformed references. Paths, parameter numbers and object references are written
  // straight into the statement and not bound as parameters, so anything but a whole number in
  // those places has to be refused.
  const std::string bad = "Неизвестный формат имени параметра";
  // Each definition breaks one rule. "^2" has no earlier level to step back from; "L2.Q5" names a
  // letter without a value table; "L2.S5" asks for the sum of a string, although the same kind of
  // field passes with sffNone in the test above; "L2I5" lacks the dot that separates object and
  // parameter.
  const std::vector<Case> cases = {
      {Query(T::sqtLinks, "^2", {Field(1, "*", F::sffCount)}),
       "Запрос типа LINK не может начинаться с обратной выборки"},
      {Query(T::sqtMovements, "3,L9", {Field(1, "*", F::sffCount)}),
       "Данный тип связей не может быть указан первым"},
      {Query(T::sqtLinks, "2", {Field(1, "*", F::sffSum)}),
       "Поле * для запроса Запрос может быть только типа COUNT"},
      {Query(T::sqtLinks, "2", {Field(1, "*", F::sffCount, "L2")}),
       "Недопустимый фильтр для поля типа COUNT *"},
      {Query(T::sqtLinks, "2", {Field(1, "L2.I5", F::sffAvg, "@ > 1")}),
       "Фильтр по полю может применяться только к выборками типа COUNT и SUM"},
      {Query(T::sqtLinks, "2", {Field(1, "L2.Q5", F::sffSum)}), "Недопустимый тип параметра"},
      {Query(T::sqtLinks, "2", {Field(1, "L2.S5", F::sffSum)}),
       "Недопустимый тип параметра в неагрегатном выражении"},
      {Query(T::sqtLinks, "2", {Field(1, "X2.I5", F::sffSum)}), bad},
      {Query(T::sqtLinks, "2", {Field(1, "L2I5", F::sffSum)}),
       "Не найдена позиция с типом и номером параметра"},
      {Query(T::sqtLinks, "2", {}), "Отсутствуют поля для выборки в запросе"},
      // Whole numbers only in paths, parameter numbers and references.
      {Query(T::sqtLinks, "2,7 or 1=1", {Field(1, "*", F::sffCount)}), bad},
      {Query(T::sqtLinks, "2", {Field(1, "L2.I5 or 1", F::sffSum)}), bad},
      {Query(T::sqtLinks, "2", {Field(1, "L(select 1 from RDB$DATABASE).I5", F::sffSum)}), bad},
      {Query(T::sqtLinks, "2", {Field(1, "*", F::sffCount, "DISTINCT (select 1)")}), bad},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ErrorOf([&] { BuildStatSql(c.query, kDate); }), c.error) << c.query.QueryPath;
}

// SqlWords gives the identifiers in the order they appear. Plain ones are upper-cased, quoted ones
// keep their case with a doubled quote reduced to one, and numbers give nothing: 2e5 must not
// leave a word E5.
TEST(StatisticsSql, WordsSkipLiteralsAndComments) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // The q'{'}' case shows why the alternative quoting has to be known. The literal ends at }' and
  // gen_id after it is found. Read as an ordinary literal it would end at the second quote, the
  // third quote would open a new one, and gen_id would vanish inside it. An unclosed literal
  // swallows the rest of the text, so 'open gives no words.
  const std::vector<Case> cases = {
      {"a.Gen_Id(x, 1) + 2e5", {"A", "GEN_ID", "X"}},
      {"'it''s gen_id' || \"Mixed\"\"Name\" || q'{'}' || gen_id", {"Mixed\"Name", "GEN_ID"}},
      {"q'!a'b!' x Q'(y)' z", {"X", "Z"}},
      {"-- update\n/* insert */ select", {"SELECT"}},
      {"'open", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SqlWords(c.text), c.words) << c.text;
  EXPECT_TRUE(PsqlChangesState("begin update T set A = 1; end"));
  // The text run by execute statement can be put together at run time, so the body cannot show
  // what it does and counts as changing state.
  EXPECT_TRUE(PsqlChangesState("begin execute statement 'x'; end"));
  // Words are compared whole and outside comments and literals: "updating" is not "update", and
  // 'delete' is a string.
  EXPECT_FALSE(PsqlChangesState("begin -- update\n if (updating) then n = 'delete'; end"));
  // A procedure call alone does not count as a change in the calling body. The answer covers that
  // body's own words and says nothing about what P does.
  EXPECT_FALSE(PsqlChangesState("begin execute procedure P; end"));
}

// The message names a printable character in quotes and a control character by its code, so a tab
// reads #9 and a line feed #10.
TEST(StatisticsSql, CommentsAndControlCharactersAreRangeErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a // b", "Недопустимый символ комментариев"},
      {"a -- b", "Недопустимый символ комментариев"},
      {"a /* b */", "Недопустимый символ комментариев"},
      {"a # b", "Недопустимый символ \"#\""},
      {"a; delete from LINKS", "Недопустимый символ \";\""},
      {"a\tb", "Недопустимый символ #9"},
      {"a\nb", "Недопустимый символ #10"},
  };
  for (const auto& [text, error] : cases) {
    // Written with try and catch instead of ErrorOf so that the exception class is checked too: an
    // error of another type leaves the loop and fails the test.
    try {
      CheckSqlFragment(text);
      // Reached when the fragment was accepted without an exception.
      ADD_FAILURE() << text;
    } catch (const ERangeError& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
  // An accepted fragment comes back unchanged. The single slash of "x / 2" is a division and
  // passes; two in a row are refused as a comment.
  EXPECT_EQ(CheckSqlFragment("M.LEVEL_ID in (1, 2) and x / 2 > 1"),
            "M.LEVEL_ID in (1, 2) and x / 2 > 1");
}

// The nightly run on a school database: the register server answers the
// definitions, the mail peer refuses one recipient.
class StatisticsRunTest : public ::testing::Test {
 protected:
  // Prepares a school with two classes under object 1, with the numbers 25 and 5 in parameter 12.
  // The "2,7" definitions of this file are computed from them: a count of 2 and a sum of 30.
  StatisticsRunTest() : db_(StatisticsOptions()) {
    inst_.dir.Write("htdocs/webservice/cloudservices/app.xml",
                    "<app><name>Облачные сервисы</name><services><service name=\"updatestat\" "
                    "type=\"offline\" method=\"send\" outputformat=\"json\"/><service "
                    "name=\"weekstat\" type=\"online\" method=\"get\" auth=\"none\" "
                    "outputformat=\"json\"/></services></app>");
    // The two numbers come back in DefinitionsAreStoredValuesComputedAndNoticesMailed as the
    // arguments "30;90" of USERS_SEC_UPDATE. The file is written before Load() so that the
    // settings are there to be read.
    inst_.dir.Write("settings.ini", "[SecPol]\nUserBlockDays=30\nPwdExpireDays=90\n");
    inst_.Load();
    UseFixtureDatabase(db_);
    db_.Configure(connection_);
    connection_.Connect();
    Exec("insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID) values (10, 1, 7)");
    Exec("insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID) values (11, 1, 7)");
    Exec("insert into VALI (OBJ_ID, PARAM_ID, VAL) values (10, 12, 25)");
    Exec("insert into VALI (OBJ_ID, PARAM_ID, VAL) values (11, 12, 5)");
    // The values 22 and 26 belong to the level list (22, 26, 27) that the builder adds for
    // classes. That join is an inner one, so a class without such a value would drop out of both
    // the count and the sum.
    Exec("insert into VALL (OBJ_ID, PARAM_ID, LISTVAL_ID) values (10, 43, 22)");
    Exec("insert into VALL (OBJ_ID, PARAM_ID, LISTVAL_ID) values (11, 43, 26)");
    // A definition the service no longer sends.
    Exec(
        "insert into STAT_QUERIES (ID, QUERY_TYPE, QUERY_PATH, QUERY_NAME) values (99, 0, '2', "
        "'Старый')");
    // Belongs to query 99, so it shows that the fields of a dropped definition are marked deleted
    // together with it.
    Exec("insert into STAT_FIELDS (ID, QUERY_ID, FIELD_NAME, FUNC_ID) values (98, 99, '*', 0)");
    taskId_ = AddTaskRow(connection_, "cloudservices:updatestat");
    // Kept because UseMail changes the settings for the whole process; the destructor puts this
    // copy back.
    smtp_ = SmtpSettings();
  }
  // Without this, later tests in the same process would send to the port of a mail peer that is
  // gone.
  ~StatisticsRunTest() override { SetSmtpSettings(smtp_); }

  void Exec(const std::string& sql) { SchoolExec(connection_, sql); }
  // Reads the first column of the first row without testing for the end, so the statement must
  // give a row, as count(*) does even over an empty table.
  int64_t Count(const std::string& sql) {
    TZReadOnlyQuery q;
    q.SetConnection(&connection_);
    q.SetSQL(sql);
    q.Open();
    return q.Fields(0).AsInt64();
  }
  // Starts from the copy saved by the constructor and not from the current settings, so a second
  // call in one test replaces the first peer completely. Just the port is taken from the peer,
  // which has to stay alive for as long as notices are sent.
  void UseMail(const testkit::MailPeer& mail) {
    TSmtpSettings smtp = smtp_;
    smtp.server.host = "127.0.0.1";
    smtp.server.port = mail.Port();
    smtp.server.tls = TMailTls::None;
    smtp.defaultSender = "school@school.test";
    SetSmtpSettings(smtp);
  }
  // Uses a new runner for each call, while the database, the installation and the call log carry
  // over. A test that runs the task twice therefore sees the rows and logged calls of both runs.
  testing::TaskResult Run() {
    testing::HandlerRunner runner;
    return runner.RunTask({.taskRef = "cloudservices:updatestat",
                           .cls = &ContentProviderClass<TStatisticsUpdateTask>(),
                           .taskId = taskId_});
  }
  // One string for each stored value, its parts joined by ";". In "22;25;2;1.000000000000000"
  // these are the field id, the details value, a number equal to the definition's update_period,
  // and the result. Without details the second part is <null>.
  std::vector<std::string> Values() {
    std::vector<std::string> out;
    for (const CallLogRow& r : CallLog(connection_, "STAT_UPDATE_FIELD")) out.push_back(r.args);
    return out;
  }

  // The order matters at the end of a test: connection_ closes before db_ goes, and the
  // installation directory outlives both.
  testing::TestInstallation inst_;
  testkit::FirebirdFixture db_;
  TZConnection connection_;
  int64_t taskId_ = 0;
  TSmtpSettings smtp_;
};

// Query 101 counts the classes and sums their numbers: 2 and 25 + 5 = 30. Query 102 groups by the
// same number, so field 22 gives one row for 25 and one for 5, each with a count of 1. Fields 21
// and 23 are there to give no value.
const char kDefinitions[] =
    "{\"queries\":[{\"id\":101,\"query_type\":0,\"query_path\":\"2,7\",\"query_name\":"
    "\"Классы\",\"update_period\":1,\"fields\":[{\"id\":11,\"field_name\":\"*\",\"func_id\":0},"
    "{\"id\":12,\"field_name\":\"L7.I12\",\"func_id\":1,\"title\":\"Ученики\"}]},{\"id\":102,"
    "\"query_type\":0,\"query_path\":\"2,7\",\"query_details\":\"L7.I12\",\"update_period\":2,"
    "\"query_name\":\"По числу\",\"fields\":[{\"id\":21,\"field_name\":\"L7.I12\",\"func_id\":5},"
    "{\"id\":22,\"field_name\":\"*\",\"func_id\":0},{\"id\":23,\"field_name\":\"L7.I12\","
    "\"func_id\":5,\"master_param_id\":7}]}]}";

TEST_F(StatisticsRunTest, DefinitionsAreStoredValuesComputedAndNoticesMailed) {
  HttpPeer region;
  region.On("POST", "/api/ou_stat/queries", HttpReply{200, {}, kDefinitions});
  // The address of the register server is found in TASKPARAMS of this row, not in the row of the
  // statistics task itself.
  AddTaskRow(connection_, "velistra.rks:update", "uri=" + region.BaseUrl());
  // The third column decides what happens to a user: 0 is journaled as a block for inactivity, 2
  // as a block for an old password, and 1 calls for a notice by mail. User 5 has 1 but no address,
  // so nothing is sent to him.
  Exec("insert into FX_SEC_USERS values (1, 'Иванов', 0, null)");
  Exec("insert into FX_SEC_USERS values (2, 'Петров', 1, 'a@school.test')");
  Exec("insert into FX_SEC_USERS values (3, 'Сидоров', 1, 'b@school.test')");
  Exec("insert into FX_SEC_USERS values (4, 'Кузнецов', 1, 'c@school.test')");
  Exec("insert into FX_SEC_USERS values (5, 'Без почты', 1, null)");
  Exec("insert into FX_SEC_USERS values (6, 'Старый', 2, null)");
  // The refused recipient stands between two accepted ones, so the third notice arrives only if
  // the loop goes on after the refusal.
  testkit::MailPeer mail({.refuseRecipients = {"b@school.test"}});
  UseMail(mail);

  const testing::TaskResult r = Run();
  ASSERT_FALSE(r.failed) << r.resultText;
  EXPECT_EQ(r.statusText, "Успешно завершено");

  const std::vector<testkit::HttpRequest> asked = region.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, "{\"org_id\":\"1\"}");
  // Queries 101 and 102 are live. Query 99 is missing from the reply and gets a DATE_DEL, but its
  // row stays in the table.
  EXPECT_EQ(Count("select count(*) from STAT_QUERIES where DATE_DEL is null"), 2);
  EXPECT_EQ(Count("select count(*) from STAT_QUERIES where ID = 99 and DATE_DEL is not null"), 1);
  EXPECT_EQ(Count("select count(*) from STAT_FIELDS where ID = 98 and DATE_DEL is not null"), 1);
  EXPECT_EQ(Count("select count(*) from STAT_FIELDS where ID = 12 and FIELD_TITLE = 'Ученики'"), 1);
  // Query 101: two classes, 30 pupils; query 102 by the number, the sffNone
  // field skipped and the master field not loaded.
  std::vector<std::string> values = Values();
  // Makes the comparison independent of the order in which the values were stored. The order is
  // that of strings, so "22;25" comes before "22;5".
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{
                        "11;<null>;1;2.000000000000000", "12;<null>;1;30.00000000000000",
                        "22;25;2;1.000000000000000", "22;5;2;1.000000000000000"}));
  // at() throws when the call was not logged, so a missing call fails the test instead of reading
  // past the end.
  EXPECT_EQ(CallLog(connection_, "USERS_SEC_UPDATE").at(0).args, "30;90");
  EXPECT_EQ(CallLog(connection_, "CJ2_UPDATE_RATING").size(), 1u);

  // The first and third notice over one connection; the refused one logged.
  ASSERT_TRUE(mail.WaitForMessages(2, 10000));
  const std::vector<std::string> messages = mail.Messages();
  ASSERT_EQ(messages.size(), 2u);
  // Returns the line from the header name up to the line break, or "" when the name is absent, so
  // a missing header differs from any expected value.
  auto header = [](const std::string& m, const std::string& name) {
    const size_t at = m.find(name + ": ");
    return at == std::string::npos ? "" : m.substr(at, m.find('\n', at) - at);
  };
  EXPECT_EQ(header(messages[0], "X-RcptTo"), "X-RcptTo: a@school.test");
  EXPECT_EQ(header(messages[1], "X-RcptTo"), "X-RcptTo: c@school.test");
  // After a refused recipient the client connects again; without one every
  // notice of the run goes over one connection.
  {
    testkit::MailPeer open;
    // From here the run sends to a peer that refuses nobody, so all three users with an address
    // get a notice.
    UseMail(open);
    ASSERT_FALSE(Run().failed);
    ASSERT_TRUE(open.WaitForMessages(3, 10000));
    const std::vector<std::string> all = open.Messages();
    ASSERT_EQ(all.size(), 3u);
    // Equal X-Peer headers mean that the messages came over the same client connection.
    EXPECT_EQ(header(all[0], "X-Peer"), header(all[1], "X-Peer"));
    EXPECT_EQ(header(all[1], "X-Peer"), header(all[2], "X-Peer"));
  }
  // Read back by Python's email package: subject, HTML part, recipient.
  testkit::TempDir tmp;
  // An independent reader decodes the message, so the Cyrillic subject and body are checked as a
  // mail program would show them and not in their encoded form.
  tmp.Write("mail.eml", messages[0]);
  const testkit::ProcessResult parsed = testkit::RunProgram(
      "/usr/bin/python3",
      {"-c",
       "import sys, email, email.policy\n"
       "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
       "print(m['Subject']); print(m['To']); print(m.get_content_type())\n"
       "print(m.get_content())",
       tmp.File("mail.eml")});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
  // The script prints subject, recipient and content type on a line each and then the HTML.
  // Cutting at the first "<" leaves just these three lines.
  EXPECT_EQ(parsed.out.substr(0, parsed.out.find("<")),
            "Уведомление о необходимости смены пароля\na@school.test\ntext/html\n");
  EXPECT_NE(parsed.out.find("Срок действия пароля подходит к концу"), std::string::npos);
  const std::string journal = inst_.Journal();
  EXPECT_NE(journal.find("Ошибка отправки уведомления"), std::string::npos);
  EXPECT_NE(journal.find("Пользователь Иванов, блокировка из-за неактивности"), std::string::npos);
  EXPECT_NE(journal.find("Пользователь Старый, блокировка по старому паролю"), std::string::npos);
  EXPECT_NE(journal.find("Обновляем данные запроса 101"), std::string::npos);
}

// A definition cannot change data: the sub-select calling a writing
// procedure fails in the read-only transaction; nothing was written.
// The same notices over STARTTLS, the certificate checked against the
// test CA; the refused recipient still does not stop the loop.
TEST_F(StatisticsRunTest, NoticesGoOverStartTls) {
  HttpPeer region;
  region.On("POST", "/api/ou_stat/queries", HttpReply{200, {}, kDefinitions});
  AddTaskRow(connection_, "velistra.rks:update", "uri=" + region.BaseUrl());
  Exec("insert into FX_SEC_USERS values (2, 'Петров', 1, 'a@school.test')");
  Exec("insert into FX_SEC_USERS values (3, 'Сидоров', 1, 'b@school.test')");
  Exec("insert into FX_SEC_USERS values (4, 'Кузнецов', 1, 'c@school.test')");
  testkit::TestCA ca;
  testkit::MailPeer mail(
      {.startTls = &ca, .requireTls = true, .refuseRecipients = {"b@school.test"}});
  UseMail(mail);
  // Taken after UseMail, so the port and the sender set there are kept and just the host and the
  // TLS mode change.
  TSmtpSettings smtp = SmtpSettings();
  // The certificate is checked against the host name, so the peer is addressed by name and not by
  // the number that UseMail sets.
  smtp.server.host = "localhost";
  smtp.server.tls = TMailTls::Require;
  SetSmtpSettings(smtp);
  SetExtraTrustedCAFile(ca.CAFile());
  const testing::TaskResult r = Run();
  // Reset before the first ASSERT: a failing one returns from the test at once and would leave the
  // test CA trusted for the tests that follow.
  SetExtraTrustedCAFile("");
  ASSERT_FALSE(r.failed) << r.resultText;
  ASSERT_TRUE(mail.WaitForMessages(2, 10000));
  const std::vector<std::string> messages = mail.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("X-RcptTo: a@school.test"), std::string::npos);
  EXPECT_NE(messages[1].find("X-RcptTo: c@school.test"), std::string::npos);
}

// A definition reads and never changes anything: not rows, not sequences
// (which Firebird moves even in a read-only transaction), not context
// variables, not through routines or views. What only reads still runs.
TEST_F(StatisticsRunTest, ADefinitionThatCanChangeStateIsRefused) {
  // Retires query 99 so that query 5 is the one definition left to compute.
  Exec("update STAT_QUERIES set DATE_DEL = CURRENT_TIMESTAMP");
  Exec(
      "insert into STAT_QUERIES (ID, QUERY_TYPE, QUERY_PATH, QUERY_NAME) values "
      "(5, 0, '2', 'Определение')");
  Exec("insert into STAT_FIELDS (ID, QUERY_ID, FIELD_NAME, FUNC_ID) values (51, 5, '*', 0)");
  // An increment of 0 reads the sequence without moving it.
  auto sequence = [&] { return Count("select gen_id(FX_OLYMPIC_IDS, 0) from RDB$DATABASE"); };
  struct Case {
    std::string column, text, refused;  // refused: "" when the definition runs
  };
  // The third text is the construct as the error names it, upper-cased where the filter has it in
  // lower case: gen_id is reported as GEN_ID.
  const std::vector<Case> cases = {
      {"QUERY_FILTER", "gen_id(FX_OLYMPIC_IDS, -500) <> 0", "GEN_ID"},
      {"QUERY_FILTER", "next value for FX_OLYMPIC_IDS > 0", "NEXT VALUE FOR"},
      {"QUERY_FILTER", "rdb$set_context('USER_SESSION', 'STAT', '1') = 0", "RDB$SET_CONTEXT"},
      {"QUERY_FILTER", "(select N from STAT_WRITING_PROBE(L0.OBJ_ID)) = 1", "STAT_WRITING_PROBE"},
      {"QUERY_FILTER", "exists (select 1 from STAT_SEQUENCE_PROBE)", "STAT_SEQUENCE_PROBE"},
      {"QUERY_FILTER", "STAT_SEQUENCE_FN() > 0", "STAT_SEQUENCE_FN"},
      {"QUERY_FILTER", "exists (select 1 from \"STAT_PROBE_VIEW\")", "STAT_PROBE_VIEW"},
      {"QUERY_FILTER", "exists (execute block as begin end)", "EXECUTE"},
      // Reading: tables, a reading procedure, built-in functions, and the
      // words of the refused ones inside literals.
      {"QUERY_FILTER",
       "L0.OBJ_ID in (select OBJ_ID from LINKS where OBJ_TYPE_ID = 2) and "
       "coalesce((select max(V) from VAL_GET(L0.OBJ_ID, 12)), 0) >= 0 and "
       "'gen_id(x, 1)' <> q'{next value for '}' and extract(year from cast(@ as date)) > 2000",
       ""},
  };
  TStatisticsUpdateTask handler(&connection_, false);
  // A second connection next to connection_: definitions are read through this one, results are
  // written through the other.
  std::unique_ptr<TZConnection> reader = ConnectReadOnlyLike(connection_);
  for (const Case& c : cases) {
    // Clears what the previous case left, so that a refusal can come from the current text alone.
    Exec("update STAT_QUERIES set QUERY_FILTER = null, POST_FILTER = null, QUERY_DETAILS = null");
    TZQuery q;
    q.SetConnection(&connection_);
    q.SetSQL("update STAT_QUERIES set " + c.column + " = :T where ID = 5");
    // Bound as a parameter because the texts hold quotes themselves; the column name comes from
    // the table above and is joined in.
    q.ParamByName("T").SetAsString(c.text);
    q.ExecSQL();
    // Sequences stand outside transactions and a rollback does not take them back, so comparing
    // the value after the rollbacks below still shows a move.
    const int64_t before = sequence();
    // The computation alone, as the nightly run calls it: on a connection
    // whose transactions cannot write.
    TZReadOnlyQuery read;
    read.SetConnection(reader.get());
    TZQuery write;
    write.SetConnection(&connection_);
    // The commit is inside, so an error raised by it is compared as well. After a refusal it is
    // skipped and the transactions stay open for the rollbacks below.
    const std::string error = ErrorOf([&] {
      ComputeStatistics(handler, read, write, Now());
      if (connection_.InTransaction()) connection_.Commit();
    });
    if (reader->InTransaction()) reader->Rollback();
    // Ends what a refused case left open, so the next one starts in a new transaction. After an
    // accepted case the commit has already ended it and its value stays.
    if (connection_.InTransaction()) connection_.Rollback();
    EXPECT_EQ(sequence(), before) << c.text;
    EXPECT_EQ(error, c.refused.empty() ? "" : "Недопустимая конструкция \"" + c.refused + "\"")
        << c.text;
  }
  EXPECT_EQ(CallLog(connection_, "STAT_WRITING_PROBE").size(), 0u);
  // The one value comes from the last case, the reading definition; the refused ones stored
  // nothing.
  EXPECT_EQ(Values().size(), 1u);
}

// The steps build on each other: each changes the task parameters, the fallback setting or a
// peer's reply, and the next run starts from there.
TEST_F(StatisticsRunTest, FailedFetchesGiveTheirTexts) {
  HttpPeer region, fallback;
  region.On("POST", "/api/ou_stat/queries", HttpReply{500, {}, "сбой"});
  fallback.On("POST", "/fallback", HttpReply{200, {}, "{\"queries\":[]}"});
  const int64_t task = AddTaskRow(connection_, "velistra.rks:update", "uri=" + region.BaseUrl());
  auto params = [&](const std::string& text) {
    // The text goes between quotes in the statement, so it must not hold an apostrophe.
    Exec("update DC_TASKS set TASKPARAMS = '" + text + "' where ID = " + std::to_string(task));
  };
  const std::string base = "Ошибка запроса настроек статистики с сервера РК";
  EXPECT_EQ(Run().resultText, base);
  // "10." in the address: the fallback, when set.
  params("uri=" + region.BaseUrl() + "/10.1/");
  MutableSettings().StatFallbackUri = "";
  // With no fallback set the run fails, and the suffix tells which route was tried.
  EXPECT_EQ(Run().resultText, base + " (запасной маршрут)");
  MutableSettings().StatFallbackUri = fallback.BaseUrl() + "/fallback";
  const testing::TaskResult ok = Run();
  EXPECT_FALSE(ok.failed) << ok.resultText;
  EXPECT_EQ(fallback.Requests().size(), 1u);
  // An empty list is a valid answer: the run succeeds, and query 99, which is not in it, is marked
  // deleted.
  EXPECT_EQ(Count("select count(*) from STAT_QUERIES where ID = 99 and DATE_DEL is not null"), 1);
  // A connection closed without a reply gives the same text as a fallback that is not set.
  fallback.On("POST", "/fallback", HttpReply{.closeWithoutReply = true});
  EXPECT_EQ(Run().resultText, base + " (запасной маршрут)");
  // The setting belongs to the process, not to the fixture, so it is cleared here for the tests
  // that follow.
  MutableSettings().StatFallbackUri = "";
  // A reply that is not JSON.
  region.On("POST", "/api/ou_stat/queries", HttpReply{200, {}, "<html/>"});
  params("uri=" + region.BaseUrl());
  EXPECT_TRUE(Run().failed);
}

// The week runs from Monday to Sunday: Thursday the 5th and Sunday the 8th of March both give the
// 2nd, and Monday the 9th gives itself. A time of day in the parameter is dropped.
TEST_F(StatisticsRunTest, WeeklyDataIsForTheMondayOfTheWeek) {
  // The row that OU_EDU_STAT_OUTDATA gives back; it is looked for in the reply as "value":"7".
  AddFxRows(connection_, "OU_EDU_STAT_OUTDATA", {{"r:value", "7"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-03-05", "2026-03-02"},
      {"2026-03-08", "2026-03-02"},
      {"2026-03-09", "2026-03-09"},
      {"2026-03-02T10:00:00", "2026-03-02"}};
  for (const auto& [date, monday] : cases) {
    // Empties the log so that at(0) below is the call of this date and not of an earlier one.
    Exec("delete from CALL_LOG");
    testing::HandlerRunner runner;
    const testing::RequestResult r = runner.RunRequest(
        {.cls = &ContentProviderClass<TStatisticsResponseTask>(), .params = {"date=" + date}});
    ASSERT_EQ(r.error, "") << date;
    EXPECT_NE(r.body.find("\"value\":\"7\""), std::string::npos) << r.body;
    // The second argument is 0 when the request has no "force"; the next test gets 1 with force=1.
    EXPECT_EQ(CallLog(connection_, "OU_EDU_STAT_OUTDATA").at(0).args, monday + ";0") << date;
  }
  testing::HandlerRunner runner;
  const testing::RequestResult bad = runner.RunRequest(
      {.cls = &ContentProviderClass<TStatisticsResponseTask>(), .params = {"date=5 марта"}});
  // A date that cannot be read is reported in the result with its class; RunRequest itself does
  // not throw.
  EXPECT_EQ(bad.errorClass, "EConvertError") << bad.error;
}

// The weekly data after reloading and recalculating, forced.
TEST_F(StatisticsRunTest, WeeklyDataCanReloadAndRecalculateFirst) {
  HttpPeer region;
  region.On("POST", "/api/ou_stat/queries", HttpReply{200, {}, kDefinitions});
  AddTaskRow(connection_, "velistra.rks:update", "uri=" + region.BaseUrl());
  AddFxRows(connection_, "OU_EDU_STAT_OUTDATA", {{"r:value", "7"}});
  testing::HandlerRunner runner;
  // The parameters act separately: "update" leads to the one request to the register server and
  // the removal of query 99, "recalc" to the four stored values, and "force" is passed on as the
  // second argument of the procedure.
  const testing::RequestResult r =
      runner.RunRequest({.cls = &ContentProviderClass<TStatisticsResponseTask>(),
                         .params = {"date=2026-03-05", "update=1", "recalc=1", "force=1"}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(region.Requests().size(), 1u);
  EXPECT_EQ(Count("select count(*) from STAT_QUERIES where ID = 99 and DATE_DEL is not null"), 1);
  EXPECT_EQ(Values().size(), 4u);
  EXPECT_EQ(CallLog(connection_, "OU_EDU_STAT_OUTDATA").at(0).args, "2026-03-02;1");
}

// A stop ends the run quietly: at the rating nothing is fetched, at the
// first statement nothing is stored, and the mark stays.
TEST_F(StatisticsRunTest, AStopEndsTheRunQuietly) {
  HttpPeer region;
  region.On("POST", "/api/ou_stat/queries", HttpReply{200, {}, kDefinitions});
  AddTaskRow(connection_, "velistra.rks:update", "uri=" + region.BaseUrl());
  for (const char* at :
       {"Обновляем доступы пользователей - готово", "Выполняем расчет статистики, запрос 101"}) {
    testing::HandlerRunner runner;
    // Set before the run starts; the stop comes when the given text reaches the journal. The first
    // text lies before the fetch, the second after it, when the statement for query 101 is due.
    runner.StopAtJournal(at);
    const testing::TaskResult r =
        runner.RunTask({.taskRef = "cloudservices:updatestat",
                        .cls = &ContentProviderClass<TStatisticsUpdateTask>(),
                        .taskId = taskId_,
                        .lastTimemark = 46000});
    EXPECT_TRUE(r.stopped) << at;
    EXPECT_FALSE(r.failed) << at << ": " << r.resultText;
    // The mark handed in comes back unchanged, so the stopped run does not count as done.
    EXPECT_EQ(r.lastTimemark, 46000) << at;
    EXPECT_TRUE(Values().empty()) << at;
  }
  // Counts over both passes: the first stopped before the fetch, the second after it.
  EXPECT_EQ(region.Requests().size(), 1u);
}

// A stop during the definitions request: the definitions are kept, and the
// loading of them ends at its first row, before the filter that would be
// refused is checked; nothing is computed and the mark stays.
TEST_F(StatisticsRunTest, AStopWhileLoadingTheDefinitionsEndsQuietly) {
  // Leaves the definition from the reply as the one live row to load.
  Exec("update STAT_QUERIES set DATE_DEL = CURRENT_TIMESTAMP");
  HttpPeer region;
  testing::HandlerRunner runner;
  // The stop is raised while the server answers, yet the reply still arrives whole. Its filter
  // holds "--", which CheckSqlFragment refuses, so loading past the stop would show as a failed
  // run.
  region.OnCall(
      "POST", "/api/ou_stat/queries",
      runner.StopOnCall(HttpReply{
          200,
          {},
          "{\"queries\":[{\"id\":7,\"query_type\":0,\"query_path\":\"2\",\"query_filter\":"
          "\"1 = 1 -- x\",\"query_name\":\"Отказ\",\"update_period\":1,\"fields\":[{\"id\":71,"
          "\"field_name\":\"*\",\"func_id\":0}]}]}"}));
  AddTaskRow(connection_, "velistra.rks:update", "uri=" + region.BaseUrl());
  const testing::TaskResult r =
      runner.RunTask({.taskRef = "cloudservices:updatestat",
                      .cls = &ContentProviderClass<TStatisticsUpdateTask>(),
                      .taskId = taskId_,
                      .lastTimemark = 46000});
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.failed) << r.resultText;
  EXPECT_EQ(r.lastTimemark, 46000);
  EXPECT_EQ(region.Requests().size(), 1u);
  // The reply was stored before the stop took effect.
  EXPECT_EQ(Count("select count(*) from STAT_QUERIES where ID = 7 and DATE_DEL is null"), 1);
  EXPECT_TRUE(Values().empty());
  // This journal line would show that the run had gone on to form a statement.
  EXPECT_EQ(inst_.Journal().find("Формируем выборку"), std::string::npos);
  // Without the stop the same definition is refused while loading.
  EXPECT_EQ(Run().resultText, "Недопустимый символ комментариев");
}

}  // namespace
}  // namespace morvanta
