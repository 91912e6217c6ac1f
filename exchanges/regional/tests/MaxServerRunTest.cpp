// The MAX exchange run by the built server: a task row of the old Sferum
// reference is renamed by the server's task-table reads, started by the
// administration command "execute" and run to its end against a fake relay.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "exchanges/regional/tests/ChatTestKit.h"
#include "exchanges/regional/tests/FakeMaxRelay.h"
#include "platform/http/HttpClient.h"
#include "platform/rtl/TextUtils.h"
#include "testkit/BuildCache.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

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

TEST(MaxServerRun, AnOldSferumTaskRunsAsTheMaxExchange) {
  chattest::ChatDatabase db;
  chattest::FakeMaxRelay relay;
  SetGen(db.Connection(), 4);
  relay.Title("601", "5А · Школа");
  relay.Members("601", {{"1001", false}, {"3003", false}});
  db.Row("DC_MAX_CHATS", {{"CHAT_TYPE", "grade"},
                          {"CHAT_ID", "601,https://max.ru/join/601"},
                          {"CLASS_ID", "10"},
                          {"CLASS_CAPTION", "5А"},
                          {"CHAT_TITLE", "5А · Школа"}});
  db.Row("DC_MAX_CHATS", {{"MEMBER_ID", "1001"}, {"MEMBER_TYPE_ID", "14"}, {"IS_ADMIN", "1"}});
  db.Row("DC_MAX_CHATS", {{"MEMBER_ID", "2002"}, {"MEMBER_TYPE_ID", "10"}, {"IS_ADMIN", "0"}});
  db.Row("DC_MAX_CHATS", {{"CHAT_TYPE", "end"}});
  // Ran a moment ago: only the command starts it.
  const int64_t id = AddTaskRow(db.Connection(), "velistra.dnevnik2018:sferum");
  db.Exec("update DC_TASKS set LAST_EXPORT = current_timestamp where ID = " + std::to_string(id));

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
  install.Write("settings.ini",
                "[System]\nPort=" + std::to_string(port) +
                    "\nSSLPort=0\nAuthName=admin\nAuthPassword=Admin-Secret-9\nMaxApiBase=" +
                    relay.peer.BaseUrl() +
                    "\n[Databases]\nHost=" + testkit::FirebirdFixture::Host() +
                    "\nPort=" + std::to_string(testkit::FirebirdFixture::Port()) + "\nDatabase=" +
                    db.Database().DatabasePath() + "\nUser=" + testkit::FirebirdFixture::User() +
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
  testkit::RunProgram(install.File("morvanta"), {"stop"});
  testkit::WaitUntil([&] { return !install.Exists("process.id"); });
  EXPECT_NE(status.find("\"state\": \"3\""), std::string::npos) << status;

  EXPECT_EQ(db.Value("select TASK_REF from DC_TASKS where ID = " + std::to_string(id)),
            "velistra.dnevnik2018:max");
  EXPECT_NE(db.Value("select LAST_TIMEMARK from DC_TASKS where ID = " + std::to_string(id)),
            "<null>");
  EXPECT_EQ(relay.Forms("getChatMembers").size(), 1u);
  EXPECT_EQ(
      relay.MemberCalls("addChatUsers"),
      (std::vector<std::string>{
          "601:[{\"sferum_id\":1001,\"chat_role\":\"teacher\",\"member_role\":\"admin\"}]",
          "601:[{\"sferum_id\":2002,\"chat_role\":\"student\",\"member_role\":\"member\"}]"}));
  EXPECT_EQ(relay.MemberCalls("removeChatUsers"),
            (std::vector<std::string>{"601:[{\"sferum_id\":1001,\"reason\":\"other\"}]",
                                      "601:[{\"sferum_id\":3003,\"reason\":\"other\"}]"}));
}

}  // namespace
}  // namespace morvanta
