// The pupil-register update run against a fake register on 127.0.0.1: the
// export uploaded package by package, the status polls on a fake clock, each
// processed answer applied through the database's procedures (recorded in
// CALL_LOG), the commit and the clean-up of warnings.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/regional/tests/RegionTestKit.h"
#include "exchanges/register/RksHandlerUnit.h"
#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Streams.h"
#include "server/AdminHandlersUnit.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentCache.h"
#include "server/DataTasks.h"
#include "server/ServerSettings.h"
#include "server/TaskScheduler.h"
#include "server/qvDataConnections.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FakeClock.h"
#include "testkit/HttpPeer.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;
using regiontest::ErrorOf;
using regiontest::QueryValue;
using regiontest::Xml;
using testkit::HttpPeer;
using testkit::HttpReply;
using testkit::HttpRequest;

constexpr int64_t kTaskId = 57;

// The fake register: identify, uploads, scripted statuses and answers, commit.
class FakeRegister {
 public:
  FakeRegister() {
    peer.OnCall("POST", "/api/rks/identify", [this](const HttpRequest&) {
      std::lock_guard<std::mutex> g(lock);
      log.push_back("identify");
      return HttpReply{200,
                       {},
                       Xml("<soapenv:Envelope xmlns:soapenv=\"s\"><soapenv:Body>"
                           "<IdentifyResult><name>Школа</name><timemark>" +
                           timemark + "</timemark><queue_empty>" + queueEmpty +
                           "</queue_empty><allow_accept2>1</allow_accept2>"
                           "</IdentifyResult></soapenv:Body></soapenv:Envelope>")};
    });
    peer.OnCall("POST", "/api/rks/upload", [this](const HttpRequest& r) {
      std::lock_guard<std::mutex> g(lock);
      const bool isLast = QueryValue(r.query, "last") == "1";
      log.push_back("upload " + QueryValue(r.query, "seq") + (isLast ? " last" : ""));
      uploads.push_back(r);
      last = isLast;
      return HttpReply{200,
                       {},
                       Xml("<S:Envelope xmlns:S=\"s\"><S:Body><return><id>q" +
                           QueryValue(r.query, "seq") + "</id></return></S:Body></S:Envelope>")};
    });
    peer.OnCall("POST", "/api/rks/process-status", [this](const HttpRequest&) {
      std::lock_guard<std::mutex> g(lock);
      log.push_back("status");
      std::string status = "2";
      if (!statuses.empty()) {
        status = statuses.front();
        statuses.pop_front();
      }
      if (status == "silent") return HttpReply{.neverAnswer = true};
      const std::string inner = last ? answerLast : answer;
      return HttpReply{200,
                       {},
                       Xml("<" + prefix + "Envelope xmlns:x=\"s\"><" + prefix +
                           "Body><return><id>q</id><status>" + status + "</status>" + inner +
                           "</return></" + prefix + "Body></" + prefix + "Envelope>")};
    });
    peer.OnCall("POST", "/api/rks/commit", [this](const HttpRequest& r) {
      std::lock_guard<std::mutex> g(lock);
      TXmlDocument doc;
      doc.LoadFromString(r.body);
      log.push_back("commit " + std::string(doc.Root()->FindNodeRecursive("wsdl:last")->Value()));
      return HttpReply{200, {}, Xml("<ok/>")};
    });
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(lock);
    return log;
  }

  HttpPeer peer;
  std::mutex lock;
  std::vector<std::string> log;
  std::vector<HttpRequest> uploads;
  std::string timemark = "2026-11-30 08:00:00";
  std::string queueEmpty = "1";
  std::deque<std::string> statuses;
  std::string prefix = "soapenv:";
  std::string answer;
  std::string answerLast = "<timemark>2026-12-01T09:30:00</timemark>";
  bool last = false;
};

class RksUpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    TEST_ResetAccessWindows();
    TEST_ResetTasks();
    {
      TLockGuard guard(TaskListLock());
      TaskList().Add().ID = kTaskId;
    }
    db_.Configure(connection_);
    connection_.Connect();
    params_.SetText("uri=" + register_.peer.BaseUrl());
    Rows("RKS_SERIALIZE_ALL", {{"ou:id", "1"}, {"", "DIVIDE"}, {"ou:id", "2"}});
  }
  void TearDown() override {
    TEST_ResetTasks();
    TEST_ResetAccessWindows();
  }

  void Exec(const std::string& sql) { SchoolExec(connection_, sql); }
  void Rows(const std::string& proc, const std::vector<std::pair<std::string, std::string>>& rows) {
    int seq = 0;
    for (const auto& [path, value] : rows) {
      TZQuery q;
      q.SetConnection(&connection_);
      q.SetSQL("insert into FX_ROWS values (:P, :S, :PATH, :VAL)");
      q.ParamByName("P").SetAsString(proc);
      q.ParamByName("S").SetAsInteger(++seq);
      if (path.empty())
        q.ParamByName("PATH").Clear();
      else
        q.ParamByName("PATH").SetAsString(path);
      q.ParamByName("VAL").SetAsString(value);
      q.ExecSQL();
    }
  }
  std::unique_ptr<TRksUpdateTask> NewTask() {
    auto task = std::make_unique<TRksUpdateTask>(&connection_, false);
    task->Context.TaskID = kTaskId;
    task->Params = &params_;
    task->RunOnce = true;
    return task;
  }
  std::string Run(TRksUpdateTask& task) {
    testkit::ScopedClock scoped(clock_);
    return ErrorOf([&] { task.Execute(); });
  }
  std::string TaskStatus() const {
    TLockGuard guard(TaskListLock());
    return TaskList().FindByID(kTaskId)->StatusText;
  }
  std::string Journal() const { return dir_.Read("logs/0000.log"); }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}})};
  TZConnection connection_;
  TStringList params_;
  FakeRegister register_;
  testkit::FakeClock clock_{46357.5};  // 2026-12-01 12:00
};

TEST_F(RksUpdateRunTest, ARunUploadsAppliesConfirmsAndMovesThePackages) {
  Exec("insert into FX_ACTIVE values (41)");
  Exec("insert into FX_ACTIVE values (42)");
  Exec("insert into FX_REG values ('R-42', 42)");
  register_.statuses = {"0", "1", "2", "2"};
  // A count beside the persons is no person.
  register_.answer =
      "<persons><person><person_id>42</person_id><status>1</status>"
      "<reg_id>R-42</reg_id><message></message></person><total>1</total></persons>"
      "<ver_warning><reg_id>R-42</reg_id><text>Проверьте СНИЛС</text></ver_warning>";
  auto task = NewTask();
  ASSERT_EQ(Run(*task), "");
  EXPECT_EQ(register_.Log(),
            (std::vector<std::string>{"identify", "upload 0", "status", "status", "status",
                                      "commit 0", "upload 1 last", "status", "commit 1"}));
  EXPECT_EQ(CallLog(connection_, "RKS_UPDATE_ALLOW2"),
            (std::vector<CallLogRow>{{"RKS_UPDATE_ALLOW2", "1"}}));
  EXPECT_EQ(CallLog(connection_, "RKS_SERIALIZE_ALL").at(0).args, "2026-11-30 08:00:00.0000");
  EXPECT_EQ(CallLog(connection_, "RKS_APPLY_PERSON"),
            (std::vector<CallLogRow>{{"RKS_APPLY_PERSON", "42;1;R-42;<null>"}}));
  EXPECT_EQ(CallLog(connection_, "RKS_APPLY_TIMEMARK"),
            (std::vector<CallLogRow>{{"RKS_APPLY_TIMEMARK", "2026-12-01 09:30:00.0000"}}))
      << "the time mark of the last package only";
  // 42 was reported again and keeps its warning; 41 loses it.
  const std::vector<CallLogRow> warnings = CallLog(connection_, "RKS_APPLY_WARNING");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].args, "<null>;<null>;41");
  EXPECT_EQ(TaskStatus(), "Обмен данными с РК успешно завершен");
  EXPECT_GT(task->LastTimemark, 0);
  {
    std::lock_guard<std::mutex> g(register_.lock);
    EXPECT_EQ(register_.uploads[0].Header("X-App-Version"), "3.12.1.457");
    EXPECT_EQ(QueryValue(register_.uploads[0].query, "s"), "") << "register uploads are unsigned";
  }
  EXPECT_EQ(fs::directory_iterator(dir_.File("htdata-out/velistra.rks/update")),
            fs::directory_iterator())
      << "every package moved on";
  int sent = 0;
  for (const auto& entry : fs::directory_iterator(dir_.File("htdata-sent/velistra.rks/update"))) {
    (void)entry;
    ++sent;
  }
  EXPECT_EQ(sent, 2);
}

// With secrets in every parameter of the task, a whole run leaves none of
// them in the journal, the packages or their kept copies.
TEST_F(RksUpdateRunTest, NoSecretOfTheTaskStaysInTheJournalOrTheFolders) {
  const std::vector<std::string> secrets = {"Pa55-Word", "Pr0xy-Pass", "D4ta-Pass", "Bear3r-X",
                                            "Qu3ry-Tok", "Us3r-Inf0",  "K3y-Val"};
  params_.SetText("uri=" + register_.peer.BaseUrl() +
                  "\nlogin=school\npassword=Pa55-Word\nproxy_password=Pr0xy-Pass\n"
                  "data_password=D4ta-Pass\nraw.Authorization=Bearer Bear3r-X\nkey=K3y-Val\n"
                  "callback=http://relay:Us3r-Inf0@relay.example/hook?access_token=Qu3ry-Tok");
  {
    TLockGuard guard(TaskListLock());
    TMorvantaTask* t = TaskList().FindByID(kTaskId);
    t->TaskRef = "velistra.rks:update";
    t->Params = params_;
  }
  register_.statuses = {"2", "2"};
  auto task = NewTask();
  ASSERT_EQ(Run(*task), "");
  ASSERT_TRUE(dir_.Exists("htdata-sent/velistra.rks/update"));
  EXPECT_EQ(dir_.FilesHolding(secrets), std::vector<std::string>{});
  EXPECT_EQ(TaskStatus(), "Обмен данными с РК успешно завершен");
}

// Every result block of an answer, as the procedures receive it.
TEST_F(RksUpdateRunTest, AnAnswerReachesEveryProcedure) {
  Exec("delete from FX_ROWS");
  Rows("RKS_SERIALIZE_ALL", {{"ou:id", "1"}});
  Exec("insert into VALS (OBJ_ID, PARAM_ID, SVAL) values (70, 3446, 'конфликт')");
  Exec("insert into VALS (OBJ_ID, PARAM_ID, SVAL) values (71, 3446, 'конфликт')");
  Exec("insert into FX_REG values ('U-70', 70)");
  register_.prefix = "S:";
  register_.answerLast =
      "<timemark>2026-12-01 09:30:00</timemark>"
      "<accept_queue><reg_id>A1</reg_id><stage_id>3</stage_id><name_last>Новикова</name_last>"
      "<name_first>Анна</name_first><name_mid></name_mid><birth_date>2019-02-03</birth_date>"
      "<snils></snils><sex>0</sex><pass_type></pass_type><pass_serie></pass_serie>"
      "<pass_number></pass_number><pass_issuer></pass_issuer><pass_date></pass_date>"
      "<citizenship>РФ</citizenship><birth_place></birth_place><reg_type>1</reg_type>"
      "<request_date>2026-11-01</request_date><addr_reg><text>Москва, ул. Ленина, 1</text>"
      "</addr_reg><addr_act><text></text></addr_act></accept_queue>"
      "<accept_queue><reg_id>A2</reg_id><stage_id>3</stage_id><name_last>Отказ</name_last>"
      "<name_first>Б</name_first><name_mid>В</name_mid><birth_date>2019-02-03</birth_date>"
      "<snils>1</snils><sex>1</sex><pass_type>11</pass_type><pass_serie>AB</pass_serie>"
      "<pass_number>7</pass_number><pass_issuer>ЗАГС</pass_issuer><pass_date>2019-03-01</pass_date>"
      "<citizenship>РФ</citizenship><birth_place>Тула</birth_place><reg_type>0</reg_type>"
      "<request_date></request_date></accept_queue>"
      "<dn_queue><reg_id>D1</reg_id><rel_name>Мама</rel_name><person_code>p1</person_code>"
      "<rel_code>r1</rel_code></dn_queue>"
      "<dn_queue><reg_id>D2</reg_id><rel_name>Папа</rel_name><person_code>none</person_code>"
      "<rel_code>r2</rel_code></dn_queue>"
      "<od><obj_uuid>O1</obj_uuid><id>e1</id><event_date>2026-10-10</event_date>"
      "<stage_id></stage_id><level_id>2</level_id><result_id></result_id></od>"
      "<do><obj_uuid>P1</obj_uuid><id>d1</id><org_name>Кружок</org_name>"
      "<date_from>2026-09-01</date_from><date_to></date_to><stage_name>1</stage_name>"
      "<do_name>Шахматы</do_name><type_id>5</type_id><dir_id></dir_id></do>"
      "<acptwarn><obj_uuid>U-70</obj_uuid><org_name>Школа 2</org_name><org_phone></org_phone>"
      "<org_email>a@b</org_email><org_area></org_area><grade_name>1А</grade_name></acptwarn>"
      "<uls_ret><obj_uuid>U1</obj_uuid><uls>123</uls></uls_ret>"
      "<kim_coding><id>9</id><name>Кодировка</name><levels>2</levels><subjects>1,2</subjects>"
      "<stages>3</stages><items><item><id>91</id><parent_id></parent_id><name>Раздел</name>"
      "<level>1</level><sort_order>1</sort_order></item><item><id>92</id><parent_id>91</parent_id>"
      "<name>Тема</name><level>2</level><sort_order>2</sort_order></item></items></kim_coding>";
  auto task = NewTask();
  ASSERT_EQ(Run(*task), "");
  auto args = [&](const std::string& proc) {
    std::vector<std::string> out;
    for (const CallLogRow& r : CallLog(connection_, proc)) out.push_back(r.args);
    return out;
  };
  EXPECT_EQ(args("RKS_APPLY_TIMEMARK"), std::vector<std::string>{"2026-12-01 09:30:00.0000"})
      << "the S: prefix is read, not skipped";
  EXPECT_EQ(args("RKS_ACCEPT_QUEUE"),
            (std::vector<std::string>{
                "A1;3;Новикова;Анна;<null>;2019-02-03;<null>;0;<null>;<null>;<null>;<null>;<null>;"
                "РФ;<null>;1;2026-11-01",
                "A2;3;Отказ;Б;В;2019-02-03;1;1;11;AB;7;2019-03-01;ЗАГС;РФ;Тула;0;<null>"}));
  EXPECT_EQ(args("ADR_ADD"),
            (std::vector<std::string>{"111;5000;Москва, ул. Ленина, 1;<null>;<null>;<null>;<null>;"
                                      "<null>;<null>;<null>;<null>;<null>;<null>;<null>;<null>"}))
      << "the empty actual address is not stored";
  EXPECT_EQ(args("RKS_DN_QUEUE"), (std::vector<std::string>{"D1;Мама;p1;r1", "D2;Папа;none;r2"}));
  EXPECT_EQ(args("RKS_OD_EVENT"),
            (std::vector<std::string>{
                "O1;e1;2026-10-10;<null>;2;<null>;<null>;<null>;<null>;<null>;<null>"}));
  EXPECT_EQ(args("RKS_DO_EVENT"),
            (std::vector<std::string>{"P1;d1;Кружок;2026-09-01;<null>;1;Шахматы;5;<null>"}));
  EXPECT_EQ(args("RKS_ACCEPT_WARNING"),
            (std::vector<std::string>{"U-70;Школа 2;<null>;a@b;<null>;1А"}));
  EXPECT_EQ(args("RKS_SAVE_ULS"), std::vector<std::string>{"U1;123"});
  EXPECT_EQ(args("UT_KIM_CODING_SYNC"), std::vector<std::string>{"9;Кодировка;2;1,2;3"});
  EXPECT_EQ(args("UT_KIM_CDLEVEL_SYNC"),
            (std::vector<std::string>{"100009;91;<null>;Раздел;1;1", "100009;92;91;Тема;2;2"}));
  const std::string journal = Journal();
  for (const char* line : {"Зачисляемый внесен, ID 5000", "Не удалось внести зачисляемого",
                           "РК: Подключили дневник для 6000", "РК: Ученика или родителя не нашли",
                           "Удаляем замечание по зачислению для 71"})
    EXPECT_NE(journal.find(line), std::string::npos) << line;
  EXPECT_EQ(journal.find("Удаляем замечание по зачислению для 70"), std::string::npos);
  TZReadOnlyQuery q;
  q.SetConnection(&connection_);
  q.SetSQL("select OBJ_ID from VALS where PARAM_ID = 3446 and IS_DEL = 0");
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.Fields(0).AsInt64(), 70) << "the warning the register still reports stays";
}

// An answer that fails half way is applied not at all; the mark stays.
TEST_F(RksUpdateRunTest, AFailedAnswerIsRolledBackAndEndsTheRun) {
  Exec("delete from FX_ROWS");
  Rows("RKS_SERIALIZE_ALL", {{"ou:id", "1"}});
  Exec("insert into FX_FAIL (PROC_NAME, ARG) values ('RKS_SAVE_ULS', 'U2')");
  register_.answerLast =
      "<timemark>2026-12-01T09:30:00</timemark><uls_ret><obj_uuid>U1</obj_uuid><uls>1</uls>"
      "</uls_ret><uls_ret><obj_uuid>U2</obj_uuid><uls>2</uls></uls_ret>";
  auto task = NewTask();
  task->LastTimemark = 46000;
  EXPECT_NE(Run(*task).find("Ошибка данных"), std::string::npos);
  EXPECT_EQ(task->LastTimemark, 46000);
  EXPECT_TRUE(CallLog(connection_, "RKS_SAVE_ULS").empty()) << "the first one rolled back too";
  EXPECT_TRUE(CallLog(connection_, "RKS_APPLY_TIMEMARK").empty());
  EXPECT_EQ(register_.Log().back(), "status") << "nothing confirmed";

  // An element the import reads, missing.
  Exec("delete from FX_FAIL");
  register_.answerLast =
      "<timemark>2026-12-01T09:30:00</timemark><persons><person><person_id>1</person_id>"
      "<reg_id>R</reg_id><message/></person></persons>";
  task = NewTask();
  EXPECT_EQ(Run(*task), "Ответ сервера РК не содержит секции return > persons > person > status");
  register_.answerLast = "<persons/>";
  task = NewTask();
  EXPECT_EQ(Run(*task), "Ответ сервера РК не содержит секции return > timemark");
}

TEST_F(RksUpdateRunTest, StatusesWindowsAndLimits) {
  struct Case {
    std::vector<std::string> statuses;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{{"3"}, "Обработка пакета завершена с ошибкой, см. лог-файл"},
                         {{"4"}, "Пакет завершен, но уже был подтвержден"}}) {
    register_.statuses.assign(c.statuses.begin(), c.statuses.end());
    auto task = NewTask();
    EXPECT_EQ(Run(*task), c.error);
  }
  // A busy queue: nothing exported, the run succeeds.
  register_.queueEmpty = "0";
  {
    std::lock_guard<std::mutex> g(register_.lock);
    register_.log.clear();
  }
  Exec("delete from CALL_LOG");
  auto busy = NewTask();
  ASSERT_EQ(Run(*busy), "");
  EXPECT_EQ(register_.Log(), std::vector<std::string>{"identify"});
  EXPECT_TRUE(CallLog(connection_, "RKS_UPDATE_ALLOW2").empty());
  EXPECT_GT(busy->LastTimemark, 0);

  // The hour-long window (the runs above, by hand, started it too); a clock
  // set back does not block.
  TEST_ResetAccessWindows();
  auto first = NewTask();
  first->RunOnce = false;
  ASSERT_EQ(Run(*first), "");
  clock_.Advance(59 * 60 * 1000);
  auto second = NewTask();
  second->RunOnce = false;
  EXPECT_EQ(Run(*second),
            "Выгрузка Велистра -> РК уже выполнялась, откладываем до следующего цикла доступа");
  clock_.Advance(2 * 60 * 1000);
  auto third = NewTask();
  third->RunOnce = false;
  EXPECT_EQ(Run(*third), "");
  // A run started by hand an hour later records its start too: a scheduled
  // run 3 seconds after it waits.
  clock_.Advance(61 * 60 * 1000);
  auto byHand = NewTask();
  ASSERT_EQ(Run(*byHand), "");
  clock_.Advance(3 * 1000);
  auto scheduled = NewTask();
  scheduled->RunOnce = false;
  EXPECT_EQ(Run(*scheduled),
            "Выгрузка Велистра -> РК уже выполнялась, откладываем до следующего цикла доступа");

  // 15 days.
  register_.queueEmpty = "1";
  register_.statuses = {"1", "1", "1"};
  int sleeps = 0;
  clock_.SetSleepObserver([&](int, int64_t) {
    if (++sleeps == 350) clock_.Advance(15LL * 24 * 3600 * 1000);
  });
  auto slow = NewTask();
  EXPECT_EQ(Run(*slow), "Превышено время работы с сервером, отменяем текущую сессию обмена");
}

// A stop in the wait ends the run at the next 100 ms step, quietly.
TEST_F(RksUpdateRunTest, AStopInTheWaitEndsTheRunWithin100Ms) {
  register_.statuses = {"0", "0"};
  auto task = NewTask();
  task->LastTimemark = 46000;
  TRksUpdateTask* running = task.get();
  int stopAt = 0;
  int lastSleep = 0;
  clock_.SetSleepObserver([&](int number, int64_t ms) {
    EXPECT_LE(ms, 100);
    lastSleep = number;
    if (number == 420) {
      running->StopPending = true;
      stopAt = number;
    }
  });
  ASSERT_EQ(Run(*task), "");
  EXPECT_EQ(lastSleep, stopAt) << "no sleep after the stop";
  EXPECT_EQ(task->LastTimemark, 46000);
  EXPECT_NE(TaskStatus(), "Обмен данными с РК успешно завершен");
  EXPECT_TRUE(CallLog(connection_, "RKS_APPLY_TIMEMARK").empty());
}

// Read time-outs of the status poll count in a row; any answer resets them.
TEST_F(RksUpdateRunTest, TimeoutsInARowEndTheRunAndAnAnswerResetsTheCount) {
  Exec("delete from FX_ROWS");
  Rows("RKS_SERIALIZE_ALL", {{"ou:id", "1"}});
  params_.SetText("uri=" + register_.peer.BaseUrl() + "\nread_timeout=1");
  register_.statuses = {"silent", "silent", "0", "silent", "silent", "silent"};
  auto task = NewTask();
  task->MaxTimeoutsInARow = 2;
  EXPECT_EQ(Run(*task), "Превышено количество сетевых ошибок, отменяем сессию обмена с РК");
  const std::vector<std::string> log = register_.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "status"), 6) << "the 0 reset the count";
  EXPECT_NE(Journal().find("timed out"), std::string::npos) << "the time-out text is journalled";
  // ...once: no line of the journal repeats the one before it.
  std::istringstream lines(Journal());
  std::string line, previous;
  while (std::getline(lines, line)) {
    line = line.substr(std::min(line.find("] "), line.size()));
    EXPECT_NE(line, previous);
    previous = line;
  }
  EXPECT_NE(Journal().find("Проверка статуса прошла с сетевой ошибкой, повторяем, попытка 2"),
            std::string::npos);
}

// The run started as the administration API starts it (command=execute)
// and run by the server's task process, which writes the time mark back.
TEST_F(RksUpdateRunTest, TheExecuteCommandRunsTheWholeExchange) {
  const TServerSettings saved = Settings();
  UseFixtureDatabase(db_);
  TEST_ResetDatabasePool();
  TEST_ResetApplicationRegistry();
  dir_.Write("htdocs/webservice/velistra.rks/app.xml",
             ReadFileBytes(std::string(MORVANTA_DEMO_HTDOCS) + "/webservice/velistra.rks/app.xml"));
  BuildContentCache();
  RegisterWebServiceTree();
  LoadAllApplications();
  TEST_ResetContentProviderRegistry();
  InitializeAdminHandlersUnit();
  InitializeRksHandlerUnit();
  Rows("RKS_SERIALIZE_ALL", {{"", "DIVIDE"}, {"scan:file_id", "901"}});
  {
    auto blobs = testkit::FirebirdFixture::Connect(db_.SiblingPath("BLOB.FDB"));
    SchoolExec(*blobs, "insert into BLOBS values (901, 'скан')");
  }
  const int64_t id =
      AddTaskRow(connection_, "velistra.rks:update", "uri=" + register_.peer.BaseUrl());
  {
    auto scheduler = std::make_unique<TServerDispatcher>();
    scheduler->ReadTaskTable();
    testkit::ScopedClock scoped(clock_);
    const TAccessList admin = {{"app.admin", 1}};
    TStringList params;
    params.Add("id=" + std::to_string(id));
    params.Add("command=execute");
    auto handler = FindContentProvider("/webservice/app.admin/command")->Create(nullptr, false);
    handler->Params = &params;
    handler->Context.AccessList = &admin;
    handler->Execute();
    handler.reset();
    TEST_WaitForTaskThreads();
  }
  std::vector<std::string> uploads;
  for (const std::string& line : register_.Log())
    if (line.rfind("upload", 0) == 0) uploads.push_back(line);
  EXPECT_EQ(uploads,
            (std::vector<std::string>{"upload 0", "upload 1", "upload 2", "upload 3 last"}))
      << "three data files and one attachment package";
  int sent = 0;
  for (const auto& entry : fs::directory_iterator(dir_.File("htdata-sent/velistra.rks/update"))) {
    (void)entry;
    ++sent;
  }
  EXPECT_EQ(sent, 4);
  TZReadOnlyQuery q;
  q.SetConnection(&connection_);
  q.SetSQL("select cast(LAST_TIMEMARK as varchar(30)) from DC_TASKS where ID = " +
           std::to_string(id));
  q.Open();
  // Now at the run's end: four 30-second polls after the start.
  EXPECT_EQ(q.Fields(0).AsString(), "2026-12-01 12:02:00.0000") << Journal();
  q.Close();
  TEST_ResetContentProviderRegistry();
  TEST_ResetApplicationRegistry();
  TEST_ResetDatabasePool();
  MutableSettings() = saved;
}

}  // namespace
}  // namespace morvanta
