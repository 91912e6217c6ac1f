/*
 * Runs a handler on a thread of its own while the calling thread supervises it, and lets triggers
 * ask it to stop midway. RunTask and RunRequest each build the handler's surroundings inside a
 * body given to RunOnThread, which waits for the end, enforces the grace period after a stop and
 * passes on exceptions. Triggers from the journal, a fake clock or a peer route reach the handler
 * through the shared State, which holds a pointer to it only between the two Adopt calls. The
 * mutex of State guards that pointer and the flags of the run.
 */
#include "server/testing/HandlerRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Threads.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentProviderUnit.h"
#include "server/DataTasks.h"
#include "server/TaskProcess.h"
#include "server/qvDataConnections.h"

namespace morvanta::testing {

using SteadyClock = std::chrono::steady_clock;

// What the triggers, the journal observer and the running handler share;
// callbacks hold it, so it outlives a call that is still under way.
struct HandlerRunner::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;                      // guarded by mutex
  bool done = false;                         // guarded by mutex
  bool stopped = false;                      // guarded by mutex
  SteadyClock::time_point stoppedAt{};       // guarded by mutex
  TContentProvider* provider = nullptr;      // guarded by mutex
  std::vector<std::string> journalTriggers;  // guarded by mutex
  std::string lastLine;                      // guarded by mutex
  int sleeps = 0;                            // of the clock during the run; guarded by mutex

  void Stop() {
    std::lock_guard<std::mutex> guard(mutex);
    // Triggers stay armed between runs, so one that fires while nothing runs must leave no stop
    // behind for the next run.
    if (!running) return;
    // The first stop fixes the deadline: stops at 10.0 s and 11.5 s still leave the handler until
    // 12.0 s, not 13.5 s.
    if (!stopped) {
      stopped = true;
      stoppedAt = SteadyClock::now();
    }
    // The provider is null when the stop comes before the handler is created; Adopt then delivers
    // it.
    if (provider != nullptr) provider->StopPending = true;
    changed.notify_all();
  }

  // Called with null before the handler is destroyed. As Stop uses the pointer under the same
  // mutex, it can't write to a handler that is already gone.
  void Adopt(TContentProvider* p) {
    std::lock_guard<std::mutex> guard(mutex);
    provider = p;
    if (p != nullptr && stopped) p->StopPending = true;
  }

  void Journal(std::string_view line) {
    bool hit = false;
    {
      std::lock_guard<std::mutex> guard(mutex);
      lastLine = line;
      if (running)
        for (const std::string& text : journalTriggers)
          hit = hit || line.find(text) != std::string_view::npos;
    }
    // Called after the guard's scope has ended, because Stop locks the same non-recursive mutex.
    if (hit) Stop();
  }
};

namespace {

// Counted from the first stop of a run, in real time even when the test uses a fake clock.
constexpr auto kStopGrace = std::chrono::seconds(2);

// The runner's direct run: its handler is where the triggers reach it.
class RunnerTaskRun final : public TDirectTaskRun {
 public:
  RunnerTaskRun(HandlerRunner::State& state, const TContentProviderClass* cls)
      : state_(state), cls_(cls) {}
  // Covers a run left by an exception, so that State keeps no pointer to the dead handler. The
  // call is qualified because a destructor does not dispatch to further overrides.
  ~RunnerTaskRun() override { RunnerTaskRun::Release(); }

 protected:
  const TContentProviderClass* ProviderClass() override {
    return cls_ != nullptr ? cls_ : TDirectTaskRun::ProviderClass();
  }
  TContentProvider& Adopt(std::unique_ptr<TContentProvider> provider) override {
    provider_ = std::move(provider);
    state_.Adopt(provider_.get());
    return *provider_;
  }
  void Release() override {
    // The order matters: State must forget the handler before it is deleted.
    state_.Adopt(nullptr);
    provider_.reset();
  }

 private:
  HandlerRunner::State& state_;
  const TContentProviderClass* cls_;
  std::unique_ptr<TContentProvider> provider_;
};

// The task in the task list while it runs, so the handler's progress reports land.
class ListedTask {
 public:
  ListedTask(int64_t id, const std::string& taskRef) {
    TLockGuard guard(TaskListLock());
    // An entry that is already listed is used as it stands; task_ stays null, so the destructor
    // leaves that entry in the list.
    if (TaskList().FindByID(id) != nullptr) return;
    TMorvantaTask& task = TaskList().Add();
    task.ID = id;
    task.TaskRef = taskRef;
    task.Name = taskRef;
    task_ = &task;
  }
  ~ListedTask() {
    TLockGuard guard(TaskListLock());
    if (task_ != nullptr) TaskList().Remove(task_);
  }
  void Read(TaskResult& result) const {
    TLockGuard guard(TaskListLock());
    const TMorvantaTask* task = TaskList().FindByID(id_);
    if (task == nullptr) return;
    result.statusText = task->StatusText;
    // The list's NoProgress becomes -1, the value TaskResult also starts with.
    result.progress = task->Progress == NoProgress ? -1 : task->Progress;
  }
  int64_t id_ = 0;

 private:
  TMorvantaTask* task_ = nullptr;
};

TStringList ParamList(const std::vector<std::string>& lines) {
  TStringList list;
  for (const std::string& line : lines) list.Add(line);
  return list;
}

}  // namespace

HandlerRunner::HandlerRunner() : state_(std::make_shared<State>()) {
  // The observers hold weak references, so a callback left installed after the runner is gone
  // finds nothing and returns instead of keeping State alive.
  std::weak_ptr<State> weak = state_;
  TEST_SetLogObserver([weak](std::string_view line) {
    if (auto state = weak.lock()) state->Journal(line);
  });
}

HandlerRunner::~HandlerRunner() {
  TEST_SetLogObserver(nullptr);
}

void HandlerRunner::StopAtJournal(std::string text) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->journalTriggers.push_back(std::move(text));
}

void HandlerRunner::StopAtSleep(testkit::FakeClock& clock, int n) {
  std::weak_ptr<State> weak = state_;
  clock.SetSleepObserver([weak, n](int, int64_t) {
    auto state = weak.lock();
    if (!state) return;
    bool hit = false;
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      // Sleeps outside a run aren't counted, and the count restarts with each run. With n = 3 the
      // first two sleeps pass and the third stops the handler; equality makes the trigger fire
      // once per run.
      hit = state->running && ++state->sleeps == n;
    }
    if (hit) state->Stop();
  });
}

std::function<testkit::HttpReply(const testkit::HttpRequest&)> HandlerRunner::StopOnCall(
    testkit::HttpReply reply) {
  std::weak_ptr<State> weak = state_;
  return [weak, reply](const testkit::HttpRequest&) {
    // The stop is set before the reply is returned, so StopPending is already true when the
    // handler receives the answer.
    if (auto state = weak.lock()) state->Stop();
    return reply;
  };
}

void HandlerRunner::Stop() {
  state_->Stop();
}

std::string HandlerRunner::LastJournalLine() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->lastLine;
}

// Runs body on a new thread and returns once it has ended, rethrowing here what it threw. The
// flags are reset before the thread starts; stopped is kept afterwards, for the callers to copy
// into their results.
void HandlerRunner::RunOnThread(const std::function<void()>& body) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    s.running = true;
    s.done = false;
    s.stopped = false;
    s.sleeps = 0;
  }
  std::exception_ptr failure;
  const unsigned long thread = StartThread([&] {
    try {
      body();
    } catch (...) {
      // An exception can't cross threads by itself; it is kept here and read after the join, so it
      // needs no lock.
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(s.mutex);
    s.done = true;
    s.changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.done) {
      if (!s.stopped) {
        // Without a stop there is no time limit: the wait ends when the body finishes or a stop
        // arrives, and the loop then applies the deadline.
        s.changed.wait(lock, [&] { return s.done || s.stopped; });
        continue;
      }
      if (s.changed.wait_until(lock, s.stoppedAt + kStopGrace, [&] { return s.done; })) break;
      const std::string line = s.lastLine;
      // Released while reporting and calling onOverrun, since both the journal observer and a
      // callback that uses the runner need this mutex.
      lock.unlock();
      ADD_FAILURE() << "The handler has not ended 2 s after its stop; the last journal line: "
                    << line;
      if (!onOverrun) {
        std::fprintf(stderr, "The handler ignores its stop; ending the test program.\n");
        std::fflush(nullptr);
        // Ends the process without unwinding or running destructors, because the handler's thread
        // still uses this function's locals by reference.
        std::_Exit(1);
      }
      onOverrun();
      lock.lock();
      // After onOverrun the wait has no deadline, so the callback must make sure that the handler
      // can end.
      s.changed.wait(lock, [&] { return s.done; });
    }
    s.running = false;
  }
  JoinThread(thread);
  if (failure) std::rethrow_exception(failure);
}

TaskResult HandlerRunner::RunTask(const TaskRun& run) {
  TaskResult result;
  RunOnThread([&] {
    std::unique_ptr<TZConnection> own;
    TZConnection* connection = run.connection;
    if (connection == nullptr) {
      // Declared ahead of direct, so a connection made here is destroyed after the run that uses
      // it.
      own = CreateDatabaseConnection();
      connection = own.get();
    }
    // "app.x:export" gives application "app.x", service "export" and task name "[app.x.export]".
    // Without a colon the whole text is the application and the service is empty.
    const size_t colon = run.taskRef.find(':');
    TStringList params = ParamList(run.params);
    ListedTask listed(run.taskId, run.taskRef);
    listed.id_ = run.taskId;
    RunnerTaskRun direct(*state_, run.cls);
    direct.Connection = connection;
    direct.TaskID = run.taskId;
    direct.AppName = run.taskRef.substr(0, colon);
    direct.ServiceName = colon == std::string::npos ? "" : run.taskRef.substr(colon + 1);
    direct.TaskName = "[" + direct.AppName + "." + direct.ServiceName + "]";
    if (const TWebServiceApplication* app = FindApplication(direct.AppName))
      if (const TWebServiceEntry* entry = app->FindService(direct.ServiceName))
        direct.OutputFormat = entry->OutputFormat;
    direct.Params = &params;
    direct.RunOnce = run.runOnce;
    direct.LastExport = run.lastExport;
    direct.LastTimemark = run.lastTimemark;
    direct.Run();
    // As the task process ends its run.
    if (connection->Connected() && connection->InTransaction()) connection->Commit();
    result.failed = direct.Failed;
    result.resultText = direct.ResultText;
    result.lastExport = direct.LastExport;
    result.lastTimemark = direct.LastTimemark;
    // Must come before the body ends, when the destructor of listed takes the entry out of the
    // list.
    listed.Read(result);
  });
  std::lock_guard<std::mutex> guard(state_->mutex);
  result.stopped = state_->stopped;
  return result;
}

RequestResult HandlerRunner::RunRequest(const RequestRun& run) {
  RequestResult result;
  RunOnThread([&] {
    TStringList params = ParamList(run.params);
    TStringStream body(run.body);
    TEST_ResetDatabasePool();
    std::unique_ptr<TContentProvider> handler = run.cls->Create(nullptr, true);
    state_->Adopt(handler.get());
    // Declared after handler and so destroyed before it: State drops its pointer first, also on
    // the early returns below.
    struct Unadopt {
      State& s;
      ~Unadopt() { s.Adopt(nullptr); }
    } unadopt{*state_};
    handler->Entry = run.entry;
    TRequestContext& context = handler->Context;
    context.AccessList = &run.accessList;
    context.UserID = run.userId;
    context.UserLevel = run.userLevel;
    context.ClientAddress = run.clientAddress;
    context.PeerAddress = run.peerAddress;
    context.Zone = run.zone;
    handler->Params = &params;
    handler->PostData = &body;
    handler->FormParams = run.formParams;
    // Unlike RunTask, a failure becomes part of the result and the remaining reply fields stay
    // empty. Exceptions of other types still reach the caller through RunOnThread.
    try {
      handler->Execute();
    } catch (const Exception& e) {
      result.error = e.Message();
      result.errorClass = e.ClassName();
      return;
    } catch (const std::exception& e) {
      result.error = e.what();
      result.errorClass = "std::exception";
      return;
    }
    result.redirect = handler->RedirectURL;
    result.contentType = handler->ContentType;
    // A content type selects the raw content, and the body stays empty if there is none; the
    // document is encoded only when no type is set.
    if (!handler->ContentType.empty()) {
      if (std::unique_ptr<TMemoryStream> data = handler->TakeContentData())
        result.body.assign(data->Memory(), size_t(data->Size()));
    } else if (handler->Document) {
      result.body = run.soap ? handler->Document->GetXml() : EncodeJson(handler->Document->Root());
    }
  });
  std::lock_guard<std::mutex> guard(state_->mutex);
  result.stopped = state_->stopped;
  return result;
}

}  // namespace morvanta::testing
