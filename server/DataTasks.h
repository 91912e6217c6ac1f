// The scheduled tasks of the server in memory: one TMorvantaTask per row of
// DC_TASKS, in the global TaskList, and the module lines of the heartbeat.
//
// Every read or write of TaskList, of any task's fields, of InstalledModules
// and of the scheduler's process list happens with TaskListLock held
// (LockTasks/UnlockTasks, or a TLockGuard on TaskListLock()).
// Lock order: TaskListLock is taken before a task thread's own lock, never
// after it; the database pool lock is never taken while it is held; the
// journal lock may be taken under it (it is the innermost).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Threads.h"
#include "server/Crontab.h"

namespace morvanta {

// The ordinal is what the administration API and the heartbeat show.
enum class TTaskState : uint8_t {
  tsIdle = 0,
  tsDisabled = 1,
  tsProcessing = 2,
  tsDone = 3,
  tsError = 4,
  tsStopping = 5,
};

inline constexpr uint8_t NoProgress = 255;
// The hidden news task, which has no row in DC_TASKS.
inline constexpr int64_t NewsTaskID = -10000;

class TMorvantaTasks;

// One scheduled task. Guarded by TaskListLock while it is in TaskList.
class TMorvantaTask {
 public:
  // Progress NoProgress, LastCheck now, State tsIdle, not enabled.
  explicit TMorvantaTask(TMorvantaTasks* owner);
  TMorvantaTask(const TMorvantaTask&) = delete;
  TMorvantaTask& operator=(const TMorvantaTask&) = delete;

  bool Enabled() const { return enabled_; }
  // A change to False also sets State tsDisabled; enabling leaves State.
  void SetEnabled(bool value);

  const std::string& Timing() const { return timing_; }
  // Null when the timing text was refused: such a task is never due.
  const TCrontabItem* Schedule() const { return schedule_.get(); }
  // Stores the text and parses it. A refused text is journalled with the
  // task's name and leaves Schedule null; nothing is raised.
  void SetTiming(const std::string& text);

  // The scheduler starts a thread for the task at now.
  void StartScheduledRun(TDateTime now);
  // A run asked for on demand starts; LastCheck and StatusText stay.
  void StartRequestedRun();
  // A stop of the task's thread was asked for.
  void MarkStopping();
  // The task's thread ended: tsDone with "Обработка завершена" (and the
  // result text after ", ") and Progress 100, or, when it failed, tsError
  // with the error text and no progress; LastResult repeats the status.
  void FinishRun(bool failed, const std::string& resultText);

  int64_t ID = 0;
  std::string Name;
  std::string StatusText;
  std::string LastResult;
  TTaskState State = TTaskState::tsIdle;
  TMorvantaTasks* Owner;          // not owned
  uint8_t Progress = NoProgress;  // 0..100, or NoProgress
  TDateTime LastCheck = 0;        // the schedule looks for runs after this
  TDateTime LastExport = 0;       // the last action (LAST_EXPORT)
  TDateTime LastTimemark = 0;     // how far the exchange has got (LAST_TIMEMARK)
  std::string FmtFileName;        // kept for the administration API
  std::string TaskRef;            // "app:service"
  bool IsPrivate = false;         // hidden from the administration API's users
  TStringList Params;             // "name=value" interface parameters
  std::string Method;             // matches the legacy Interfaces section

 private:
  bool enabled_ = false;
  std::string timing_;
  std::unique_ptr<TCrontabItem> schedule_;
};

// An owning list of tasks in insertion order. One thread at a time (for
// TaskList: the holder of TaskListLock).
class TMorvantaTasks {
 public:
  TMorvantaTasks() = default;
  TMorvantaTasks(const TMorvantaTasks&) = delete;
  TMorvantaTasks& operator=(const TMorvantaTasks&) = delete;

  // A new task owned by the list, appended; the reference stays valid until
  // the task is deleted.
  TMorvantaTask& Add();
  // EListError "List index out of bounds (i)" for a bad index.
  void Delete(int index);
  // Frees the task; a task not in the list is left alone.
  void Remove(const TMorvantaTask* task);
  int Count() const { return static_cast<int>(tasks_.size()); }
  // EListError for a bad index.
  TMorvantaTask& GetTask(int index) const;
  // The first task with the id, or null.
  TMorvantaTask* FindByID(int64_t id) const;
  // The clock went back: every LastCheck later than now becomes now, so no
  // task waits out the time the clock lost before it is due again.
  void ClampLastChecks(TDateTime now);

 private:
  std::vector<std::unique_ptr<TMorvantaTask>> tasks_;
};

// The lock of the task table: re-entrant.
TCriticalSection& TaskListLock();
void LockTasks();
void UnlockTasks();

// Requires: TaskListLock held.
TMorvantaTasks& TaskList();
// Requires: TaskListLock held. Lines "key=name,version,size".
TStringList& InstalledModules();

// Set by the administration API after it wrote to DC_TASKS; cleared by the
// scheduler when it reads the table.
extern std::atomic<bool> TasksChanged;

// Takes TaskListLock. For the running task with the id: its LastExport
// becomes now, its StatusText status and, for a percent of 0 or more, its
// Progress the percent's low byte. Returns the moment written (the handler
// keeps it as its last action), or nothing for an unknown id, which changes
// nothing.
std::optional<TDateTime> SetTaskProgress(int64_t taskId, std::string_view status, int percent);

// Tests: empties TaskList and InstalledModules and clears TasksChanged.
void TEST_ResetTasks();

}  // namespace morvanta
