// Threads and locks. Every thread of the program is started here with a
// 4 MiB stack; the program's critical sections are re-entrant.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>

namespace morvanta {

inline constexpr size_t kThreadStackSize = 4 * 1024 * 1024;

// A critical section: may be entered again by the thread that holds it.
using TCriticalSection = std::recursive_mutex;
using TLockGuard = std::lock_guard<std::recursive_mutex>;

// A thread object in the classic shape: derive, implement Execute, Start it;
// Terminate asks it to end (Execute polls Terminated()); WaitFor joins.
// Start/Terminate/WaitFor may be called from any one owning thread; the
// destructor of a started thread terminates and joins it.
class TThread {
 public:
  TThread() = default;
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Throws Exception when the thread cannot be created.
  void Start();
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Joins the thread (returns at once when never started or already joined).
  void WaitFor();
  bool Finished() const { return finished_.load(); }
  bool Started() const { return started_; }
  // The exception that ended Execute, if one did; read once Finished().
  std::exception_ptr FatalException() const { return fatalException_; }

 protected:
  // Call from the destructor of a derived class that owns state Execute
  // uses, so the thread ends before that state goes.
  void TerminateAndWait();
  virtual void Execute() = 0;

 private:
  static void* Entry(void* self);
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::exception_ptr fatalException_;  // written by the thread before finished_
  bool started_ = false;
  bool joined_ = false;
  unsigned long handle_ = 0;  // pthread_t
};

// Runs fn on a new detached-or-joinable thread with the program's stack
// size. Returns the pthread_t as an opaque handle for JoinThread.
unsigned long StartThread(std::function<void()> fn);
void JoinThread(unsigned long handle);

}  // namespace morvanta
