// The city portal export through the built server: the task started with the
// administration command "execute" sends its packages to a fake portal,
// keeps them in htdata-sent and writes the run's time as its mark; a run
// that the portal breaks off keeps the mark.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exchanges/portals/tests/FakePortal.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/http/HttpClient.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/TextUtils.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/BuildCache.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;
using portaltest::FakePortal;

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

TDateTime RowMark(const testkit::FirebirdFixture& db, int64_t id) {
  auto c = db.Connect();
  TZQuery q;
  q.SetConnection(c.get());
  q.SetSQL("select LAST_TIMEMARK from DC_TASKS where ID = " + std::to_string(id));
  q.Open();
  return q.Fields(0).IsNull() ? 0 : q.Fields(0).AsDateTime();
}

TEST(PortalServer, TheExecuteCommandRunsTheExportToThePortalAndBack) {
  testkit::FirebirdFixture db(SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}}));
  FakePortal portal;
  portal.AnswerWithoutQueue();  // real time: no minute-long queue waits
  {
    auto c = db.Connect();
    SetGen(*c, 4);
    SchoolExec(*c,
               "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_PORTAL_PERSONS', 1, "
               "'wsdl&colon;PersonInput:identity:external_id', 'p1')");
    SchoolExec(*c,
               "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_PORTAL_PERSONS', 2, "
               "'wsdl&colon;PersonInput:last_name', 'Смирнова Анастасия Владимировна')");
  }
  const int64_t id = AddTaskRow(*db.Connect(), "velistra.dnevnik2018:portal",
                                "uri=http://localhost:" + std::to_string(portal.Port()) +
                                    "/eduws/\nlogin=school1\npassword=p&<ш>");
  // Only the command starts it: a task that never ran would be due at once.
  SchoolExec(*db.Connect(), "update DC_TASKS set LAST_EXPORT = current_timestamp where ID = " +
                                std::to_string(id));

  testkit::TempDir install;
  fs::copy_file(MORVANTA_PATH, install.File("morvanta"));
  fs::create_directories(install.File("htdocs/webservice"));
  fs::copy(MORVANTA_DEMO_HTDOCS "/webservice/app.admin",
           install.File("htdocs/webservice/app.admin"));
  fs::copy(MORVANTA_PORTAL_HTDOCS, install.File("htdocs"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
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
  const std::string admin = base + "/webservice/app.admin/execute?action=";
  // Runs the task by the command and waits for the state it should end in;
  // the status text.
  auto execute = [&](const std::string& state) {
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
          return status.find("\"state\": \"" + state + "\"") != std::string::npos;
        },
        std::chrono::seconds(30));
    return status;
  };

  const TDateTime before = Now();
  const std::string done = execute("3");
  const TDateTime after = Now();
  EXPECT_NE(done.find("\"state\": \"3\""), std::string::npos) << done;
  const TDateTime mark = RowMark(db, id);
  EXPECT_GE(mark, before - 2.0 / 86400);
  EXPECT_LE(mark, after + 2.0 / 86400);

  const std::vector<std::string> expected = {
      "/eduws/institution/get-by-organization-props",
      "/ws/integration-status/get-reload-status",
      "/eduws/person-social-network/list",
      "/eduws/person/save-zipped",
      "/ws/integration-status/complete-reload",
  };
  EXPECT_EQ(portal.Paths(), expected);
  EXPECT_TRUE(portal.Problems().empty());
  const auto packages = portal.Packages();
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[1].action, "pushZippedBinding");
  EXPECT_EQ(packages[1].request.Header("X-Global-Cnt"), "2");
  EXPECT_EQ(packages[1].request.Header("X-Global-Index"), "1");
  EXPECT_EQ(packages[1].request.Header("X-Seq-Index"), "0");
  EXPECT_EQ(packages[1].request.Header("X-Integration-Full-Reload"), "yes");
  EXPECT_NE(packages[1].inner.find("Смирнова Анастасия Владимировна"), std::string::npos);
  int sent = 0;
  for (auto& e : fs::directory_iterator(install.File("htdata-sent/velistra.dnevnik2018/portal"))) {
    ++sent;
    EXPECT_TRUE(e.path().filename().string().starts_with("SOCIAL_NETWORK+0~") ||
                e.path().filename().string().starts_with("PERSONS+0~"))
        << e.path();
  }
  EXPECT_EQ(sent, 2);

  // The portal breaks the next run off: the task ends in error, the mark stays.
  portal.Reply("/eduws/person/save-zipped", {412, {}, ""});
  const std::string failed = execute("4");
  EXPECT_NE(failed.find("\"state\": \"4\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("Останов в процессе отправки полных выгрузок"), std::string::npos)
      << failed;
  EXPECT_EQ(RowMark(db, id), mark);

  testkit::RunProgram(install.File("morvanta"), {"stop"});
  testkit::WaitUntil([&] { return !install.Exists("process.id"); });
}

}  // namespace
}  // namespace morvanta
