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
#include "platform/rtl/TextUtils.h"
#include "scripting/ScriptContentProvider.h"
#include "server/TaskProcess.h"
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

// Session cookies of a reply, as one Cookie header value.
std::string Cookies(const THttpResponse& reply) {
  std::string cookies;
  for (const auto& [name, value] : reply.headers) {
    if (!SameTextAscii(name, "Set-Cookie")) continue;
    if (!cookies.empty()) cookies += "; ";
    cookies += value.substr(0, value.find(';'));
  }
  return cookies;
}

THttpResponse Ask(const std::string& method, const std::string& url, const std::string& cookies,
                  const std::string& body = "", const std::string& type = "") {
  THttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.readTimeoutMs = 10000;
  if (!cookies.empty()) SetHeader(request.headers, "Cookie", cookies);
  if (!type.empty()) SetHeader(request.headers, "Content-Type", type);
  return HttpSend(request);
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
  testkit::TempDir install;
  fs::copy_file(MORVANTA_PATH, install.File("morvanta"));
  WriteService(install);
  fs::copy(MORVANTA_DEMO_HTDOCS "/webservice/app.admin",
           install.File("htdocs/webservice/app.admin"));
  fs::create_directories(install.File("certificates"));
  testkit::CopyRsaKeyPair(install.File("certificates/4.private"),
                          install.File("certificates/4.public"));
  const int port = testkit::FreeTcpPort();
  install.Write("settings.ini", "[System]\nPort=" + std::to_string(port) +
                                    "\nSSLPort=0\nAuthName=admin\nAuthPassword=Admin-Secret-9\n"
                                    "[Databases]\nHost=" +
                                    testkit::FirebirdFixture::Host() +
                                    "\nPort=" + std::to_string(testkit::FirebirdFixture::Port()) +
                                    "\nDatabase=" + db.DatabasePath() +
                                    "\nUser=" + testkit::FirebirdFixture::User() +
                                    "\nPassword=" + testkit::FirebirdFixture::Password() + "\n");
  ASSERT_EQ(testkit::RunProgram(install.File("morvanta"), {"start"}).exitCode, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string cookies;
  testkit::WaitUntil(
      [&] {
        try {
          const THttpResponse login =
              Ask("POST", base + "/login", "", R"({"name":"admin","password":"Admin-Secret-9"})",
                  "application/json");
          cookies = Cookies(login);
          return login.status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30));
  const TDateTime before = Now();
  const std::string admin = base + "/webservice/app.admin/execute?action=";
  // The task list is read from the database after the server answers.
  THttpResponse started;
  testkit::WaitUntil([&] {
    started =
        Ask("POST", admin + "command", cookies, "id=" + std::to_string(id) + "&command=execute",
            "application/x-www-form-urlencoded");
    return started.body.find("Задача не найдена") == std::string::npos;
  });
  EXPECT_EQ(started.status, 200) << started.body;
  std::string status;
  testkit::WaitUntil(
      [&] {
        status = Ask("GET", admin + "status", cookies).body;
        return status.find("\"state\": \"3\"") != std::string::npos ||
               status.find("\"state\": \"4\"") != std::string::npos;
      },
      std::chrono::seconds(30));
  const TDateTime after = Now();
  testkit::RunProgram(install.File("morvanta"), {"stop"});
  testkit::WaitUntil([&] { return !install.Exists("process.id"); });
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
