// The handler runner runs a task as the server does: one script task run
// through the runner and through the built server's administration command
// "execute" sends the same package to the peer and writes the same time
// mark to DC_TASKS.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/http/HttpClient.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "scripting/ScriptContentProvider.h"
#include "server/TaskProcess.h"
#include "server/testing/BuiltServer.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/TestInstallation.h"
#include "testkit/BuildCache.h"
#include "testkit/FakeClock.h"
#include "testkit/HttpPeer.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

const TDateTime kStart = EncodeDateTime(2026, 3, 2, 9, 0, 0, 0);

void WriteService(const testkit::TempDir& dir) {
  dir.Write("htdocs/webservice/kit/app.xml",
            "<app><name>Kit</name><services><service name=\"pkg\" type=\"offline\" "
            "method=\"get\" outputformat=\"json\"/></services></app>");
  dir.Write("htdocs/webservice/kit/pkg.ds",
            "Writer.OpenTag('package');\n"
            "Writer.OpenTag('school'); Writer.WriteValue(Params.Values['school']);\n"
            "Writer.CloseTag('school');\n"
            "Writer.CloseTag('package');\n"
            "LastTimemark := 46054.5;\n");
}

struct RowTimes {
  std::string mark;  // LAST_TIMEMARK as text
  TDateTime action = 0;
};

RowTimes ReadRow(const testkit::FirebirdFixture& db, int64_t id) {
  auto c = db.Connect();
  TZQuery q;
  q.SetConnection(c.get());
  q.SetSQL("select LAST_TIMEMARK, LAST_EXPORT from DC_TASKS where ID = " + std::to_string(id));
  q.Open();
  return {
      q.Fields(0).IsNull() ? "" : FormatDateTime("dd.mm.yyyy hh:nn:ss", q.Fields(0).AsDateTime()),
      q.Fields(1).IsNull() ? 0 : q.Fields(1).AsDateTime()};
}

TEST(HandlerRunner, AScriptTaskRunsAsTheBuiltServerRunsIt) {
  testkit::FirebirdFixture db(SchoolOptions());
  SetGen(*db.Connect(), 4);
  testkit::HttpPeer peer;
  peer.On("POST", "/pkg", {.body = "принято"});
  const int64_t id =
      AddTaskRow(*db.Connect(), "kit:pkg", "uri=" + peer.BaseUrl() + "/pkg\nschool=Школа №5");

  // Through the runner, on a fake clock.
  RowTimes viaRunner;
  {
    testing::TestInstallation inst;
    WriteService(inst.dir);
    inst.Load();
    UseFixtureDatabase(db);
    InitializeScriptRunner();
    testkit::FakeClock clock(kStart);
    testkit::ScopedClock useClock(clock);
    testing::HandlerRunner runner;
    const testing::TaskResult r =
        runner.RunTask({.taskRef = "kit:pkg",
                        .params = {"uri=" + peer.BaseUrl() + "/pkg", "school=Школа №5"},
                        .taskId = id});
    SetScriptProviderClass(nullptr);
    TEST_ResetScriptRunner();
    ASSERT_FALSE(r.failed) << r.resultText << "\n" << inst.Journal();
    viaRunner = ReadRow(db, id);
    EXPECT_EQ(viaRunner.action, kStart);
  }
  // A task that never ran is due at once; this one ran a moment ago, so only
  // the command starts it.
  SchoolExec(*db.Connect(),
             "update DC_TASKS set LAST_TIMEMARK = null, LAST_EXPORT = current_timestamp "
             "where ID = " +
                 std::to_string(id));

  // Through the built server, started in an installation of its own.
  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  WriteService(server.dir);
  ASSERT_TRUE(server.Start(db));
  const TDateTime before = Now();
  const std::string status = server.ExecuteTask(id);
  const TDateTime after = Now();
  server.Stop();
  EXPECT_NE(status.find("\"state\": \"3\""), std::string::npos) << status;

  const RowTimes viaServer = ReadRow(db, id);
  EXPECT_EQ(viaServer.mark, viaRunner.mark);
  EXPECT_EQ(viaRunner.mark, "01.02.2026 12:00:00");
  EXPECT_GE(viaServer.action, before - 1.0 / 86400);
  EXPECT_LE(viaServer.action, after + 1.0 / 86400);
  const std::vector<testkit::HttpRequest> sent = peer.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(sent[0].body, R"({"school":"Школа №5"})");
}

}  // namespace
}  // namespace morvanta
