// Moodle course integration against a fake Moodle on 127.0.0.1: the
// journal's browse requests as the providers see them, and the enrolment
// run (handler runner, fake clock) marking controls after good enrolments
// and storing the grades per pupil.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/portals/MoodleProviderUnit.h"
#include "exchanges/portals/tests/FakePortal.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/DateUtils.h"
#include "server/ServerSettings.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/TestInstallation.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/HttpPeer.h"
#include "testkit/ScopedTimeZone.h"

namespace morvanta {
namespace {

using testing::HandlerRunner;
using testing::RequestResult;
using testing::TaskResult;
using testing::TaskRun;
using testkit::HttpReply;
using testkit::HttpRequest;

// The two tokens differ, so a provider that sent the other one's token would fail the exact query
// and body comparisons below. ExpectNoToken searches the journal for both.
const char kCoppToken[] = "c0ffee00c0ffee00c0ffee00c0ffee00";
const char kToken[] = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";

// The five Moodle settings pointing at the peer; restored afterwards.
class MoodleSettings {
 public:
  // saved_ is initialised before the constructor body runs, so it holds the whole settings object
  // as it was before the five assignments. Because the destructor puts the whole object back, a
  // test may change or clear further fields without restoring them itself.
  explicit MoodleSettings(const std::string& base) : saved_(Settings()) {
    TServerSettings& s = MutableSettings();
    s.MoodleCoppServicePath = base + "/copp/webservice/rest/server.php";
    s.MoodleCoppToken = kCoppToken;
    s.MoodleServicePath = base + "/webservice/rest/server.php";
    s.MoodleToken = kToken;
    s.MeoServicePath = base + "/meo";
  }
  ~MoodleSettings() { MutableSettings() = saved_; }

 private:
  TServerSettings saved_;
};

class MoodleTest : public ::testing::Test {
 protected:
  MoodleTest() : db_(SchoolOptions()) {}
  // settings_ is built with the fixture, before SetUp runs, so the tests rely on Load and
  // UseFixtureDatabase leaving the five Moodle fields as MoodleSettings set them.
  void SetUp() override {
    std::filesystem::copy(MORVANTA_PORTAL_HTDOCS, inst_.dir.File("htdocs"),
                          std::filesystem::copy_options::recursive);
    inst_.Load();
    UseFixtureDatabase(db_);
    TEST_ResetAccessWindows();
  }
  // The bracket before the text and the line end after it make this match a whole message, not a
  // part of one. Asking for "Запись для группы g1" alone would give false, because the logged line
  // goes on with ", успешно".
  bool Logged(const std::string& line) const {
    return inst_.Journal().find("] " + line + "\r\n") != std::string::npos;
  }
  void ExpectNoToken() const {
    const std::string journal = inst_.Journal();
    EXPECT_EQ(journal.find(kToken), std::string::npos);
    EXPECT_EQ(journal.find(kCoppToken), std::string::npos);
  }
  // Each call gets a runner of its own. The parameters are "name=value" strings, and leaving one
  // out is how a test sends a request without it.
  RequestResult Browse(std::vector<std::string> params) {
    HandlerRunner runner;
    return runner.RunRequest(
        {.cls = &ContentProviderClass<TMoodleListCoursesProvider>(), .params = std::move(params)});
  }

  // The order of these members matters: settings_ takes its address from moodle_, so the peer must
  // be built first. Destruction runs the other way round, so the settings are put back before the
  // peer goes.
  testing::TestInstallation inst_;
  testkit::FirebirdFixture db_;
  testkit::HttpPeer moodle_;
  MoodleSettings settings_{moodle_.BaseUrl()};
};

TEST_F(MoodleTest, BrowseRequestsReachTheProvidersAsTheyExpect) {
  // The peer gives this one answer to any method and path, so a wrong request still gets a good
  // reply and is caught by the request checks, while the body check shows that the answer is
  // passed on unchanged.
  const std::string answer = R"({"courses":[{"id":12,"name":"Алгебра 7"}]})";
  moodle_.On("*", "*", {200, {{"Content-Type", "application/json"}}, answer});
  struct Case {
    std::vector<std::string> params;
    std::string method, path, query, body;
  };
  // The fields are compared whole, so an empty query or body means that none may be sent. The
  // three providers differ in form: copp puts everything into the query of a POST with no body,
  // do2 posts JSON with the token inside it, and meo is a bare GET. The teacher_id of the third
  // case must not turn up in the request, and its course_id goes out as the string "77".
  const std::vector<Case> cases = {
      {{"type=course", "provider=copp", "id=12"},
       "POST",
       "/copp/webservice/rest/server.php",
       std::string("moodlewsrestformat=json&wsfunction=local_integration_get_courses_by_type&"
                   "wstoken=") +
           kCoppToken + "&type=course&ids[]=12",
       ""},
      {{"type=quiz", "provider=copp"},
       "POST",
       "/copp/webservice/rest/server.php",
       std::string("moodlewsrestformat=json&wsfunction=local_integration_get_courses_by_type&"
                   "wstoken=") +
           kCoppToken + "&type=quiz",
       ""},
      {{"type=material", "provider=do2", "course_id=77", "teacher_id=5"},
       "POST",
       "/webservice/rest/server.php",
       "",
       std::string(R"({"wstoken":")") + kToken +
           R"(","moodlewsrestformat":"json","wsfunction":"get_sections","data":{"courseid":"77"}})"},
      {{"type=course", "provider=do2"},
       "POST",
       "/webservice/rest/server.php",
       "",
       std::string(R"({"wstoken":")") + kToken +
           R"(","moodlewsrestformat":"json","wsfunction":"get_teacher_courses",)"
           R"("data":{"idnumber":"4280000078055"}})"},
      {{"type=course", "provider=meo"}, "GET", "/meo/eljur/courses", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params[1]);
    // The peer keeps the requests of the earlier cases too. Comparing with the count taken here
    // proves that this case made exactly one call, so that back() is the request it made.
    const size_t before = moodle_.Requests().size();
    const RequestResult r = Browse(c.params);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, answer);
    ASSERT_EQ(moodle_.Requests().size(), before + 1);
    const HttpRequest got = moodle_.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.query, c.query);
    EXPECT_EQ(got.body, c.body);
  }
  ExpectNoToken();
}

TEST_F(MoodleTest, BadBrowseRequestsFailBeforeAnyCall) {
  struct Case {
    std::vector<std::string> params;
    std::string error;
  };
  // A missing type gives the same error as an unknown one, and an id must be a number to its last
  // character: "12a" is refused although it starts with digits.
  const std::vector<Case> cases = {
      {{"type=video", "provider=meo"}, "Неверный тип ресурса"},
      {{"provider=copp"}, "Неверный тип ресурса"},
      {{"type=course", "provider=moodle"}, "Неизвестный провайдер информационных ресурсов"},
      {{"type=course", "provider=copp", "id=12a"}, "Неверный id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Browse(c.params).error, c.error);
  }
  // Unset settings: nothing is sent, whatever the address built from them.
  for (const char* provider : {"copp", "do2", "meo"}) {
    SCOPED_TRACE(provider);
    TServerSettings& s = MutableSettings();
    // A full copy, put back right after the request, so each provider starts from working
    // settings. For copp and do2 just the token is cleared and the address stays; for meo it is
    // the address. All three must end in the same error about the URI.
    const TServerSettings saved = s;
    s.MoodleCoppToken.clear();
    s.MoodleToken.clear();
    s.MeoServicePath.clear();
    const RequestResult r = Browse({"type=course", std::string("provider=") + provider});
    MutableSettings() = saved;
    EXPECT_EQ(r.error, "Ошибка запроса данных: В параметрах интерфейса не указан параметр URI");
    EXPECT_EQ(r.errorClass, "EInOutError");
  }
  // This has to stand before the 503 reply is set up, because the request that follows does reach
  // the peer and would make the list non-empty.
  EXPECT_TRUE(moodle_.Requests().empty());
  // A failing provider: the input/output error with the client's text.
  moodle_.On("*", "*", {503, {}, "maintenance"});
  const RequestResult r = Browse({"type=course", "provider=meo"});
  EXPECT_TRUE(r.error.starts_with("Ошибка запроса данных: Сервер вернул код ошибки 503"))
      << r.error;
  EXPECT_EQ(r.errorClass, "EInOutError");
}

// Adds an enrolment task with three groups and three graded subscriptions, chosen so that each
// group and each subscription meets a different answer from the peer. A run posts the enrolments
// first-hand to one path and reads the grades from another; the results show up in CJ2_CONTROL, in
// the logged procedure calls and in the journal.
class MoodleEnrolmentTest : public MoodleTest {
 protected:
  void SetUp() override {
    MoodleTest::SetUp();
    auto c = db_.Connect();
    taskId_ = AddTaskRow(*c, "moodle:moodle");
    std::vector<std::pair<const char*, std::string>> rows;
    auto row = [&](const char* path, const std::string& value) { rows.push_back({path, value}); };
    // Three enrolments: the first good, the second answered by an
    // exception, the third refused; only the third has no startdate.
    for (const char* group : {"g1", "g2", "g3"}) {
      // An empty "tasks:r" entry comes before the fields of each group, so the order of the row()
      // calls is part of the data.
      row("tasks:r", "");
      row("tasks:r:groupid", group);
      // The cid ties a group to its control row: g1 to 101, g2 to 102 and g3 to 103. Since only g1
      // is answered well, Marked() must return 101 alone.
      row("tasks:r:cid", std::string(group) == "g1"   ? "101"
                         : std::string(group) == "g2" ? "102"
                                                      : "103");
      row("tasks:r:courses", "c-alg7");
      // The two dates are written in different forms, one with a time and one as day.month.year,
      // so that the run has to read both. g2 has a start but no end, and g3 has neither.
      if (std::string(group) != "g3") row("tasks:r:startdate", "2026-09-01 08:30:00");
      if (std::string(group) == "g1") row("tasks:r:enddate", "31.05.2027");
    }
    AddFxRows(*c, "CJ2_MOODLE_SUBSCRIBE", rows);
    for (int id : {101, 102, 103}) {
      SchoolExec(*c, "insert into CJ2_CONTROL (CONTROL_ID) values (" + std::to_string(id) + ")");
    }
    for (int id : {501, 502, 503}) {
      SchoolExec(*c, "insert into CJ2_MOODLE_SUBSCRIPTIONS (GRADE_ID) values (" +
                         std::to_string(id) + ")");
    }
    // Makes the procedure fail with this message when it is called for pupil-bad, who stands
    // between two good pupils in the grades answer. That shows whether the run goes on after a
    // failed pupil.
    SchoolExec(*c,
               "insert into FX_FAIL (PROC_NAME, ARG, MSG) values ('CJ2_EXT_UPDATE_MARK', "
               "'pupil-bad', 'Ученик не найден')");

    // Enrolments go to restjson/server.php although the configured path is rest/server.php, so the
    // provider builds this path itself. The lock covers the append; the tests read enrolments_
    // without it, and so only after RunTask has returned.
    moodle_.OnCall("POST", "/webservice/restjson/server.php", [&](const HttpRequest& r) {
      std::lock_guard<std::mutex> guard(mutex_);
      enrolments_.push_back(r);
      if (r.body.find("\"g1\"") != std::string::npos) return HttpReply{200, {}, R"({"ok":1})"};
      // The HTTP status here is 200 and just the body tells of the failure, so a provider that
      // looked at the status alone would wrongly mark control 102.
      if (r.body.find("\"g2\"") != std::string::npos) {
        return HttpReply{200, {}, R"({"exception":"moodle_exception","message":"no cohort"})"};
      }
      return HttpReply{500, {}, "down"};
    });
    moodle_.OnCall("GET", "/webservice/rest/server.php", [](const HttpRequest& r) {
      // ends_with also requires groupid to be the last query parameter. A query with anything
      // after it would fall through to the HTML reply at the end.
      if (r.query.ends_with("groupid=501")) {
        return HttpReply{200,
                         {},
                         R"({"status":true,"group_courses":[{"courseid":"c-alg7","users":[)"
                         R"({"idnumber":"pupil-1","grade":4,"max_grade":5},)"
                         R"({"idnumber":"pupil-bad","grade":2,"max_grade":5},)"
                         R"({"idnumber":"pupil-2","grade":5,"max_grade":5}]}]})"};
      }
      if (r.query.ends_with("groupid=502")) return HttpReply{200, {}, R"({"status":false})"};
      return HttpReply{200, {}, "<html>oops</html>"};
    });
  }

  TaskRun Run(bool once = false) const {
    return {.taskRef = "moodle:moodle",
            .cls = &ContentProviderClass<TMoodleGroupSubscribeProvider>(),
            .params = {},
            .taskId = taskId_,
            .runOnce = once};
  }
  // Reads through a connection of its own, so it sees just the marks that the run has committed.
  // Controls 102 and 103 exist as rows too, and their absence from the result means that they were
  // not marked.
  std::vector<std::string> Marked() const {
    auto c = db_.Connect();
    TZQuery q;
    q.SetConnection(c.get());
    q.SetSQL("select CONTROL_ID from CJ2_CONTROL where EXT_ASSIGNED = 1 order by 1");
    q.Open();
    std::vector<std::string> ids;
    for (; !q.Eof(); q.Next()) ids.push_back(q.Fields(0).AsString());
    return ids;
  }

  int64_t taskId_ = 0;
  std::mutex mutex_;
  std::vector<HttpRequest> enrolments_;
  // useClock_ refers to clock_ and must be declared after it. Time stands still until a test
  // advances it, so two runs without Advance between them fall at the same moment.
  testkit::FakeClock clock_{EncodeDateTime(2026, 9, 1, 10, 0, 0, 0)};
  testkit::ScopedClock useClock_{clock_};
};

TEST_F(MoodleEnrolmentTest, GoodEnrolmentsMarkTheirControlsAndGradesAreStoredPerPupil) {
  HandlerRunner runner;
  const TaskResult r = runner.RunTask(Run());
  ASSERT_FALSE(r.failed) << r.resultText;
  EXPECT_EQ(Marked(), std::vector<std::string>{"101"});

  ASSERT_EQ(enrolments_.size(), 3u);
  EXPECT_EQ(enrolments_[0].query,
            std::string("moodlewsrestformat=json&wsfunction=local_integration_enrol_cohort_to_"
                        "courses&wstoken=") +
                kToken);
  EXPECT_EQ(enrolments_[0].Header("Content-Type"), "application/json");
  // The dates go out as Unix seconds in strings. 2026-09-01 is day 20697 since 1970, and 20697 x
  // 86400 + 30600 for 08:30 gives 1788251400. The end has no time, so midnight of 2027-05-31, day
  // 20969, gives 1811721600.
  EXPECT_EQ(
      enrolments_[0].body,
      R"({"groupid":"g1","courses":"c-alg7","startdate":"1788251400","enddate":"1811721600"})");
  // Missing dates are sent as "0"; the fields themselves are not left out.
  EXPECT_EQ(enrolments_[2].body,
            R"({"groupid":"g3","courses":"c-alg7","startdate":"0","enddate":"0"})");
  EXPECT_TRUE(Logged("Запись для группы g1, успешно"));
  EXPECT_TRUE(Logged(
      "Запись для группы g2, ошибка 200, {\"exception\":\"moodle_exception\",\"message\":\"no "
      "cohort\"}"));
  EXPECT_TRUE(Logged("Запись для группы g3, ошибка 500, down"));

  // The failing pupil's call left nothing; the next pupil was stored.
  const auto marks = CallLog(*db_.Connect(), "CJ2_EXT_UPDATE_MARK");
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].args, "501;c-alg7;pupil-1;4;5;1");
  EXPECT_EQ(marks[1].args, "501;c-alg7;pupil-2;5;5;1");
  EXPECT_TRUE(Logged("Сохранен результат для группы 501, ученик pupil-1, результат 4"));
  EXPECT_TRUE(Logged("Ошибка для группы 501, ученик pupil-bad, Ученик не найден"));
  EXPECT_TRUE(
      Logged("Ошибка чтения результатов для группы 502, группа не найдена или иная "
             "внутренняя ошибка"));
  EXPECT_TRUE(
      Logged("Ошибка чтения результатов для группы 503, данные не в формате JSON: "
             "<html>oops</html>"));
  ExpectNoToken();
}

TEST_F(MoodleEnrolmentTest, ATaskUriGivesTheHostAndTheLimitHoldsFiveMinutes) {
  // A name under .invalid does not resolve, so the enrolments can arrive only if the task's uri
  // replaces the configured host.
  MutableSettings().MoodleServicePath = "https://moodle.invalid/webservice/rest/server.php";
  HandlerRunner runner;
  TaskRun run = Run();
  run.params = {"uri=" + moodle_.BaseUrl()};
  ASSERT_FALSE(runner.RunTask(run).failed);
  EXPECT_EQ(enrolments_.size(), 3u);
  EXPECT_EQ(Marked(), std::vector<std::string>{"101"});

  // Advance takes milliseconds. The timeline is: a run at 0, a skip at 3 minutes, a one-off run at
  // 3, a skip at 6 and a run at 8 minutes 1 second, with 3, 3, 6, 6 and 9 enrolments in total. A
  // skipped run does not count as failed.
  clock_.Advance(3 * 60 * 1000);
  const size_t calls = moodle_.Requests().size();
  ASSERT_FALSE(runner.RunTask(run).failed);
  EXPECT_TRUE(Logged("Обновление данных уже производилось в последние 5 минут, пропускаем цикл"));
  EXPECT_EQ(moodle_.Requests().size(), calls);
  run.runOnce = true;
  ASSERT_FALSE(runner.RunTask(run).failed);
  EXPECT_EQ(enrolments_.size(), 6u);

  // The one-off run started the 5 minutes anew: 6 minutes after the first
  // run, 3 after it, a scheduled run still skips.
  clock_.Advance(3 * 60 * 1000);
  run.runOnce = false;
  ASSERT_FALSE(runner.RunTask(run).failed);
  EXPECT_EQ(enrolments_.size(), 6u);
  clock_.Advance(2 * 60 * 1000 + 1000);
  ASSERT_FALSE(runner.RunTask(run).failed);
  EXPECT_EQ(enrolments_.size(), 9u);
}

TEST_F(MoodleEnrolmentTest, StartDatesAreTheirWallClockTimeReadAsUtcInAnyZone) {
  // In these POSIX zone strings the sign is reversed: "<+05>-5" is five hours ahead of UTC and
  // "<-03>3" three hours behind. The expected number is the same in all three.
  for (const char* zone : {"UTC0", "<+05>-5", "<-03>3"}) {
    SCOPED_TRACE(zone);
    testkit::ScopedTimeZone tz(zone);
    // Without this, element 0 would still be the enrolment sent under the first zone. The runs are
    // one-off ones because the clock does not move, and a scheduled second run would be skipped by
    // the five minute limit.
    enrolments_.clear();
    HandlerRunner runner;
    ASSERT_FALSE(runner.RunTask(Run(true)).failed);
    ASSERT_FALSE(enrolments_.empty());
    EXPECT_NE(enrolments_[0].body.find(R"("startdate":"1788251400")"), std::string::npos)
        << enrolments_[0].body;
  }
}

TEST_F(MoodleEnrolmentTest, BadValuesAndUnsetSettingsFailTheRun) {
  {
    // Spoils the cid of the second group. g1 comes before it and is posted before the bad value
    // stops the run, which is the one enrolment counted at the end.
    SchoolExec(*db_.Connect(),
               "update FX_ROWS set VAL = '10x' where PROC_NAME = 'CJ2_MOODLE_SUBSCRIBE' and "
               "VAL = '102'");
    HandlerRunner runner;
    const TaskResult r = runner.RunTask(Run(true));
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.resultText, "'10x' is not a valid integer value");
  }
  {
    // The second run fails before it posts anything. The token comes back when settings_ is
    // destroyed.
    MutableSettings().MoodleToken.clear();
    HandlerRunner runner;
    const TaskResult r = runner.RunTask(Run(true));
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.resultText, "В параметрах интерфейса не указан параметр URI");
  }
  EXPECT_EQ(enrolments_.size(), 1u) << "only the first enrolment of the first run";
}

}  // namespace
}  // namespace morvanta
