/*
 * Runs the scheduler thread: about once a second it re-reads the task table when that is due,
 * checks memory and disk, collects finished runs and starts due tasks as TTaskProcess threads.
 * ReadTaskTable reads without the list lock and hands the result to Merge, which updates the
 * shared TaskList under TaskListLock. ProcessList, under the same lock, owns the runs; a started
 * one stays there until Reap or the destructor takes it out. RunTask and RequestStopByRef start
 * and stop runs on demand. Shut-down bars new requests, ends the scheduler thread, then stops the
 * runs.
 */
#include "server/TaskScheduler.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/NotificationMail.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/IniFiles.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentProviderUnit.h"
#include "server/DataTasks.h"
#include "server/ServerDispatcherUnit.h"
#include "server/ServerSettings.h"
#include "server/ServerVersion.h"
#include "server/TaskProcess.h"
#include "server/qvDataConnections.h"

namespace morvanta {

// Set once a migration has gone through without an exception; after a failed one it stays false,
// so the next table read tries again.
std::atomic<bool> InterfacesMigrated{false};

namespace {

// TDateTime counts in days, so a number of seconds is divided by 86400: here 60 seconds, below 5.
constexpr TDateTime kReadInterval = 60.0 / 86400.0;
constexpr TDateTime kResourceInterval = 5.0 / 86400.0;
// Counted in resource checks, which are at least 5 seconds apart: 720 * 5 s = 3600 s. A change of
// kResourceInterval shifts this and kLogEvery too.
constexpr int kMailEvery = 720;  // checks: one letter an hour while an alarm lasts
constexpr int kLogEvery = 12;    // checks: one journal line a minute
constexpr int64_t kMiB = 1048576;

// Set once shut-down begins; no task starts afterwards. Guarded by
// TaskListLock.
bool ShuttingDown = false;

// Tests: runs between the read and the merge (the scheduler's thread).
std::function<void()> beforeMerge;

struct TProcessEntry {
  int64_t id;
  std::unique_ptr<TTaskProcess> process;
};

// Guarded by TaskListLock.
std::vector<TProcessEntry>& ProcessList() {
  // Built at the first call, so it does not depend on the order in which globals are initialised.
  static std::vector<TProcessEntry> list;
  return list;
}

// In these formats "nn" stands for minutes, as "mm" is the month.
std::string FormatMark(TDateTime value) {
  return FormatDateTime("dd.mm.yyyy hh:nn:ss", value);
}

// Changes ASCII letters only; bytes of UTF-8 text outside that range pass through as they are.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A run that has finished but is not yet reaped still counts as running. The caller holds
// TaskListLock.
bool RunningWithRef(const std::string& ref) {
  for (const TProcessEntry& e : ProcessList())
    if (e.process->TaskRef == ref) return true;
  return false;
}

// Needed beside the check by reference: Merge may give a task a new TaskRef while its run goes on
// under the old one. The caller holds TaskListLock.
bool RunningWithId(int64_t id) {
  for (const TProcessEntry& e : ProcessList())
    if (e.id == id) return true;
  return false;
}

// This task has no row in the table, so it must be added to each result that is read; otherwise
// Merge would take it for a deleted task and remove it. The zero times matter at its first merge
// only, later ones keep those in memory.
void AddNewsTask(TMorvantaTasks& tasks) {
  TMorvantaTask& t = tasks.Add();
  t.ID = NewsTaskID;
  t.Name = "Новости";
  t.SetEnabled(true);
  t.LastExport = 0;
  t.LastTimemark = 0;
  t.SetTiming("КАЖДЫЙ ЧАС");
  t.TaskRef = "velistra.rks:*news";
  t.IsPrivate = true;
}

std::vector<std::string> SplitItems(std::string value) {
  if (!value.empty() && value.front() == '{') value.erase(0, 1);
  if (!value.empty() && value.back() == '}') value.pop_back();
  std::vector<std::string> items;
  const std::string separator = "\\u0001";
  size_t from = 0;
  for (size_t at; (at = value.find(separator, from)) != std::string::npos;
       from = at + separator.size())
    items.push_back(value.substr(from, at - from));
  items.push_back(value.substr(from));
  return items;
}

// Moves the legacy Interfaces section of settings.ini into the tasks'
// parameters. The section is erased only after the rows are committed.
void MigrateInterfaces(TMorvantaTasks& tasks, TZConnection& c) {
  TIniFile ini(GetSettingsFileName());
  // Without the section there is nothing to convert, and the caller marks the migration as done.
  if (!ini.SectionExists("Interfaces")) return;
  LogMessage("Выполняем конвертацию настроек в новый формат");
  TZQuery q;
  q.SetConnection(&c);
  for (const auto& [key, value] : ini.ReadSectionValues("Interfaces")) {
    TStringList lines;
    for (std::string item : SplitItems(value)) {
      const size_t colon = item.find(':');
      // Turns the first colon only, so that a value may hold colons itself: "path:a:b" becomes
      // "path=a:b".
      if (colon != std::string::npos) item[colon] = '=';
      lines.Add(item);
    }
    // These three describe the old entry itself and are not passed on as task parameters.
    for (const char* name : {"type", "name", "enabled"}) {
      int index = lines.IndexOfName(name);
      if (index >= 0) lines.Delete(index);
    }
    for (int i = 0; i < tasks.Count(); ++i) {
      TMorvantaTask& t = tasks.GetTask(i);
      // The section's key is matched with the task's method. Tasks that already have parameters
      // are skipped, so a repeated migration does not overwrite what is there.
      if (t.Method != key || t.Params.Count() != 0) continue;
      // Also set in the list just read, so the merge that follows brings the parameters into
      // memory without another read.
      t.Params = lines;
      LogMessage("Сохраняем изменения по задаче " + std::to_string(t.ID) + ", " + t.Name);
      q.SetSQL("update DC_TASKS set TASKPARAMS = :PARAMS, TASK_ENABLED = :ENABLED where ID = :ID");
      q.ParamByName("ID").SetAsInt64(t.ID);
      q.ParamByName("ENABLED").SetAsInteger(t.Enabled() ? 1 : 0);
      q.ParamByName("PARAMS").SetAsString(t.Params.Text());
      q.ExecSQL();
      q.Close();
    }
  }
  // An exception before this point leaves settings.ini untouched, and ReadTaskTable rolls the
  // updates back.
  if (c.InTransaction()) c.Commit();
  LogMessage("Удаляем старые настройки из конфигурационного файла");
  ini.EraseSection("Interfaces");
  ini.UpdateFile(0600);
  LogMessage("Конвертация формата успешно завершена");
}

std::string ProgramFile() {
  // readlink writes no terminating zero, so the string is built from the returned length. On
  // failure the result is empty, and GetFileSize then gives -1.
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// The lines of the auxiliary database's modules, added to modules.
void ReadModuleVersions(TZConnection& c, TStringList& modules) {
  const std::string& main = Settings().DatabaseName;
  // Applies only when the main database's name ends in BASE.FDB, in any case of letters; the size
  // test keeps the substr below in range.
  if (main.size() < 8 || Upper(main.substr(main.size() - 8)) != "BASE.FDB") return;
  try {
    // Replaces the last 8 characters when no path is configured: "/db/MAINBASE.FDB" gives
    // "/db/MAINBIN.FDB". The connection is reused, so the caller must have disconnected it from
    // the main database first.
    c.Database = Settings().FiasDatabase.empty() ? main.substr(0, main.size() - 8) + "BIN.FDB"
                                                 : Settings().FiasDatabase;
    c.Connect();
    if (!c.InTransaction()) c.StartTransaction();
    if (!c.Connected()) return;
    TZReadOnlyQuery q;
    q.SetConnection(&c);
    q.SetSQL(
        "select MODULE_ID, MODULE_CODE, VER_MAJOR, VER_MINOR, VER_RELEASE, VER_BUILD, "
        "OCTET_LENGTH(FILE_BODY) from MODULES order by 2");
    q.Open();
    for (; !q.Eof(); q.Next()) {
      modules.Add(q.Fields(0).AsString() + "=" + q.Fields(1).AsString() + "," +
                  q.Fields(2).AsString() + "." + q.Fields(3).AsString() + "." +
                  q.Fields(4).AsString() + "." + q.Fields(5).AsString() + "," +
                  std::to_string(q.Fields(6).AsInt64()));
    }
    q.Close();
    c.Commit();
  } catch (const std::exception& e) {
    // A failure costs only the remaining module lines; the task list already read is still merged.
    LogMessage("Ошибка при получении версий: " + DatabaseErrorText(e));
  }
  c.Disconnect();
}

// Appends to tasks row by row. An exception midway leaves a partial list, which the caller must
// not merge as complete.
void ReadRows(TZReadOnlyQuery& q, TMorvantaTasks& tasks) {
  for (; !q.Eof(); q.Next()) {
    TMorvantaTask& t = tasks.Add();
    t.ID = q.FieldByName("ID").AsInt64();
    t.Name = q.FieldByName("TASK_NAME").AsString();
    t.SetEnabled(q.FieldByName("TASK_ENABLED").AsInteger() != 0);
    TField& lastExport = q.FieldByName("LAST_EXPORT");
    // A null time becomes 0, the value used here for "no time yet".
    t.LastExport = lastExport.IsNull() ? 0 : lastExport.AsDateTime();
    TField& lastTimemark = q.FieldByName("LAST_TIMEMARK");
    t.LastTimemark = lastTimemark.IsNull() ? 0 : lastTimemark.AsDateTime();
    t.FmtFileName = q.FieldByName("FMT_FILENAME").AsString();
    t.SetTiming(q.FieldByName("TASK_TIMING").AsString());
    t.TaskRef = q.FieldByName("TASK_REF").AsString();
    // Completes a reference without a service: "crm" becomes "crm:default". RunTask compares the
    // whole "app:service" text, so the short form would not be found.
    if (t.TaskRef.find(':') == std::string::npos) t.TaskRef += ":default";
    t.IsPrivate = q.FieldByName("IS_PRIVATE").AsInteger() != 0;
    t.Params.SetText(q.FieldByName("TASKPARAMS").AsString());
    t.Method = q.FieldByName("TASK_METHOD").AsString();
  }
  q.Close();
}

// read null: the read failed, and no task changes (a task dropped now would
// come back as new and due at once). A change made through the
// administration API since the read began wins: the table is read again.
void Merge(TMorvantaTasks* complete, const TStringList& modules, TDateTime now) {
  // Held for the whole merge, so the scheduler's starts, RunTask and the heartbeat do not see a
  // half-updated list.
  TLockGuard guard(TaskListLock());
  // Done before the early return: module versions are replaced even when the task rows could not
  // be read.
  InstalledModules() = modules;
  if (complete == nullptr || TasksChanged.load()) return;
  TMorvantaTasks& read = *complete;
  TMorvantaTasks& list = TaskList();
  std::vector<TMorvantaTask*> stale;
  // Starts with all tasks in memory; those found in the table are struck off, and the rest are
  // removed at the end. The pointers are kept across list.Add(), so adding a task must not move
  // the existing ones.
  for (int i = 0; i < list.Count(); ++i) stale.push_back(&list.GetTask(i));
  for (int i = 0; i < read.Count(); ++i) {
    TMorvantaTask& n = read.GetTask(i);
    TMorvantaTask* t = list.FindByID(n.ID);
    if (t != nullptr) {
      std::erase(stale, t);
    } else {
      // The times are taken from the table only for a task new to memory. For a known one the
      // values in memory stand, since runs may have moved them on.
      t = &list.Add();
      t->ID = n.ID;
      t->LastExport = n.LastExport;
      t->LastTimemark = n.LastTimemark;
      // A last export in the future is cut to now, so the schedule is not reckoned from a moment
      // still to come.
      t->LastCheck = n.LastExport > now ? now : n.LastExport;
      LogMessage("Задача " + std::to_string(n.ID) + " => " + n.TaskRef + " @" +
                 FormatMark(t->LastTimemark));
    }
    t->Name = n.Name;
    t->FmtFileName = n.FmtFileName;
    t->TaskRef = n.TaskRef;
    t->SetTiming(n.Timing());
    t->SetEnabled(n.Enabled());
    t->IsPrivate = n.IsPrivate;
    t->Params = n.Params;
  }
  // A run of a removed task may still be going on: it lives in ProcessList, and Reap copes with
  // the missing task.
  for (TMorvantaTask* t : stale) list.Remove(t);
}

void SendAlarm(const std::string& message) {
  try {
    // Cuts off the five characters of "SMTP:", which CheckResources has tested for before the
    // call.
    SendNotificationLetter("Инцидент безопасности", message, Settings().AdminAddress.substr(5), "",
                           "", "настройках сервиса Morvanta");
  } catch (const std::exception& e) {
    // Logged and dropped, so a failed letter does not keep CheckResources from counting the check
    // and writing its journal line.
    LogMessage(e.what());
  }
}

int64_t FreeMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  int64_t kb = 0;
  std::string unit;
  // Reads name, number and unit at a time. Some later lines of /proc/meminfo have no unit and
  // would upset this rhythm, but MemAvailable stands near the top. The value is in kB.
  while (meminfo >> name >> kb >> unit)
    if (name == "MemAvailable:") return kb * 1024;
  // Not found counts as no free memory, so any limit above zero raises the alarm; a failed disk
  // query is treated differently, as unknown.
  return 0;
}

int64_t FreeDisk() {
  struct statvfs st {};
  std::string folder = WorkingPath();
  if (folder.empty()) folder = ".";
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  // f_bavail counts the blocks open to ordinary users, without the part reserved for root, in
  // units of f_frsize.
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

}  // namespace

// ---- TServerDispatcher

TServerDispatcher::TServerDispatcher() {
  {
    // Lifts the bar left by an earlier dispatcher in the same process; without this RunTask would
    // go on refusing.
    TLockGuard guard(TaskListLock());
    ShuttingDown = false;
  }
  SetRequestStopByRef(&RequestStopByRef);
}

// The order matters. With new requests barred and the scheduler thread ended, nobody reaps runs
// any more, so the plain pointers collected below stay valid while they are waited for without the
// lock.
TServerDispatcher::~TServerDispatcher() {
  BeginTaskShutdown();
  TerminateAndWait();
  std::vector<TTaskProcess*> processes;
  {
    TLockGuard guard(TaskListLock());
    // Every run is asked first, so the runs end side by side. They stay in
    // the list until they have ended: the servers still answer, and a run
    // asked for meanwhile must see them (RunTask refuses anyway).
    for (TProcessEntry& e : ProcessList()) {
      e.process->RequestStop();
      processes.push_back(e.process.get());
    }
  }
  // Waited for without the task list lock: a run ending takes it.
  for (TTaskProcess* p : processes) p->WaitFor();
  // Taken out under the lock but freed after it is released, as a run's destructor waits for its
  // thread and rolls back its connection.
  std::vector<TProcessEntry> ended;
  {
    TLockGuard guard(TaskListLock());
    ended.swap(ProcessList());
  }
  ended.clear();
  SetRequestStopByRef(nullptr);
}

void TServerDispatcher::Execute() {
  // The first cycle runs even when a stop came at once: it prepares the
  // database objects of the run.
  do {
    Cycle();
    // Short steps so that a stop is not kept waiting for a whole second.
    for (int i = 0; i < 10 && !Terminated(); ++i) SleepMs(100);
  } while (!Terminated());
}

void TServerDispatcher::Cycle() {
  // With the database off the whole cycle is skipped: no resource check, no reaping and no starts.
  if (DatabaseOff.load()) return;
  try {
    const TDateTime now = Now();
    // The clock was set back. Without this case the difference to lastRead_ would be negative and
    // the table would not be read again until the clock had caught up.
    const bool clockBack = read_ && lastRead_ > now;
    if (clockBack) {
      TLockGuard guard(TaskListLock());
      TaskList().ClampLastChecks(now);
    }
    if (!read_ || clockBack || now - lastRead_ > kReadInterval || TasksChanged.load()) {
      ReadTaskTable();
    }
  } catch (const std::exception& e) {
    LogMessage("Ошибка при синхронизации задач: " + DatabaseErrorText(e));
  }
  // The three steps have separate handlers, so a failed table read does not stop the resource
  // check or the start of due tasks.
  try {
    const TDateTime now = Now();
    // The first condition covers a clock set back. When the check raises, lastResourceCheck_ stays
    // as it was and the next cycle tries again.
    if (lastResourceCheck_ > now || now - lastResourceCheck_ > kResourceInterval) CheckResources();
  } catch (const std::exception& e) {
    LogMessage(std::string("Ошибка проверки ресурсов: ") + e.what());
  }
  try {
    Pass();
  } catch (const std::exception& e) {
    LogMessage(std::string("Ошибка планировщика задач: ") + e.what());
  }
}

void TServerDispatcher::ReadTaskTable() {
  // Cleared before the read, not after: a change made while the rows are being read sets it again,
  // Merge then discards the result, and the next cycle reads anew.
  TasksChanged = false;
  // Set even if the read fails, so that with the database down the next attempt waits for the read
  // interval instead of coming each second.
  read_ = true;
  TMorvantaTasks read;
  TStringList modules;
  std::unique_ptr<TZConnection> c;
  bool complete = false;
  try {
    c = CreateDatabaseConnection();
    TZReadOnlyQuery q;
    q.SetConnection(c.get());
    try {
      c->Connect();
      if (!c->InTransaction()) c->StartTransaction();
      EnsureTaskTableObjects(q);
      ReadRows(q, read);
      const std::string& edition = Settings().EditionCode;
      if (edition == "velistra" || edition == "copp") AddNewsTask(read);
      if (!InterfacesMigrated.load()) {
        MigrateInterfaces(read, *c);
        InterfacesMigrated = true;
      }
      if (c->InTransaction()) c->Commit();
      // Reached only when rows, migration and commit all went through; anything less makes Merge
      // leave the tasks alone.
      complete = true;
    } catch (const std::exception& e) {
      LogMessage("Ошибка при синхронизации задач: " + DatabaseErrorText(e));
    }
    q.Close();
    // After an exception the transaction may still be open; it is rolled back here before the
    // connection is used for the auxiliary database.
    if (c->Connected() && c->InTransaction()) c->Rollback();
    c->Disconnect();
  } catch (const std::exception& e) {
    LogMessage("Ошибка при синхронизации задач: " + DatabaseErrorText(e));
  }
  // The program's own line comes first and does not depend on the database, so the heartbeat has
  // it even when both reads fail.
  modules.Add("MV=Morvanta," + ServerVersion() + "," + std::to_string(GetFileSize(ProgramFile())));
  if (c) ReadModuleVersions(*c, modules);
  // Called without the task list lock, so the hook may change tasks as another thread would.
  if (beforeMerge) beforeMerge();
  const TDateTime now = Now();
  Merge(complete ? &read : nullptr, modules, now);
  // Set also when Merge discarded the rows; TasksChanged is then still set and brings the next
  // read without waiting.
  lastRead_ = now;
}

void TServerDispatcher::CheckResources() {
  const TServerSettings& s = Settings();
  const int64_t memory = FreeMemory();
  const int64_t disk = FreeDisk();
  const bool lowMemory = s.MemoryFreeLimit > memory;
  // A negative value means the disk could not be queried, which raises no alarm.
  const bool lowDisk = disk >= 0 && s.DiskFreeLimit > disk;
  if ((lowMemory || lowDisk) && !s.AdminAddress.empty()) {
    // The letter goes out at counter 0, that is at the first low check and then after each 720 of
    // them. The prefix is accepted in any case of letters.
    if (mailCounter_ == 0 && Upper(s.AdminAddress.substr(0, 5)) == "SMTP:") {
      std::string message = "<div style=\"font-weight: bold; color: red\">";
      if (lowMemory) {
        message += "<div style=\"margin-bottom: 1em\">Нехватка памяти, доступно " +
                   std::to_string(memory / kMiB) + " Mb</div>";
      }
      if (lowDisk) {
        message += "<div style=\"margin-bottom: 1em\">Нехватка места на диске, доступно " +
                   std::to_string(disk / kMiB) + " Mb</div>";
      }
      message += "</div>";
      SendAlarm(message);
    }
    // Counts low checks only and is not reset when the shortage ends, so brief shortages following
    // one another do not each send a letter.
    if (++mailCounter_ >= kMailEvery) mailCounter_ = 0;
  }
  if (logCounter_ == 0) {
    const std::string mem = std::to_string(memory / kMiB);
    // Keeps -1 for an unknown size; dividing it by kMiB would give 0 and look like a full disk.
    const std::string dsk = std::to_string(disk < 0 ? -1 : disk / kMiB);
    LogMessageParts({"RAM: ", mem, "M, DISK: ", dsk, "M"});
  }
  if (++logCounter_ >= kLogEvery) logCounter_ = 0;
  lastResourceCheck_ = Now();
}

// Reaping comes first, so a task or reference whose run has just ended can start again in the same
// pass. Both steps rely on the lock taken here.
void TServerDispatcher::Pass() {
  TLockGuard guard(TaskListLock());
  Reap();
  StartDueTasks(Now());
}

void TServerDispatcher::Reap() {
  std::vector<TProcessEntry>& list = ProcessList();
  for (size_t i = 0; i < list.size();) {
    TTaskProcess& p = *list[i].process;
    if (!p.Finished()) {
      ++i;
      continue;
    }
    // The task may have been removed during its run; its result is then dropped.
    if (TMorvantaTask* task = TaskList().FindByID(p.TaskID)) {
      task->FinishRun(p.Failed, p.ResultText);
    }
    LogMessage("Обработка " + p.TaskName + " завершена");
    // Frees the run, whose thread has finished. The index stays, because the next entry has moved
    // into this place.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void TServerDispatcher::StartDueTasks(TDateTime now) {
  TMorvantaTasks& tasks = TaskList();
  // The task due longest goes first, so that tasks sharing a reference take
  // turns instead of the first in the table taking every free moment.
  std::vector<std::pair<TDateTime, TMorvantaTask*>> due;
  // Only collects; nothing is started until all due tasks are known and sorted.
  for (int i = 0; i < tasks.Count(); ++i) {
    TMorvantaTask& t = tasks.GetTask(i);
    if (!t.Enabled() || t.Schedule() == nullptr || !t.Schedule()->IsDue(t.LastCheck)) continue;
    due.emplace_back(t.Schedule()->NextRun(t.LastCheck), &t);
  }
  // Stable, so tasks due since the same moment keep the order of the list. If A is due since 10:00
  // and B since 9:58 with the same reference, B starts and A is passed over below, untouched and
  // still due for a later pass.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [since, task] : due) {
    TMorvantaTask& t = *task;
    // A run still going on, or another task's run of the same service.
    if (RunningWithId(t.ID) || RunningWithRef(t.TaskRef)) continue;
    // Marks the run in the task before the thread exists, so that a failure to create or start it
    // can be closed with FinishRun like any other run.
    t.StartScheduledRun(now);
    LogMessage("Запускаем обработку [" + t.Name + "] @" + FormatMark(t.LastTimemark));
    try {
      auto p = std::make_unique<TTaskProcess>();
      p->TaskID = t.ID;
      p->TaskName = t.Name;
      p->FmtFileName = t.FmtFileName;
      p->TaskRef = t.TaskRef;
      p->LastExport = t.LastExport;
      p->LastTimemark = t.LastTimemark;
      p->RunOnce = false;
      p->Params = t.Params;
      // Taken before the move, after which p is empty. The object itself stays in place when the
      // vector grows.
      TTaskProcess& started = *p;
      // Listed before the start, so the run has an owner and can be found by the time its thread
      // works.
      ProcessList().push_back({t.ID, std::move(p)});
      started.Start();
    } catch (const std::exception& e) {
      // The run could not begin: the task shows why, and is tried when next due.
      if (!ProcessList().empty() && !ProcessList().back().process->Started()) {
        // Removes the entry only if it is the one just added. When the constructor raised, the
        // last entry is an earlier run, already started, and must stay.
        ProcessList().pop_back();
      }
      LogMessage("При обработке [" + t.Name + "] возникла ошибка: " + DatabaseErrorText(e));
      t.FinishRun(true, DatabaseErrorText(e));
    }
  }
}

// ---- on demand

void BeginTaskShutdown() {
  TLockGuard guard(TaskListLock());
  // Under the lock, so a RunTask in progress either has its run in the list before the destructor
  // collects them, or sees the flag and refuses.
  ShuttingDown = true;
}

bool TaskShutdownBegun() {
  TLockGuard guard(TaskListLock());
  return ShuttingDown;
}

// Returns once the thread is started, without waiting for the result, which Reap later puts into
// the task. Refusals are raised as exceptions to the caller; a reference already running is merely
// journalled.
void RunTask(const std::string& appName, const std::string& serviceName) {
  TLockGuard guard(TaskListLock());
  if (ShuttingDown) throw Exception("Сервер останавливается, запуск задач невозможен");
  const std::string ref = appName + ":" + serviceName;
  if (RunningWithRef(ref)) {
    LogMessage("Процесс-обработчик для [" + ref + "] уже запущен");
    return;
  }
  const TWebServiceApplication* application = FindApplication(appName);
  if (application == nullptr) throw Exception("Приложение " + appName + " не найдено");
  const TWebServiceEntry* entry = application->FindService(serviceName);
  if (entry == nullptr) throw Exception("Сервис " + ref + " не найден");
  TMorvantaTask* task = nullptr;
  // Stops at the first match, so of several tasks sharing the reference the first in the list is
  // run.
  for (int i = 0; i < TaskList().Count() && task == nullptr; ++i)
    if (TaskList().GetTask(i).TaskRef == ref) task = &TaskList().GetTask(i);
  if (task == nullptr) throw Exception("Обработчик указанной задачи не найден");
  if (Settings().IODisabled) {
    throw Exception("Запуск задач запрещен настройкой IODisabled=1 в файле конфигурации");
  }
  if (!task->Enabled()) {
    throw Exception(
        "Нельзя запустить запрещенную к выполнению задачу. Разрешите задачу, и затем выполните "
        "запуск");
  }
  // Created before the task is marked as started: the constructor raises when no database is
  // configured, and the task then stays as it was.
  auto p = std::make_unique<TTaskProcess>();
  task->StartRequestedRun();
  p->TaskID = task->ID;
  p->TaskRef = ref;
  p->TaskName = ref;
  p->EntryType = entry->EntryType;
  p->LastExport = task->LastExport;
  p->LastTimemark = task->LastTimemark;
  p->Params = task->Params;
  p->RunOnce = true;
  TTaskProcess& started = *p;
  ProcessList().push_back({task->ID, std::move(p)});
  try {
    started.Start();
  } catch (...) {
    // The lock has been held since the entry was added, so the last one is surely this run.
    ProcessList().pop_back();
    throw;
  }
}

// At most one run can match, as both places that add runs first check for the reference. It only
// asks and does not wait; an unknown reference does nothing.
void RequestStopByRef(const std::string& taskRef) {
  TLockGuard guard(TaskListLock());
  for (TProcessEntry& e : ProcessList()) {
    if (e.process->TaskRef != taskRef) continue;
    LogMessage("Процесс-обработчик для задачи [" + taskRef + "] запрошен перезапуск/останов");
    e.process->RequestStop();
    return;
  }
}

// Gives -1 when the file cannot be examined, which sets it apart from an empty file with 0.
int64_t GetFileSize(const std::string& fileName) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) return -1;
  return int64_t(st.st_size);
}

// ---- heartbeat

void WriteHeartBeatData(TXmlCustomWriter& writer) {
  TLockGuard guard(TaskListLock());
  writer.OpenTag("connection");
  writer.OpenTag("apps");
  for (const std::string& line : InstalledModules().Items()) {
    std::string rest = line;
    size_t at = rest.find('=');
    rest.erase(0, at == std::string::npos ? 0 : at + 1);
    at = rest.find(',');
    const std::string name = rest.substr(0, at);
    rest.erase(0, at == std::string::npos ? rest.size() : at + 1);
    at = rest.find(',');
    const std::string version = rest.substr(0, at);
    rest.erase(0, at == std::string::npos ? rest.size() : at + 1);
    writer.OpenTag("module");
    writer.WriteAttribute("name", name);
    writer.WriteAttribute("version", version);
    writer.WriteAttribute("size", rest);
    writer.CloseTag("module");
  }
  writer.CloseTag("apps");
  writer.OpenTag("tasks");
  const TMorvantaTasks& tasks = TaskList();
  for (int i = 0; i < tasks.Count(); ++i) {
    const TMorvantaTask& t = tasks.GetTask(i);
    writer.OpenTag("task");
    writer.WriteAttribute("id", std::to_string(t.ID));
    writer.WriteAttribute("name", t.Name);
    writer.WriteAttribute("service", t.TaskRef);
    writer.WriteAttribute("enabled", t.Enabled() ? "1" : "0");
    writer.WriteAttribute("status", t.StatusText);
    writer.WriteAttribute("state", std::to_string(static_cast<int>(t.State)));
    // Date and time are formatted apart and joined with "T", as in 2024-05-01T10:30:00.
    writer.WriteAttribute("lastaction", FormatDateTime("yyyy-mm-dd", t.LastExport) + "T" +
                                            FormatDateTime("hh:nn:ss", t.LastExport));
    writer.WriteAttribute("lasttm", FormatDateTime("yyyy-mm-dd", t.LastTimemark) + "T" +
                                        FormatDateTime("hh:nn:ss", t.LastTimemark));
    writer.CloseTag("task");
  }
  writer.CloseTag("tasks");
}

// ---- tests

void TEST_WaitForTaskThreads() {
  std::vector<TTaskProcess*> processes;
  {
    TLockGuard guard(TaskListLock());
    for (TProcessEntry& e : ProcessList()) processes.push_back(e.process.get());
  }
  for (TTaskProcess* p : processes) p->WaitFor();
}

// No lock guards the hook, so it must not be changed while the scheduler may be reading the table.
// An empty function switches it off.
void TEST_SetBeforeMerge(std::function<void()> hook) {
  beforeMerge = std::move(hook);
}

// Includes runs that have finished but are not yet reaped.
int TEST_ProcessCount() {
  TLockGuard guard(TaskListLock());
  return static_cast<int>(ProcessList().size());
}

}  // namespace morvanta
