// Long jobs on threads of their own, the job list that clients poll through
// "/webservice/heartbeat/process", and the handler answering that poll.
//
// The job list and its lock are created by module initialisation. The lock
// guards the list, every job's Message and the finished marks; the journal
// lock may be taken under it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Threads.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

enum TBackgroundProcessState { bpsStarted = 0, bpsProcessing = 1, bpsFinished = 2 };

// A job: created (not started) by its class reference, started by
// StartBackgroundProcess. Execute sets State to bpsProcessing first; an
// exception escaping it is kept as the thread's FatalException.
class TBackgroundProcess : public TThread {
 public:
  TBackgroundProcess(std::string id, std::string name, std::string params);
  ~TBackgroundProcess() override;

  virtual const char* ClassName() const { return "TBackgroundProcess"; }

  // Progress text or log lines read by pollers; both take the list lock so
  // that a poller never sees a half-written text.
  std::string Message() const;
  void SetMessage(std::string message);

  const std::string Id;    // 36 lower-case characters 8-4-4-4-12
  const std::string Name;  // jobs of one name exclude each other
  const std::string Params;
  std::atomic<TBackgroundProcessState> State{bpsStarted};
  std::atomic<TDateTime> FinishTime{0};

 private:
  std::string message_;  // guarded by BackgroundProcessListLock()
};

// A class reference to a job class: its name, its factory and the "is of
// this class or a descendant" test.
class TBackgroundProcessClass {
 public:
  virtual ~TBackgroundProcessClass() = default;
  virtual const char* ClassName() const = 0;
  virtual std::unique_ptr<TBackgroundProcess> Create(const std::string& id, const std::string& name,
                                                     const std::string& params) const = 0;
  virtual bool IsClassOf(const TBackgroundProcess& job) const = 0;
};

// T declares static constexpr const char* StaticClassName and a constructor
// (id, name, params).
template <class T>
class TBackgroundProcessClassOf final : public TBackgroundProcessClass {
 public:
  const char* ClassName() const override { return T::StaticClassName; }
  std::unique_ptr<TBackgroundProcess> Create(const std::string& id, const std::string& name,
                                             const std::string& params) const override {
    return std::make_unique<T>(id, name, params);
  }
  bool IsClassOf(const TBackgroundProcess& job) const override {
    return dynamic_cast<const T*>(&job) != nullptr;
  }
};

template <class T>
const TBackgroundProcessClass& BackgroundProcessClass() {
  static const TBackgroundProcessClassOf<T> cls;
  return cls;
}

TCriticalSection& BackgroundProcessListLock();
// Requires: BackgroundProcessListLock() held.
std::vector<std::unique_ptr<TBackgroundProcess>>& BackgroundProcessList();

// Creates a job with a new id, drops jobs finished more than 0.04 day ago,
// appends the job and starts it; returns the id. An exception of the job's
// constructor, or a thread that cannot be started, reaches the caller and
// leaves no job behind.
std::string StartBackgroundProcess(const TBackgroundProcessClass& processClass,
                                   const std::string& name, const std::string& params);
// Whether a job of that name has not finished.
bool IsProcessRunning(const std::string& name);
// False while an unfinished job of processClass (or a descendant) with that
// name stands before job in the list.
bool CanStartProcess(const TBackgroundProcessClass& processClass, const TBackgroundProcess* job,
                     const std::string& name);
// Appends "[dd.mm.yy hh:nn:ss] text" to the job's Message, after CR LF when
// it is not empty.
void AppendProcessLog(TBackgroundProcess* job, const std::string& text);

// The poll: parameter "id"; answers the document process/state_id, message.
class TProcessStateProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TProcessStateProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/heartbeat/process"; }
  static void ResetServiceQueue(const std::string&) {}
  void Execute() override;
};

// Module initialisation: creates the list and registers the poll handler.
void InitializeBackgroundProcessManagerUnit();
// Shut-down: asks every job to stop, waits for all of them and frees them.
void StopBackgroundProcesses();

// Tests: waits until the thread of the job with that id has ended.
void TEST_WaitForBackgroundProcess(const std::string& id);

}  // namespace morvanta
