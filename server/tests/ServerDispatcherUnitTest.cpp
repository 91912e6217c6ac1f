// The task-table objects against real Firebird databases.
#include "server/ServerDispatcherUnit.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/ServerVersion.h"
#include "server/testing/SchoolDatabase.h"

namespace morvanta {
namespace {

// The journal lines of a first read, in the order the steps must run; the first test checks both
// the order and that each line occurs once.
const std::vector<std::string> kCreationLines = {
    "Создаем таблицу DC_TASKS...",      "Создаем таблицу GEN...",
    "Создаем генератор GEN_DC...",      "Создаем триггеры...",
    "Создаем процедуры авторизации...", "Создаем процедуры авторизации (2)...",
};

// Drives EnsureTaskTableObjects against the test's own database. Read commits what it made and
// TaskRefs looks at it through another connection, so the checks see only what really reached the
// database.
class TaskTableObjectsTest : public SchoolDatabaseTest {
 protected:
  // One task-table read as the scheduler makes it; returns the task rows.
  int Read() {
    // EnsureTaskTableObjects leaves the query open on the task rows, so they are counted before
    // Close. If it throws, the commit is skipped and the exception reaches the test.
    auto c = db_.Connect();
    c->StartTransaction();
    TZReadOnlyQuery q;
    q.SetConnection(c.get());
    EnsureTaskTableObjects(q);
    EXPECT_TRUE(q.Active());
    EXPECT_EQ(q.FindField("TASKPARAMS") != nullptr, true);
    const int rows = q.RecordCount();
    q.Close();
    c->Commit();
    return rows;
  }

  // Each entry is the id, a space and TASK_REF; a task without a reference keeps the space, as in
  // "1 ".
  std::vector<std::string> TaskRefs() const {
    auto c = db_.Connect();
    TZQuery q;
    q.SetConnection(c.get());
    q.SetSQL("select ID, TASK_REF from DC_TASKS order by ID");
    q.Open();
    std::vector<std::string> refs;
    for (; !q.Eof(); q.Next())
      refs.push_back(q.Fields(0).AsString() + " " + q.Fields(1).AsString());
    return refs;
  }
};

TEST_F(TaskTableObjectsTest, EmptyDatabaseGetsEveryObjectInOrderOnce) {
  EXPECT_EQ(Read(), 0);
  const std::string journal = Journal();
  size_t last = 0;
  for (const std::string& line : kCreationLines) {
    EXPECT_EQ(Occurrences(journal, line), 1) << line;
    const size_t at = journal.find(line);
    // Positions must rise strictly. The first line is compared with 0, so the journal has to hold
    // some text before it. A missing line would pass here as npos, but the count above already
    // reports it.
    EXPECT_GT(at, last) << line << " out of order";
    last = at;
  }
  // A table created from nothing has its full set of columns at once, so the step that adds
  // columns must stay silent. KEYS is empty as well, so no synchronisation task is due.
  EXPECT_EQ(Occurrences(journal, "Добавляем поля"), 0);
  EXPECT_EQ(Occurrences(journal, "Ошибка"), 0) << journal;
  EXPECT_EQ(Occurrences(journal, "Создаем задачу синхронизации"), 0);
  for (const char* table : {"DC_TASKS", "GEN", "DC_USERS", "DC_USER_MODULES", "DC_USER_TOKENS"})
    EXPECT_EQ(Scalar(std::string("select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = '") +
                     table + "'"),
              "1")
        << table;
  EXPECT_EQ(Scalar("select count(*) from RDB$PROCEDURES where RDB$PROCEDURE_NAME in "
                   "('VERIFY_ADMIN2', 'VERIFY_USER2', 'USER_CHANGE_PASS')"),
            "3");
  // Privilege X is the right to execute: the role needs one grant for each of the three
  // procedures.
  EXPECT_EQ(Scalar("select count(*) from RDB$USER_PRIVILEGES where RDB$USER = 'KELVARIN_ROLE' "
                   "and RDB$PRIVILEGE = 'X'"),
            "3");
  EXPECT_EQ(InstallationName(), "Школа № 1");
  EXPECT_EQ(InstallationVersion(), "2026.1.5");
  // The read passes the server's version to DC_REPORT_VERSION, and the school set logs that call
  // with its arguments.
  EXPECT_EQ(Scalar("select ARGS from CALL_LOG where PROC_NAME = 'DC_REPORT_VERSION'"),
            ServerVersion());

  // Comparing the whole journal shows that the second read ran no creating step and met no error.
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(Journal(), journal) << "the second read created something";
}

TEST_F(TaskTableObjectsTest, OldTaskTableGetsItsNewColumnsInOrder) {
  // This table has 11 columns and lacks LAST_TIMEMARK, IS_PRIVATE and TASKPARAMS, which the read
  // has to add behind them.
  Exec(
      "CREATE TABLE DC_TASKS (ID BIGINT NOT NULL PRIMARY KEY, TASK_NAME VARCHAR(100) NOT NULL, "
      "TASK_REF VARCHAR(100), LAST_EXPORT TIMESTAMP, TASK_TIMING VARCHAR(250) NOT NULL, "
      "TASK_ENABLED SMALLINT DEFAULT 0 NOT NULL, RESTORE_MISSED SMALLINT DEFAULT 0 NOT NULL, "
      "MISS_METHOD SMALLINT DEFAULT 0 NOT NULL, TASK_METHOD VARCHAR(100) NOT NULL, FMT_DATA BLOB "
      "SUB_TYPE 1 SEGMENT SIZE 80, FMT_FILENAME VARCHAR(200))");
  // A row that is there before the columns are added shows that the new IS_PRIVATE is filled with
  // 0 for old tasks too.
  Exec(
      "insert into DC_TASKS (ID, TASK_NAME, TASK_TIMING, TASK_METHOD) values (5, 'old', '* * * "
      "* *', '@')");
  EXPECT_EQ(Read(), 1);
  const std::string journal = Journal();
  EXPECT_EQ(Occurrences(journal, "Создаем таблицу DC_TASKS..."), 0);
  // The line appears once for each added column, hence three times.
  EXPECT_EQ(Occurrences(journal, "Добавляем поля в таблицу DC_TASKS..."), 3);
  EXPECT_EQ(Occurrences(journal, "Ошибка"), 0) << journal;
  auto c = db_.Connect();
  TZQuery q;
  q.SetConnection(c.get());
  // Firebird pads the names in its system tables with blanks, so they are trimmed before the
  // comparison.
  q.SetSQL(
      "select trim(RDB$FIELD_NAME) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = "
      "'DC_TASKS' order by RDB$FIELD_POSITION");
  q.Open();
  std::vector<std::string> columns;
  for (; !q.Eof(); q.Next()) columns.push_back(q.Fields(0).AsString());
  // Stops the test if the count is wrong, since the checks below index up to 13.
  ASSERT_EQ(columns.size(), 14u);
  EXPECT_EQ(columns[11], "LAST_TIMEMARK");
  EXPECT_EQ(columns[12], "IS_PRIVATE");
  EXPECT_EQ(columns[13], "TASKPARAMS");
  EXPECT_EQ(Scalar("select IS_PRIVATE from DC_TASKS where ID = 5"), "0");
  Read();
  EXPECT_EQ(Journal(), journal);
}

TEST_F(TaskTableObjectsTest, TriggerNumbersTasksByGeneratorAndInstallation) {
  Read();
  const std::string insert =
      "insert into DC_TASKS (TASK_NAME, TASK_TIMING, TASK_METHOD) values ('t', 'x', '@')";
  Exec(insert);  // GEN still empty: the generator alone
  EXPECT_EQ(TaskRefs(), std::vector<std::string>{"1 "});
  // From here on an id is GEN * MULTIPLIER plus the generator's next value. The first insert took
  // 1, so the next two get 7 * 1000000 + 2 = 7000002 and 7000003.
  Exec("insert into GEN (GEN, MULTIPLIER) values (7, 1000000)");
  Exec(insert);
  Exec(insert);
  // An id given in the insert is kept by the trigger; 42 comes second in the list because TaskRefs
  // sorts by id.
  Exec("insert into DC_TASKS (ID, TASK_NAME, TASK_TIMING, TASK_METHOD) values (42, 't', 'x', '@')");
  EXPECT_EQ(TaskRefs(), (std::vector<std::string>{"1 ", "42 ", "7000002 ", "7000003 "}));
  // The database got the variable as a plain ":G", as the layer sends "::G".
  const std::string source =
      Scalar("select RDB$TRIGGER_SOURCE from RDB$TRIGGERS where RDB$TRIGGER_NAME = 'DC_TASKS_BI0'");
  EXPECT_NE(source.find("INTO :G;"), std::string::npos) << source;
  EXPECT_EQ(source.find("::G"), std::string::npos) << source;
}

TEST_F(TaskTableObjectsTest, InstallationGetsTheFirstGeneratorValueAfterAFreshStart) {
  // GEN and its row exist before the first read, so the read must leave them alone. The generator
  // is new, and the first task gets 7 * 1000000 + 1 = 7000001.
  Exec("CREATE TABLE GEN (GEN BIGINT NOT NULL, MULTIPLIER BIGINT NOT NULL)");
  Exec("insert into GEN (GEN, MULTIPLIER) values (7, 1000000)");
  Read();
  EXPECT_EQ(Occurrences(Journal(), "Создаем таблицу GEN..."), 0);
  Exec("insert into DC_TASKS (TASK_NAME, TASK_TIMING, TASK_METHOD) values ('t', 'x', '@')");
  EXPECT_EQ(Scalar("select ID from DC_TASKS"), "7000001");
}

TEST_F(TaskTableObjectsTest, RegisterTaskOnlyForInstitutionsThatNeedIt) {
  // The address is read from the settings and must turn up behind "uri=" in the TASKPARAMS of the
  // created task.
  dir_.Write("settings.ini", "[System]\nRegisterServiceUri=https://register.example/api/\n");
  struct Case {
    std::vector<std::string> keys;  // "CODE=VALUE"
    bool created;
  };
  // Both keys are needed: LEVEL must be 1 and TYPE 1 or 2. Each of the other rows breaks one part
  // of that condition or leaves a key out.
  const std::vector<Case> cases = {
      {{}, false},
      {{"LEVEL=1"}, false},
      {{"TYPE=1"}, false},
      {{"LEVEL=2", "TYPE=1"}, false},
      {{"LEVEL=1", "TYPE=3"}, false},
      {{"LEVEL=1", "TYPE=1"}, true},
      {{"LEVEL=1", "TYPE=2"}, true},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& k : c.keys) label += k + " ";
    SCOPED_TRACE(label);
    // Each case gets a new database, so neither keys nor a task created by an earlier case can
    // influence it.
    testkit::FirebirdFixture db;
    UseDatabase(db.DatabasePath());
    for (const std::string& k : c.keys) {
      auto conn = db.Connect();
      TZQuery q;
      q.SetConnection(conn.get());
      q.SetSQL("insert into KEYS (KEY_CODE, KEY_VAL) values (:C, :V)");
      // The text is cut at the equals sign: "LEVEL=1" gives the code LEVEL and the value 1.
      q.ParamByName("C").SetAsString(k.substr(0, k.find('=')));
      q.ParamByName("V").SetAsString(k.substr(k.find('=') + 1));
      q.ExecSQL();
    }
    // The journal is shared by all cases; without the reset a creation line from an earlier case
    // would be counted again.
    ResetJournal();
    auto conn = db.Connect();
    conn->StartTransaction();
    TZReadOnlyQuery q;
    q.SetConnection(conn.get());
    EnsureTaskTableObjects(q);
    EXPECT_EQ(q.RecordCount(), c.created ? 1 : 0);
    EXPECT_EQ(Occurrences(Journal(), "Создаем задачу синхронизации РК..."), c.created ? 1 : 0);
    if (c.created) {
      EXPECT_EQ(q.FieldByName("TASK_NAME").AsString(), "Синхронизация Ostrevan");
      EXPECT_EQ(q.FieldByName("TASK_REF").AsString(), "velistra.rks:update");
      EXPECT_EQ(q.FieldByName("TASK_TIMING").AsString(), "КАЖДЫЕ СУТКИ");
      // The task is created switched off, so it does not run until somebody enables it.
      EXPECT_EQ(q.FieldByName("TASK_ENABLED").AsInteger(), 0);
      EXPECT_EQ(q.FieldByName("TASK_METHOD").AsString(), "@");
      EXPECT_EQ(q.FieldByName("TASKPARAMS").AsString(), "uri=https://register.example/api/");
      q.Close();
      // The second call runs in the same transaction, before any commit, and must find the task
      // just created instead of adding another.
      EnsureTaskTableObjects(q);
      EXPECT_EQ(q.RecordCount(), 1) << "created twice";
    }
    q.Close();
    conn->Commit();
  }
}

TEST_F(TaskTableObjectsTest, ReplacedMessengerTasksMergeIntoTheLowestId) {
  // The first read creates DC_TASKS, which the inserts below need.
  Read();
  for (const auto& [id, ref] :
       std::vector<std::pair<int, std::string>>{{3, "velistra.dnevnik2018:sferum"},
                                                {5, "velistra.dnevnik2018:max"},
                                                {8, "velistra.dnevnik2018:sferum"},
                                                {9, "velistra.dnevnik2018:myschool"}})
    Exec("insert into DC_TASKS (ID, TASK_NAME, TASK_REF, TASK_TIMING, TASK_METHOD) values (" +
         std::to_string(id) + ", 't', '" + ref + "', 'x', '@')");
  // Tasks 3, 5 and 8 become one: id 3 stays and takes the reference ending in max, and 5 and 8 go.
  // Task 9 has another reference and is left alone. The count of 2 shows that the merge is done
  // before the rows are read.
  EXPECT_EQ(Read(), 2);
  const std::vector<std::string> merged = {"3 velistra.dnevnik2018:max",
                                           "9 velistra.dnevnik2018:myschool"};
  EXPECT_EQ(TaskRefs(), merged);
  Read();
  EXPECT_EQ(TaskRefs(), merged);
}

TEST_F(TaskTableObjectsTest, FaultsAreJournalledOrRaisedAsTheirStepSays) {
  // Not Firebird: refused before anything is asked of the database.
  {
    // This connection is never opened, so an attempt to query it would end in some other error
    // than the expected text.
    TZConnection other;
    other.Protocol = "postgresql";
    TZReadOnlyQuery q;
    q.SetConnection(&other);
    try {
      EnsureTaskTableObjects(q);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Заданный тип базы данных \"postgresql\" не поддерживается");
    }
  }
  // A failing statement is journalled and the later steps still run: a view
  // named GEN cannot be replaced by the table.
  Exec("create view GEN (GEN, MULTIPLIER) as select 1, 1 from RDB$DATABASE");
  // The view takes the name, as Firebird does not allow a table and a view to share one. It has
  // the same two columns, so later statements that use GEN still work and the journal holds
  // exactly one error.
  Read();
  const std::string journal = Journal();
  EXPECT_EQ(Occurrences(journal, "Создаем таблицу GEN..."), 1);
  EXPECT_EQ(Occurrences(journal, "Ошибка при создании структур БД: "), 1) << journal;
  EXPECT_EQ(Occurrences(journal, "Создаем процедуры авторизации (2)..."), 1);
  EXPECT_EQ(Scalar("select count(*) from RDB$PROCEDURES where RDB$PROCEDURE_NAME = "
                   "'VERIFY_USER2'"),
            "1");

  // A connection that is gone fails the read at its first question.
  {
    auto c = db_.Connect();
    c->StartTransaction();
    // Cutting the attachment differs from a statement that fails: there is no point in going on to
    // the next step, so the error must leave the call, marked as a lost connection.
    db_.KillAttachment(*c);
    TZReadOnlyQuery q;
    q.SetConnection(c.get());
    try {
      EnsureTaskTableObjects(q);
      ADD_FAILURE() << "no exception";
    } catch (const EZSQLException& e) {
      EXPECT_TRUE(e.IsConnectionLost()) << e.what();
    }
  }

  // Without the installation procedure every read fails.
  Exec("drop procedure DC_REPORT_VERSION");
  // Unlike a failed creation step, this error is not swallowed: the exception passes through
  // EnsureTaskTableObjects to the caller.
  EXPECT_THROW(Read(), EZSQLException);
}

TEST_F(TaskTableObjectsTest, StartUpReadJournalsAFailureAndGoesOn) {
  // PrepareTaskTable does the same read but takes no query and lets no error out, so a fault in
  // the database does not stop the start of the server.
  PrepareTaskTable();
  const std::string journal = Journal();
  EXPECT_EQ(Occurrences(journal, "Создаем триггеры..."), 1);
  EXPECT_EQ(Occurrences(journal, "Ошибка"), 0) << journal;

  Exec("drop procedure DC_REPORT_VERSION");
  // The same missing procedure that makes Read throw ends here as one journal line.
  PrepareTaskTable();
  EXPECT_EQ(Occurrences(Journal(), "Ошибка при синхронизации задач: "), 1) << Journal();

  // A database that is gone.
  UseDatabase(db_.FileInFolder("missing.fdb"));
  // The journal was not reset, so the expected 2 is the line from the dropped procedure plus the
  // one for the missing file.
  PrepareTaskTable();
  EXPECT_EQ(Occurrences(Journal(), "Ошибка при синхронизации задач: "), 2) << Journal();
}

}  // namespace
}  // namespace morvanta
