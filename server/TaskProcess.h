// One run of one scheduled task on a thread of its own: the task's service
// is found from its reference "app:service" and either its input queue is
// worked through (methods "get+handle", "post+handle", "handle") or the
// service runs once ("get", "post", "send") and its time marks go back to
// DC_TASKS.
//
// The scheduler (or RunTask) creates the thread, fills the public fields,
// starts it, and after it finished reads Failed and ResultText and frees it.
// Lock order: TaskListLock before the thread's own lock, never after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Threads.h"
#include "server/ApplicationRegistry.h"
#include "server/RequestContext.h"

namespace morvanta {

class TContentProvider;
class TContentProviderClass;
class TWebServiceEntry;
class TZConnection;

// One direct run of an offline task's service (methods "get", "post",
// "send"): its handler, or the script runner with the delivery of the
// script's result, inside a transaction on Connection; the times go back to
// DC_TASKS, the time mark only when no stop was asked for. The task process
// runs every direct run through it, and so do the tests' handler runner.
class TDirectTaskRun {
 public:
  virtual ~TDirectTaskRun() = default;

  // Never raises: a failure sets Failed and ResultText and is journalled; a
  // silent abort (EAbort) ends the run quietly.
  void Run();

  TZConnection* Connection = nullptr;  // not owned
  int64_t TaskID = 0;
  std::string AppName;
  std::string ServiceName;
  std::string TaskName;           // "[app.service]"
  std::string OutputFormat;       // of the service: how a script's result is delivered
  TStringList* Params = nullptr;  // not owned
  bool RunOnce = false;
  // In: the task's; out: what the run leaves.
  TDateTime LastExport = 0;
  TDateTime LastTimemark = 0;
  bool Failed = false;
  std::string ResultText;

 protected:
  // The class of the service's handler; null: the script runner.
  virtual const TContentProviderClass* ProviderClass();
  // Takes the new handler over where a stop reaches it and returns it.
  virtual TContentProvider& Adopt(std::unique_ptr<TContentProvider> provider) = 0;
  // Frees the handler.
  virtual void Release() = 0;
  // Whether someone else changed the task's time mark during the run.
  virtual bool MarkChangedByOthers() { return false; }
  // The run's times go into the task in memory.
  virtual void CopyTimesToTask() {}
};

class TTaskProcess : public TThread {
 public:
  // Not started; the connection (outside the pool) is made but not
  // connected. Raises when no database is configured.
  TTaskProcess();
  // Asks the handler to stop, waits for the thread, rolls back what the
  // connection left open.
  ~TTaskProcess() override;

  // Marks the task as stopping, tells the running handler and asks the
  // thread to end; a queue drain stops before its next request.
  void RequestStop();

  int64_t TaskID = 0;
  std::string TaskName;
  std::string FmtFileName;
  std::string TaskRef;
  TDateTime LastExport = 0;
  TDateTime LastTimemark = 0;
  std::unique_ptr<TZConnection> Connection;
  // Written by the thread; read once Finished().
  bool Failed = false;
  std::string ResultText;
  std::string AppName;
  std::string ServiceName;
  std::string OutputFormat;
  TWebServiceEntryType EntryType = setOnline;
  std::string Method;
  bool RunOnce = false;
  TStringList Params;

 protected:
  void Execute() override;

 private:
  void ResolveTaskService();
  void DrainInputQueue();
  // False when the request vanished before it ran (its queue was cleared).
  bool ProcessQueuedRequest(const std::string& folder, const std::string& name);
  void RunTaskDirect();
  class DirectRun;
  // Creates the handler of the service under lock_; null class: the script
  // handler. Returns the entry of the service (null for a registered class).
  const TWebServiceEntry* CreateProvider(const TContentProviderClass* cls, bool useStream);
  void FreeProvider();
  // The thread's times go into the task, when it still exists; a time mark
  // someone else changed during the run stays theirs.
  void CopyTimesToTask();
  bool MarkChangedByOthers();

  TCriticalSection lock_;
  std::unique_ptr<TContentProvider> provider_;  // guarded by lock_
  // The time mark the task held when this thread last wrote it (guarded by
  // TaskListLock).
  TDateTime publishedMark_ = 0;
};

// The handler class of services that have no class of their own (the
// script runner installs it at start). Without one such a service's run
// fails.
void SetScriptProviderClass(const TContentProviderClass* providerClass);
const TContentProviderClass* ScriptProviderClass();

// What stops every running script at shut-down (the script runner installs
// it at start, beside its class); null: nothing to stop.
using TStopScriptsHook = void (*)();
void SetStopScriptsHook(TStopScriptsHook hook);
// Calls the installed hook, if any.
void StopRunningScripts();

}  // namespace morvanta
