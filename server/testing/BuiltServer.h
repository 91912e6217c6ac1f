// The built morvanta as a process: an installation folder of its own with
// the program, the key pair of the database's installation number and a
// settings.ini pointing at a test database, started on a free port and
// driven as the web administrator.
//   SetGen(*db.Connect(), 4);
//   testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS, db);
//   server.dir.Write("htdocs/webservice/kit/app.xml", ...);  // or CopyDemoApp
//   server.Start("MaxApiBase=" + peer.BaseUrl() + "\n");      // more [System] lines
//   const std::string status = server.ExecuteTask(id);        // "\"state\": \"3\"" when done
// The destructor stops the server.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http/HttpClient.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta::testing {

class BuiltServer {
 public:
  // demoHtdocs: the demo's htdocs, whose app.admin the administrator uses.
  BuiltServer(std::string program, std::string demoHtdocs, const testkit::FirebirdFixture& db,
              int installation = 4);
  ~BuiltServer();
  BuiltServer(const BuiltServer&) = delete;
  BuiltServer& operator=(const BuiltServer&) = delete;

  // Copies one application folder of the demo's htdocs into the installation.
  void CopyDemoApp(const std::string& app);
  // Starts the daemon and signs in as the web administrator once it answers.
  void Start(const std::string& systemLines = "");
  // Stops the daemon and waits until it is gone.
  void Stop();

  // A request to the server with the administrator's session.
  THttpResponse Ask(const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& contentType = "") const;
  // Runs a task that has not run in this server yet through the
  // administration command "execute" and waits until the task list shows
  // it done or failed; returns that list (JSON).
  std::string ExecuteTask(int64_t id) const;
  std::string Journal() const;

  testkit::TempDir dir;  // the installation

 private:
  std::string demoHtdocs_;
  const testkit::FirebirdFixture& db_;
  int port_ = 0;
  std::string cookies_;
  bool running_ = false;
};

}  // namespace morvanta::testing
