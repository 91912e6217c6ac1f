// The built program in an installation folder of its own, for tests that
// talk to it as its clients do: the demo's administration application, a
// key pair, settings for a fixture's database and a free port; started,
// signed in as the web administrator, and stopped by the test.
//   testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
//   server.dir.Write("htdocs/webservice/kit/app.xml", "...");
//   server.Start(db);
//   std::string status = server.ExecuteTask(id);
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/http/HttpClient.h"
#include "server/testing/HttpAsk.h"
#include "testkit/BuildCache.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"

namespace morvanta::testing {

class BuiltServer {
 public:
  BuiltServer(const std::string& programPath, const std::string& demoHtdocs) {
    namespace fs = std::filesystem;
    fs::copy_file(programPath, dir.File("morvanta"));
    fs::create_directories(dir.File("htdocs/webservice"));
    fs::copy(demoHtdocs + "/webservice/app.admin", dir.File("htdocs/webservice/app.admin"));
    fs::create_directories(dir.File("certificates"));
    testkit::CopyRsaKeyPair(dir.File("certificates/4.private"), dir.File("certificates/4.public"));
  }
  ~BuiltServer() { Stop(); }
  BuiltServer(const BuiltServer&) = delete;
  BuiltServer& operator=(const BuiltServer&) = delete;

  // Writes settings.ini for the database (and systemLines, more lines of its
  // [System]), starts the program and waits until the administrator can sign
  // in. False when it does not start.
  bool Start(const testkit::FirebirdFixture& db, const std::string& systemLines = "") {
    port_ = testkit::FreeTcpPort();
    dir.Write("settings.ini",
              "[System]\nPort=" + std::to_string(port_) +
                  "\nSSLPort=0\nAuthName=admin\nAuthPassword=Admin-Secret-9\n" + systemLines +
                  "[Databases]\nHost=" + testkit::FirebirdFixture::Host() +
                  "\nPort=" + std::to_string(testkit::FirebirdFixture::Port()) +
                  "\nDatabase=" + db.DatabasePath() + "\nUser=" + testkit::FirebirdFixture::User() +
                  "\nPassword=" + testkit::FirebirdFixture::Password() + "\n");
    if (testkit::RunProgram(dir.File("morvanta"), {"start"}).exitCode != 0) return false;
    started_ = true;
    return testkit::WaitUntil(
        [&] {
          try {
            const THttpResponse login =
                Ask("POST", "/login", R"({"name":"admin","password":"Admin-Secret-9"})",
                    "application/json");
            cookies_ = Cookies(login);
            return login.status == 200;
          } catch (const std::exception&) {
            return false;
          }
        },
        std::chrono::seconds(30));
  }

  void Stop() {
    if (!started_) return;
    started_ = false;
    testkit::RunProgram(dir.File("morvanta"), {"stop"});
    testkit::WaitUntil([&] { return !dir.Exists("process.id"); });
  }

  // "http://127.0.0.1:<port>", for requests without the session.
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A request to the server's path, with the session's cookies.
  THttpResponse Ask(const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& type = "") const {
    return testing::Ask(method, "http://127.0.0.1:" + std::to_string(port_) + path, cookies_, body,
                        type);
  }

  // Starts the task with the administration command "execute" (once the
  // server has read its task list) and waits until the status shows one of
  // the states; returns the status text.
  std::string ExecuteTask(int64_t id, const std::vector<std::string>& states = {"3", "4"}) const {
    const std::string admin = "/webservice/app.admin/execute?action=";
    THttpResponse started;
    testkit::WaitUntil([&] {
      started = Ask("POST", admin + "command", "id=" + std::to_string(id) + "&command=execute",
                    "application/x-www-form-urlencoded");
      return started.body.find("Задача не найдена") == std::string::npos;
    });
    if (started.status != 200) return started.body;
    std::string status;
    testkit::WaitUntil(
        [&] {
          status = Ask("GET", admin + "status").body;
          const std::string state = TaskState(status, id);
          for (const std::string& wanted : states)
            if (state == wanted) return true;
          return false;
        },
        std::chrono::seconds(30));
    return status;
  }

  testkit::TempDir dir;

 private:
  // The state of task id in a status reply; other tasks (the core's own
  // hidden ones) finish on their own schedule and must not end the wait.
  static std::string TaskState(const std::string& status, int64_t id) {
    const std::string key = "\"id\": \"" + std::to_string(id) + "\"";
    const size_t at = status.find(key);
    if (at == std::string::npos) return "";
    const size_t next = status.find("\"id\": \"", at + key.size());
    const std::string marker = "\"state\": \"";
    const size_t state = status.find(marker, at);
    if (state == std::string::npos || (next != std::string::npos && state > next)) return "";
    const size_t begin = state + marker.size();
    return status.substr(begin, status.find('"', begin) - begin);
  }

  int port_ = 0;
  bool started_ = false;
  std::string cookies_;
};

}  // namespace morvanta::testing
