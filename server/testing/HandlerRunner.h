// Runs a handler the way the server runs it, on a thread of its own, and
// stops it at a chosen moment.
//
// As a task (the task process's own direct run: transaction, handler
// fields, time marks, DC_TASKS write-back):
//   testing::TestInstallation inst;  // the service's app.xml in inst.dir's htdocs
//   inst.dir.Write("htdocs/webservice/app.x/app.xml", "...<service name=\"export\" "
//                  "type=\"offline\" method=\"get\" outputformat=\"xml\"/>...");
//   inst.Load();
//   testkit::FirebirdFixture db(SchoolOptions());
//   UseFixtureDatabase(db);
//   testing::HandlerRunner runner;
//   testing::TaskRun run{.taskRef = "app.x:export",
//                        .cls = &ContentProviderClass<TExportHandler>(),
//                        .params = {"uri=" + peer.BaseUrl()},
//                        .taskId = AddTaskRow(*db.Connect(), "app.x:export")};
//   runner.StopAtJournal("пакет отправлен");  // and/or StopAtSleep(clock, 3),
//   peer.OnCall("POST", "/api", runner.StopOnCall(reply));  // a peer route
//   testing::TaskResult r = runner.RunTask(run);  // r.failed, r.lastTimemark, r.stopped, ...
// As a request (a pooled connection, the caller's user, rights and zone):
//   testing::RequestResult reply = runner.RunRequest(
//       {.cls = &ContentProviderClass<THandler>(), .params = {"id=5"}, .userId = "1"});
//
// A stop sets the handler's StopPending from another thread. A handler that
// has not ended 2 s (real time) after its stop fails the test with the last
// journal line and ends the test program (onOverrun replaces the ending).
// Triggers stay armed for every run of the runner; only one runner at a time
// (it owns the journal observer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/IpFilters.h"
#include "platform/rtl/DateUtils.h"
#include "server/AccessList.h"
#include "testkit/FakeClock.h"
#include "testkit/HttpPeer.h"

namespace morvanta {

class TContentProviderClass;
class TWebServiceEntry;
class TZConnection;

namespace testing {

struct TaskRun {
  std::string taskRef{};  // "app:service"; the application must be in the registry
  // Null: the class registered under the service's path, else the script runner.
  const TContentProviderClass* cls = nullptr;
  std::vector<std::string> params{};  // the task's parameters, "name=value"
  int64_t taskId = 0;                 // the DC_TASKS row written back (0: none)
  TDateTime lastExport = 0;
  TDateTime lastTimemark = 0;
  bool runOnce = false;
  // Null: a new connection from the server's settings, as the task process makes.
  TZConnection* connection = nullptr;
};

struct TaskResult {
  bool failed = false;
  std::string resultText;
  TDateTime lastExport = 0;
  TDateTime lastTimemark = 0;
  bool stopped = false;  // a stop was asked for during the run
  // The task's status and progress as the handler last reported them
  // (SetTaskProgress); the task is in the task list during the run.
  std::string statusText;
  int progress = -1;
};

struct RequestRun {
  const TContentProviderClass* cls = nullptr;
  std::vector<std::string> params{};
  std::string body{};
  std::string formParams{};
  std::string userId{};
  int32_t userLevel = 0;
  TAccessList accessList{};
  TIpZoneType zone = ztWhite;
  std::string clientAddress = "127.0.0.1";  // the journal's text
  std::string peerAddress = "127.0.0.1";    // the connection's own
  const TWebServiceEntry* entry = nullptr;
  bool soap = false;  // the reply document as SOAP XML rather than JSON
};

struct RequestResult {
  std::string error;       // the message of what Execute raised; empty when it returned
  std::string errorClass;  // its class name
  std::string contentType;
  std::string body;  // ContentData, else the reply document as JSON or XML
  std::string redirect;
  bool stopped = false;
};

class HandlerRunner {
 public:
  HandlerRunner();
  ~HandlerRunner();
  HandlerRunner(const HandlerRunner&) = delete;
  HandlerRunner& operator=(const HandlerRunner&) = delete;

  // Stops the run when a journal line containing text is written.
  void StopAtJournal(std::string text);
  // Stops the run at the clock's n-th sleep during the run (the clock's one
  // sleep observer becomes the runner's).
  void StopAtSleep(testkit::FakeClock& clock, int n);
  // A peer route (HttpPeer::OnCall) that stops the run, then answers reply.
  std::function<testkit::HttpReply(const testkit::HttpRequest&)> StopOnCall(
      testkit::HttpReply reply);
  // Stops the run now (from any thread; nothing when none runs).
  void Stop();

  TaskResult RunTask(const TaskRun& run);
  RequestResult RunRequest(const RequestRun& run);

  // The last main-journal line written while this runner exists.
  std::string LastJournalLine() const;

  // Called, instead of ending the program, when a handler overran its stop;
  // the runner then waits for it again.
  std::function<void()> onOverrun;

  struct State;

 private:
  void RunOnThread(const std::function<void()>& body);
  std::shared_ptr<State> state_;
};

}  // namespace testing
}  // namespace morvanta
