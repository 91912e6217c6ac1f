// The MySchool export run by the built server: started by the
// administration command "execute", it identifies at a fake register
// server, uploads its packages, commits and records the task's mark.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "exchanges/regional/tests/ChatTestKit.h"
#include "platform/http/HttpClient.h"
#include "server/testing/HttpAsk.h"
#include "testkit/BuildCache.h"
#include "testkit/HttpPeer.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;
using testing::Ask;
using testing::Cookies;
using testkit::HttpReply;
using testkit::HttpRequest;

TEST(MySchoolServerRun, TheCommandRunsTheExportToItsCommit) {
  chattest::ChatDatabase db;
  SetGen(db.Connection(), 4);
  std::mutex lock;
  std::vector<std::string> calls;
  testkit::HttpPeer rk;
  auto record = [&](const std::string& name, HttpReply reply) {
    return [&, name, reply](const HttpRequest& r) {
      std::lock_guard<std::mutex> g(lock);
      calls.push_back(name + (r.query.empty() ? "" : "?" + r.query.substr(0, r.query.find('&'))));
      return reply;
    };
  };
  rk.OnCall("POST", "/api/rks/identify",
            record("identify", HttpReply{200,
                                         {},
                                         "<?xml version=\"1.0\"?><Envelope><Body><IdentifyResult>"
                                         "<name>Школа</name><timemark>01.12.2026 09:00:00"
                                         "</timemark><queue_empty>1</queue_empty>"
                                         "</IdentifyResult></Body></Envelope>"}));
  rk.OnCall("POST", "/api/myschool/update", record("update", HttpReply{200, {}, "{}"}));
  rk.OnCall("POST", "/api/rks/commit", record("commit", HttpReply{200, {}, "{}"}));
  db.Exec("insert into FX_MS_TYPED (SEQ, CNT, TITLE) values (1, 5, 'Урок')");
  db.Exec("insert into FX_MS_ROWS values ('DC_MS_EVENTS', 1, 10, 'Событие')");
  db.Exec(
      "insert into INFO values ('MS_LAST_LARGE_EXPORT', cast(current_timestamp as varchar(30)))");
  db.Exec("delete from DC_TASKS where TASK_REF = 'velistra.rks:update'");
  AddTaskRow(db.Connection(), "velistra.rks:update",
             "uri=http://localhost:" + std::to_string(rk.Port()));
  const int64_t id = AddTaskRow(db.Connection(), "velistra.dnevnik2018:myschool");
  db.Exec(
      "update DC_TASKS set LAST_EXPORT = current_timestamp, LAST_TIMEMARK = "
      "'2026-11-01 00:00:00' where ID = " +
      std::to_string(id));

  testkit::TempDir install;
  fs::copy_file(MORVANTA_PATH, install.File("morvanta"));
  for (const char* app : {"app.admin", "velistra.dnevnik2018"}) {
    fs::create_directories(install.File(std::string("htdocs/webservice/") + app));
    fs::copy(std::string(MORVANTA_DEMO_HTDOCS) + "/webservice/" + app,
             install.File(std::string("htdocs/webservice/") + app), fs::copy_options::recursive);
  }
  fs::create_directories(install.File("certificates"));
  testkit::CopyRsaKeyPair(install.File("certificates/4.private"),
                          install.File("certificates/4.public"));
  const int port = testkit::FreeTcpPort();
  install.Write("settings.ini", "[System]\nPort=" + std::to_string(port) +
                                    "\nSSLPort=0\nAuthName=admin\nAuthPassword=Admin-Secret-9"
                                    "\n[Databases]\nHost=" +
                                    testkit::FirebirdFixture::Host() +
                                    "\nPort=" + std::to_string(testkit::FirebirdFixture::Port()) +
                                    "\nDatabase=" + db.Database().DatabasePath() +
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
  testkit::RunProgram(install.File("morvanta"), {"stop"});
  testkit::WaitUntil([&] { return !install.Exists("process.id"); });
  EXPECT_NE(status.find("\"state\": \"3\""), std::string::npos) << status;

  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(calls, (std::vector<std::string>{"identify?for=myschool", "update?seq=0",
                                               "update?seq=1", "commit?for=myschool"}));
  }
  const std::string mark = db.Value(
      "select cast(LAST_TIMEMARK as varchar(30)) from DC_TASKS where ID = " + std::to_string(id));
  EXPECT_GT(mark, std::string("2026-11-02"));
  EXPECT_EQ(db.Value("select count(*) from CALL_LOG where PROC_NAME = 'DC_MS_UPDATE_TM'"), "1");
  EXPECT_TRUE(install.Exists("htdata-sent/velistra.dnevnik2018/myschool/LESSONS-1.json"));
}

}  // namespace
}  // namespace morvanta
