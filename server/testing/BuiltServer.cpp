/*
 * Runs the built program as a separate process in a folder of its own and talks to it over HTTP on
 * the loopback address. The constructor lays out the folder, Start writes the settings, launches
 * the program and signs in, and the cookies of that sign-in then go with each Ask. ExecuteTask
 * needs this session, so Start comes first. Stop ends the process and also runs from the
 * destructor.
 */
#include "server/testing/BuiltServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include "platform/rtl/TextUtils.h"
#include "testkit/BuildCache.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/Wait.h"

namespace morvanta::testing {

namespace fs = std::filesystem;

namespace {

// Written into the settings and sent at sign-in, so both uses must stay equal.
constexpr const char* kAdminPassword = "Admin-Secret-9";

// Session cookies of a reply, as one Cookie header value.
std::string Cookies(const THttpResponse& reply) {
  std::string cookies;
  for (const auto& [name, value] : reply.headers) {
    if (!SameTextAscii(name, "Set-Cookie")) continue;
    if (!cookies.empty()) cookies += "; ";
    // Keeps the name=value pair and drops the attributes: "sid=ab; Path=/" gives "sid=ab". Without
    // a semicolon, find returns npos and the whole value is taken.
    cookies += value.substr(0, value.find(';'));
  }
  return cookies;
}

bool Finished(const std::string& status) {
  return status.find("\"state\": \"3\"") != std::string::npos ||
         status.find("\"state\": \"4\"") != std::string::npos;
}

}  // namespace

BuiltServer::BuiltServer(std::string program, std::string demoHtdocs,
                         const testkit::FirebirdFixture& db, int installation)
    : demoHtdocs_(std::move(demoHtdocs)), db_(db) {
  fs::copy_file(program, dir.File("morvanta"));
  CopyDemoApp("app.admin");
  fs::create_directories(dir.File("certificates"));
  // The key files are named by the installation number: 4 gives certificates/4.private and
  // certificates/4.public.
  const std::string key = dir.File("certificates/" + std::to_string(installation));
  testkit::CopyRsaKeyPair(key + ".private", key + ".public");
}

BuiltServer::~BuiltServer() {
  Stop();
}

void BuiltServer::CopyDemoApp(const std::string& app) {
  const std::string target = dir.File("htdocs/webservice/" + app);
  // The parent folders must exist before the recursive copy; overwriting lets an application be
  // copied again over its earlier files.
  fs::create_directories(target);
  fs::copy(demoHtdocs_ + "/webservice/" + app, target,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A non-empty systemLines must end with a newline, because the [Databases] heading follows it
// directly.
void BuiltServer::Start(const std::string& systemLines) {
  port_ = testkit::FreeTcpPort();
  dir.Write("settings.ini",
            "[System]\nPort=" + std::to_string(port_) +
                "\nSSLPort=0\nAuthName=admin\nAuthPassword=" + kAdminPassword + "\n" + systemLines +
                "[Databases]\nHost=" + testkit::FirebirdFixture::Host() +
                "\nPort=" + std::to_string(testkit::FirebirdFixture::Port()) +
                "\nDatabase=" + db_.DatabasePath() + "\nUser=" + testkit::FirebirdFixture::User() +
                "\nPassword=" + testkit::FirebirdFixture::Password() + "\n");
  ASSERT_EQ(testkit::RunProgram(dir.File("morvanta"), {"start"}).exitCode, 0);
  // Set before the sign-in wait, so that a program which started but never let the administrator
  // in is still stopped.
  running_ = true;
  const bool signedIn = testkit::WaitUntil(
      [&] {
        // Until the port is open the request throws; that counts as "not yet" and the wait tries
        // again, for up to 30 s.
        try {
          const THttpResponse login =
              Ask("POST", "/login",
                  std::string(R"({"name":"admin","password":")") + kAdminPassword + "\"}",
                  "application/json");
          cookies_ = Cookies(login);
          return login.status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(signedIn) << Journal();
}

void BuiltServer::Stop() {
  if (!running_) return;
  // Cleared first, so a later call, such as the destructor's, returns at once.
  running_ = false;
  testkit::RunProgram(dir.File("morvanta"), {"stop"});
  testkit::WaitUntil([&] { return !dir.Exists("process.id"); });
}

THttpResponse BuiltServer::Ask(const std::string& method, const std::string& path,
                               const std::string& body, const std::string& contentType) const {
  THttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  request.body = body;
  request.readTimeoutMs = 10000;
  if (!cookies_.empty()) SetHeader(request.headers, "Cookie", cookies_);
  if (!contentType.empty()) SetHeader(request.headers, "Content-Type", contentType);
  return HttpSend(request);
}

std::string BuiltServer::ExecuteTask(int64_t id) const {
  const std::string admin = "/webservice/app.admin/execute?action=";
  // The task list is read from the database after the server answers.
  THttpResponse started;
  testkit::WaitUntil([&] {
    started = Ask("POST", admin + "command", "id=" + std::to_string(id) + "&command=execute",
                  "application/x-www-form-urlencoded");
    return started.body.find("Задача не найдена") == std::string::npos;
  });
  // A failed expectation does not return: the status is still polled, and the last text read is
  // returned even when the wait times out.
  EXPECT_EQ(started.status, 200) << started.body;
  std::string status;
  testkit::WaitUntil(
      [&] {
        status = Ask("GET", admin + "status").body;
        return Finished(status);
      },
      std::chrono::seconds(30));
  return status;
}

std::string BuiltServer::Journal() const {
  return dir.Exists("logs/0000.log") ? dir.Read("logs/0000.log") : std::string();
}

}  // namespace morvanta::testing
