// The city portal export run end to end: the task run as the task process
// runs it (handler runner, fake clock) against a fake portal on 127.0.0.1,
// from the access window to the new time mark; failures and stops keep the
// old mark; forming reads one snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/portals/TavrinolPortalDnevnik2018HandlerUnit.h"
#include "exchanges/portals/tests/FakePortal.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/DateUtils.h"
#include "server/ContentProviderUnit.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/TestInstallation.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;
using portaltest::FakePortal;
using portaltest::Received;
using testing::HandlerRunner;
using testing::TaskResult;
using testing::TaskRun;

const TDateTime kStart = EncodeDateTime(2026, 3, 2, 9, 0, 0, 0);
const TDateTime kMark = EncodeDateTime(2026, 3, 1, 12, 0, 0, 0);
const char kRef[] = "velistra.dnevnik2018:portal";
const char kCoppRef[] = "velistra.copp:portal";

std::string MarkText(TDateTime value) {
  return value <= 0 ? "" : FormatDateTime("dd.mm.yyyy hh:nn:ss", value);
}

class PortalRunTest : public ::testing::Test {
 protected:
  PortalRunTest() : db_(SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}})) {}

  void SetUp() override {
    fs::copy(MORVANTA_PORTAL_HTDOCS, inst_.dir.File("htdocs"), fs::copy_options::recursive);
    inst_.Load();
    UseFixtureDatabase(db_);
    TEST_ResetAccessWindows();
    auto c = db_.Connect();
    taskId_ = AddTaskRow(*c, kRef);
    coppId_ = AddTaskRow(*c, kCoppRef);
    AddFxRows(*c, "DC_PORTAL_INSTITUTION", {{"wsdl&colon;ResponseByPropsInput:inn", "7701234567"}});
    std::vector<std::pair<const char*, std::string>> persons;
    for (int i = 1; i <= 3; ++i) {
      persons.push_back({"wsdl&colon;PersonInput", ""});
      persons.push_back({"wsdl&colon;PersonInput:identity:external_id", "p" + std::to_string(i)});
      persons.push_back({"wsdl&colon;PersonInput:last_name", "Иванова Мария Петровна"});
      if (i == 2) persons.push_back({nullptr, "DIVIDE"});
    }
    AddFxRows(*c, "DC_PORTAL_PERSONS", persons);
    AddFxRows(*c, "DC_PORTAL_MEETINGS",
              {{"wsdl&colon;MeetingInput:identity:external_id", "m1"},
               {"wsdl&colon;MeetingInput:topic", "Дроби: сложение и вычитание, урок закрепления"}});
    SchoolExec(*c,
               "insert into FX_LESSON_FILES (LESSON_ID, BLOB_ID, FILE_NAME, FILE_TYPE) "
               "values (5001, 900, 'задание.txt', 2)");
    auto blobs = testkit::FirebirdFixture::Connect(db_.SiblingPath("BLOB.FDB"));
    SchoolExec(*blobs, "insert into BLOBS (BLOB_ID, VAL) values (900, 'Решить задачи 1-5')");
  }

  // The portal as the tests address it: by name, so no local mode.
  std::string Uri() const {
    return "http://localhost:" + std::to_string(portal_.Port()) + "/eduws/";
  }

  TaskRun Run(TDateTime mark = 0, bool copp = false) const {
    return {.taskRef = copp ? kCoppRef : kRef,
            .cls = copp ? &ContentProviderClass<TDnevnikCoppTask>()
                        : &ContentProviderClass<TDnevnik2018Task>(),
            .params = {"uri=" + Uri(), "login=school1", "password=p&<ш>"},
            .taskId = copp ? coppId_ : taskId_,
            .lastExport = mark,
            .lastTimemark = mark};
  }

  std::string RowMark(int64_t id) const {
    auto c = db_.Connect();
    TZQuery q;
    q.SetConnection(c.get());
    q.SetSQL("select LAST_TIMEMARK from DC_TASKS where ID = " + std::to_string(id));
    q.Open();
    return q.Fields(0).IsNull() ? "" : MarkText(q.Fields(0).AsDateTime());
  }
  std::vector<std::string> Files(const std::string& folder) const {
    std::vector<std::string> names;
    if (!fs::exists(inst_.dir.File(folder))) return names;
    for (auto& e : fs::directory_iterator(inst_.dir.File(folder)))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool Logged(const std::string& line) const {
    return inst_.Journal().find("] " + line + "\r\n") != std::string::npos;
  }
  int Count(const std::string& suffix) const {
    int n = 0;
    for (auto& path : portal_.Paths()) n += path.ends_with(suffix);
    return n;
  }
  // A package is never posted twice in one run.
  void ExpectNothingSentTwice() const {
    std::set<std::string> seen;
    for (const Received& r : portal_.Packages()) {
      const std::string key = r.path + "#" + r.request.Header("X-Global-Index");
      EXPECT_TRUE(seen.insert(key).second) << key;
    }
  }

  testing::TestInstallation inst_;
  testkit::FirebirdFixture db_;
  testkit::FakeClock clock_{kStart};
  testkit::ScopedClock useClock_{clock_};
  FakePortal portal_;
  int64_t taskId_ = 0;
  int64_t coppId_ = 0;
};

TEST_F(PortalRunTest, AFirstRunAsksForAFullReloadSendsEverythingAndCommitsIt) {
  portal_.ReloadStatuses({"not_ready", "requested", "prepare", "in_progress"});
  HandlerRunner runner;
  const TaskResult r = runner.RunTask(Run());
  ASSERT_FALSE(r.failed) << r.resultText << "\n" << inst_.Journal();
  EXPECT_GT(r.lastTimemark, 0);
  EXPECT_EQ(RowMark(taskId_), MarkText(r.lastTimemark));
  EXPECT_EQ(r.progress, 99);

  const std::vector<std::string> expected = {
      "/eduws/institution/get-by-organization-props",
      "/ws/integration-status/get-reload-status",
      "/ws/integration-status/request-reload",
      "/ws/integration-status/get-reload-status",
      "/ws/integration-status/get-reload-status",
      "/ws/integration-status/get-reload-status",
      "/eduws/person-social-network/list",
      "/eduws/person/save-zipped",
      "/eduws/person/save-check",
      "/eduws/person/save-zipped",
      "/eduws/person/save-check",
      "/ws/meeting-lesson/save-zipped",
      "/ws/meeting-lesson/save-check",
      "/eduws/task/save-zipped",
      "/eduws/task/save-check",
      "/ws/content-task/save-zipped",
      "/ws/content-task/save-check",
      "/ws/integration-status/complete-reload",
      "/ws/integration-status/complete-reload-check",
  };
  EXPECT_EQ(portal_.Paths(), expected);
  EXPECT_TRUE(portal_.Problems().empty());
  // Three checks, each after 151 waits of 100 ms.
  EXPECT_TRUE(Logged("Портал -> Велистра, проверка статуса полной выгрузки: in_progress"));
  EXPECT_TRUE(Logged("Велистра -> Портал, перезапрашиваем статус полной выгрузки #3"));
  EXPECT_TRUE(Logged("Велистра -> Портал, коды организации 7001:8002:school"));
  EXPECT_TRUE(Logged("Велистра: выполняется полная выгрузка"));
  EXPECT_TRUE(Logged("Полная выгрузка окончена, фиксируем изменения"));

  // The identification carried the institution's rows and the login.
  const auto requests = portal_.Requests();
  EXPECT_NE(requests[0].body.find("<inn>7701234567</inn>"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find("<wsdl:login>school1</wsdl:login>"), std::string::npos);

  // Every package knows its place in the run.
  const auto packages = portal_.Packages();
  ASSERT_EQ(packages.size(), 6u);
  for (size_t i = 0; i < packages.size(); ++i) {
    const auto& h = packages[i].request;
    EXPECT_EQ(h.Header("X-Global-Index"), std::to_string(i));
    EXPECT_EQ(h.Header("X-Global-Cnt"), "6");
    EXPECT_EQ(h.Header("X-Integration-Full-Reload"), "yes");
    EXPECT_EQ(h.Header("X-App-Version"), "3.12.1.457");
    EXPECT_EQ(h.Header("X-Date-To").size(), 19u);
  }
  EXPECT_EQ(packages[2].request.Header("X-Seq-Index"), "1");
  EXPECT_NE(
      packages[4].inner.find("<file_body>0KDQtdGI0LjRgtGMINC30LDQtNCw0YfQuCAxLTU=</file_body>"),
      std::string::npos);

  // The procedures saw the portal's ids and the run's database time.
  auto calls = CallLog(*db_.Connect(), "DC_PORTAL_PERSONS");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args.starts_with("<null>;")) << calls[0].args;
  EXPECT_TRUE(calls[0].args.ends_with(";7001;8002;0")) << calls[0].args;

  // Sent files wait in htdata-sent; nothing is left to send.
  EXPECT_EQ(Files("htdata-sent/velistra.dnevnik2018/portal").size(), 6u);
  EXPECT_TRUE(Files("htdata-out/velistra.dnevnik2018/portal").empty());
}

TEST_F(PortalRunTest, AMarkedRunIsIncrementalFromThreeHoursBeforeItsMark) {
  portal_.ReloadStatuses({"not_ready"});
  HandlerRunner runner;
  const TaskResult r = runner.RunTask(Run(kMark));
  ASSERT_FALSE(r.failed) << r.resultText;
  EXPECT_GT(r.lastTimemark, kMark);
  EXPECT_TRUE(Logged("Велистра: выполняется выгрузка с 01.03.2026 12:00:00.000"));
  EXPECT_EQ(Count("/request-reload"), 0);
  EXPECT_EQ(Count("/complete-reload"), 0) << "no full reload to commit";
  const auto packages = portal_.Packages();
  ASSERT_FALSE(packages.empty());
  EXPECT_EQ(packages[0].request.Header("X-Date-From"), "2026-03-01 09:00:00");
  EXPECT_EQ(packages[0].request.Header("X-Integration-Full-Reload"), "");
  auto calls = CallLog(*db_.Connect(), "DC_PORTAL_PERSONS");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args.starts_with("2026-03-01 09:00:00.0000;")) << calls[0].args;
  EXPECT_EQ(CallLog(*db_.Connect(), "DC_PORTAL_LESSON_FILES_DELETE").size(), 1u);
}

TEST_F(PortalRunTest, InProgressForcesAFullExportDespiteTheMark) {
  portal_.ReloadStatuses({"in_progress"});
  HandlerRunner runner;
  const TaskResult r = runner.RunTask(Run(kMark));
  ASSERT_FALSE(r.failed) << r.resultText;
  EXPECT_TRUE(Logged("Портал -> Велистра, портал готов к приему полной выгрузки"));
  EXPECT_EQ(portal_.Packages()[0].request.Header("X-Integration-Full-Reload"), "yes");
  EXPECT_EQ(Count("/complete-reload"), 1);
}

TEST_F(PortalRunTest, TheLocalAddressSkipsIdentificationAndStatus) {
  HandlerRunner runner;
  TaskRun run = Run(kMark);
  run.params[0] = "uri=" + portal_.Uri();  // http://127.0.0.1:PORT/eduws
  const TaskResult r = runner.RunTask(run);
  ASSERT_FALSE(r.failed) << r.resultText;
  EXPECT_TRUE(Logged("Портал -> Велистра, режим имитационной полной выгрузки"));
  EXPECT_EQ(Count("/get-by-organization-props"), 0);
  EXPECT_EQ(Count("/get-reload-status"), 0);
  EXPECT_EQ(Count("/complete-reload"), 1);
  auto calls = CallLog(*db_.Connect(), "DC_PORTAL_PERSONS");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args.ends_with(";1;1;0")) << calls[0].args;
}

TEST_F(PortalRunTest, TheCoppVariantPassesItsArgumentAndKeepsItsUri) {
  HandlerRunner runner;
  const TaskResult r = runner.RunTask(Run(0, true));
  ASSERT_FALSE(r.failed) << r.resultText;
  EXPECT_EQ(RowMark(coppId_), MarkText(r.lastTimemark));
  EXPECT_EQ(Count("/eduws/integration-status/get-reload-status"), 1);
  EXPECT_EQ(Count("/eduws/meeting-lesson/save-zipped"), 1);
  EXPECT_EQ(Count("/ws/"), 0);
  auto calls = CallLog(*db_.Connect(), "DC_PORTAL_PERSONS");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args.ends_with(";7001;8002;1")) << calls[0].args;
  EXPECT_EQ(Files("htdata-sent/velistra.copp/portal").size(), 6u);
}

TEST_F(PortalRunTest, BothVariantsShareOneAccessWindow) {
  portal_.AnswerWithoutQueue();  // the first run takes no time on the clock
  HandlerRunner runner;
  EXPECT_FALSE(runner.RunTask(Run(kMark)).failed);
  clock_.Advance(5 * 60 * 1000);
  const std::string refused =
      "Выгрузка Велистра -> Портал уже выполнялась, откладываем до следующего цикла доступа";
  for (bool copp : {true, false}) {
    const TaskResult r = runner.RunTask(Run(kMark, copp));
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.resultText, refused);
    EXPECT_EQ(r.lastTimemark, kMark);
  }
  // A run started on demand goes on at once, and holds the scheduled ones off.
  TaskRun once = Run(kMark, true);
  once.runOnce = true;
  EXPECT_FALSE(runner.RunTask(once).failed);
  clock_.Advance(6 * 60 * 1000);
  EXPECT_EQ(runner.RunTask(Run(kMark)).resultText, refused);
}

TEST_F(PortalRunTest, FailuresEndTheRunWithTheirTextAndKeepTheMark) {
  struct Case {
    const char* what;
    std::vector<std::string> statuses;
    std::function<void(FakePortal&)> arm;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an unlisted status",
       {"weird"},
       nullptr,
       "Портал -> Велистра, получен некорректный код статуса, повтор запроса в следующем цикле "
       "доступа"},
      {"a reload in preparation",
       {"prepare"},
       nullptr,
       "Портал -> Велистра, идет подготовка полной выгрузки, повтор запроса в следующем цикле "
       "доступа"},
      {"a wrong answer to request-reload",
       {"not_ready"},
       [](FakePortal& p) {
         p.Reply("/ws/integration-status/request-reload",
                 FakePortal::Command("RequestReloadResponseOutput", "in_progress"));
       },
       "Портал -> Велистра, ответ \"in_progress\" не должен быть прийти, повторим запрос в "
       "следующем цикле доступа"},
      {"an unexpected status while waiting",
       {"not_ready", "prepare", "broken"},
       nullptr,
       "Портал -> Велистра, возвращен неожиданный статус \"broken \", повторим в следующем цикле "
       "доступа"},
      {"sixty checks without readiness",
       {"not_ready", "requested"},
       nullptr,
       "Портал -> Велистра, не дождались готовности полной выгрузки, повторим в следующем цикле "
       "доступа"},
      {"412 in a queue check",
       {"in_progress"},
       [](FakePortal& p) {
         p.Reply("/eduws/person/save-check", {412, {}, ""});
       },
       "Отправка прервана со стороны Портала"},
      {"503 at complete-reload",
       {"in_progress"},
       [](FakePortal& p) {
         p.Reply("/ws/integration-status/complete-reload-check", {503, {}, ""});
       },
       "Отправка прервана, идут технические работы на Портале"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePortal portal;
    portal.ReloadStatuses(c.statuses);
    if (c.arm) c.arm(portal);
    TaskRun run = Run();
    run.params[0] = "uri=http://localhost:" + std::to_string(portal.Port()) + "/eduws";
    run.runOnce = true;
    HandlerRunner runner;
    const TaskResult r = runner.RunTask(run);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.resultText, c.error);
    EXPECT_EQ(r.lastTimemark, 0);
    EXPECT_EQ(RowMark(taskId_), "");
    if (c.statuses.back() == "requested") {
      int checks = 0;
      for (auto& path : portal.Paths()) checks += path.ends_with("/get-reload-status");
      EXPECT_EQ(checks, 61);
    }
  }
}

TEST_F(PortalRunTest, ADatabaseNotNamedBaseFailsBeforeForming) {
  testkit::FirebirdFixture main(SchoolOptions("MAIN.FDB"));
  UseFixtureDatabase(main);
  AddTaskRow(*main.Connect(), kRef);
  HandlerRunner runner;
  const TaskResult r = runner.RunTask(Run(kMark));
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.resultText, "Имя базы данных не является BASE.FDB, формирование выгрузки невозможно");
  EXPECT_TRUE(CallLog(*main.Connect(), "DC_PORTAL_PERSONS").empty());
  EXPECT_TRUE(portal_.Packages().empty());
}

// A stop at each stop point ends the run quietly: no error, the old mark,
// nothing sent twice.
TEST_F(PortalRunTest, AStopAtEachStopPointEndsTheRunQuietly) {
  const std::vector<std::string> lines = {
      "Велистра -> Портал, запрашиваем идентификацию организации",
      "Велистра -> Портал, перезапрашиваем статус полной выгрузки #2",
      "Выбираем данные для файла JOB",
      "Добавляем файл домашнего задания 900",
      "Начинаем отправку пакета по адресу",
      "Велистра -> Портал: запрос статуса очереди PERSONS+1",
      "Полная выгрузка окончена, фиксируем изменения",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    FakePortal portal;
    portal.ReloadStatuses({"not_ready", "requested", "prepare", "in_progress"});
    TaskRun run = Run(kMark);
    run.params[0] = "uri=http://localhost:" + std::to_string(portal.Port()) + "/eduws";
    run.runOnce = true;
    // Full, so that every stop point is on the way.
    portal.ReloadStatuses({"in_progress"});
    if (line.find("#2") != std::string::npos) {
      run.lastTimemark = 0;
      portal.ReloadStatuses({"not_ready", "requested", "prepare", "in_progress"});
    }
    HandlerRunner runner;
    runner.StopAtJournal(line);
    const TaskResult r = runner.RunTask(run);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.failed) << r.resultText;
    EXPECT_EQ(r.lastTimemark, run.lastTimemark);
    EXPECT_EQ(RowMark(taskId_), MarkText(run.lastTimemark));
    std::set<std::string> seen;
    for (const Received& p : portal.Packages()) {
      EXPECT_TRUE(seen.insert(p.path + "#" + p.request.Header("X-Global-Index")).second) << p.path;
    }
    EXPECT_EQ(inst_.Journal().find("Велистра -> Портал, перезапрашиваем статус полной выгрузки #3"),
              std::string::npos);
    inst_.dir.Write("logs/0000.log", "");
  }
}

// Forming reads one snapshot: a row committed by another connection after
// forming began is not in the packages; a database lost while forming fails
// the run with the forming's text.
TEST_F(PortalRunTest, FormingReadsOneSnapshotAndFailsWhenTheDatabaseGoes) {
  portal_.ReloadStatuses({"in_progress"});
  auto other = db_.Connect();
  {
    HandlerRunner runner;
    TEST_SetLogObserver([&](std::string_view line) {
      if (line.find("Выбираем данные для файла PERSONS") == std::string_view::npos) return;
      AddFxRows(*other, "DC_PORTAL_JOB", {{"wsdl&colon;JobInput:identity:external_id", "late"}});
    });
    const TaskResult r = runner.RunTask(Run(kMark));
    ASSERT_FALSE(r.failed) << r.resultText;
    EXPECT_EQ(Count("/job/save-zipped"), 0) << "the late row is not in this run";
  }
  TEST_ResetAccessWindows();
  auto victim = db_.Connect();
  {
    HandlerRunner runner;
    TEST_SetLogObserver([&](std::string_view line) {
      if (line.find("Выбираем данные для файла TEACHERS") != std::string_view::npos) {
        db_.KillAttachment(*victim);
      }
    });
    TaskRun run = Run(kMark);
    run.connection = victim.get();
    const TaskResult r = runner.RunTask(run);
    EXPECT_TRUE(r.failed);
    EXPECT_TRUE(r.resultText.starts_with("Ошибка при формировании TEACHERS, ")) << r.resultText;
    EXPECT_EQ(r.lastTimemark, kMark);
  }
  TEST_SetLogObserver(nullptr);
}

}  // namespace
}  // namespace morvanta
