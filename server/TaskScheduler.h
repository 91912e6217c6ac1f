// The scheduler thread of the server: once a second it reaps finished task
// threads and starts a thread for every enabled task that is due; it keeps
// the task table in memory in step with DC_TASKS (every 60 s, at once after
// the administration API changed it, and when the clock went back), and
// every 5 s it watches free memory and disk and mails the administrator.
//
// The process list (one entry per task thread not yet reaped) is guarded by
// TaskListLock. The database pool lock is never taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Threads.h"

namespace morvanta {

class TXmlCustomWriter;

class TServerDispatcher : public TThread {
 public:
  // Not started; tasks may start. Stops of task threads asked for by
  // handlers reach the process list from now on.
  TServerDispatcher();
  // Refuses further task starts, ends the scheduler, then asks every task
  // thread to stop and waits for each (the thread's handler decides how soon
  // it returns); the threads stay in the process list until they ended.
  ~TServerDispatcher() override;

  // One cycle of the thread body without its sleep: the task-table read
  // when due, the resource check when due, and the pass. Never raises.
  // Tests call it directly on a scheduler that is not started.
  void Cycle();

  // The parts of a cycle, for tests.
  void ReadTaskTable();
  void CheckResources();
  void Pass();

 protected:
  void Execute() override;

 private:
  void Reap();
  void StartDueTasks(TDateTime now);

  TDateTime lastRead_ = 0;
  bool read_ = false;
  TDateTime lastResourceCheck_ = 0;
  int mailCounter_ = 0;
  int logCounter_ = 0;
};

// Set once the first successful task-table read of the run looked for the
// legacy Interfaces section.
extern std::atomic<bool> InterfacesMigrated;

// Starts the thread of the task app:service on demand. Requires: TaskListLock
// held. A run of that reference already going on is journalled and left
// alone; a missing application, service or task, IODisabled, a disabled
// task and a server shutting down raise Exception with the administrator's
// text.
void RunTask(const std::string& appName, const std::string& serviceName);

// Shut-down has begun: RunTask refuses until a scheduler is made again (the
// scheduler's destructor calls it first).
void BeginTaskShutdown();
// Whether shut-down has begun: task starts are refused.
bool TaskShutdownBegun();

// Asks the running thread of the task reference to stop; it runs again when
// next due.
void RequestStopByRef(const std::string& taskRef);

// The size of the file in bytes, -1 when it cannot be read.
int64_t GetFileSize(const std::string& fileName);

// The server's modules and every task with its state, under TaskListLock,
// into writer. The element "connection" is left open for the caller.
void WriteHeartBeatData(TXmlCustomWriter& writer);

// Tests: waits until every task thread in the process list has ended,
// without reaping it.
void TEST_WaitForTaskThreads();
// Tests: a step run by the task-table read between reading the rows and
// merging them (null: none). Not while the scheduler's thread runs.
void TEST_SetBeforeMerge(std::function<void()> hook);
// Tests: how many task threads are in the process list.
int TEST_ProcessCount();

}  // namespace morvanta
