// The watchdog of database calls: one thread that aborts the connection of a
// call whose deadline has passed, so that a server that stops answering
// costs a caller its deadline, never the thread.
//
// Each driver carries the deadline of its running call in an atomic the
// watchdog reads; a call only stamps and clears it. The lock is taken when a
// driver comes or goes, when the watchdog sleeps with nothing to watch and
// must be woken, and by a call that was cut, to wait for the abort.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDriverInternal.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Threads.h"

namespace morvanta {

class ZCallWatchdog {
 public:
  // Marks of a driver's deadline: no call runs / the running call was cut.
  static constexpr int64_t kIdle = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kCut = kIdle + 1;
  static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

  static ZCallWatchdog& Instance() {
    // Never freed: calls may still run while the process ends.
    static ZCallWatchdog* watchdog = new ZCallWatchdog;
    return *watchdog;
  }

  void Add(ZDriver* driver) {
    std::lock_guard<std::mutex> lock(mutex_);
    drivers_.push_back(driver);
  }

  void Remove(ZDriver* driver) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = std::find(drivers_.begin(), drivers_.end(), driver);
    *at = drivers_.back();
    drivers_.pop_back();
  }

  // After a call stamped its deadline: wakes the thread if it sleeps with
  // nothing to watch. Otherwise it looks again within kLongestWaitMs, well
  // before the nearest possible deadline (a whole second away).
  void Armed() {
    if (!sleeping_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      started_ = true;
      StartThread([this] { Run(); });
    }
    wake_.notify_one();
  }

  // The abort runs under the lock: once it is taken, the abort is over.
  void WaitForAbort() { std::lock_guard<std::mutex> lock(mutex_); }

  int CancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (ZDriver* driver : drivers_) {
      const int64_t deadline = driver->callDeadlineMs_.load();
      if (Running(deadline)) count += TryCut(*driver, deadline);
    }
    return count;
  }

 private:
  static bool Running(int64_t deadline) { return deadline != kIdle && deadline != kCut; }

  // Cuts the call that carries this deadline, unless it ended meanwhile.
  // Under the lock, so that a cut call's end waits for the abort.
  static bool TryCut(ZDriver& driver, int64_t deadline) {
    if (!driver.callDeadlineMs_.compare_exchange_strong(deadline, kCut)) return false;
    driver.Abort();
    return true;
  }

  bool AnyRunning() const {
    for (const ZDriver* driver : drivers_)
      if (Running(driver->callDeadlineMs_.load())) return true;
    return false;
  }

  void Run() {
    // Waits are short so that a replaced clock moved by a test is noticed.
    constexpr int64_t kLongestWaitMs = 200;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // The clock is read only while a call is watched: once none runs, a
      // test may drop the clock it had put in place. Saying "asleep" before
      // looking pairs with Armed's stamp-then-look: one of the two sees the
      // other.
      sleeping_.store(true);
      wake_.wait(lock, [this] { return AnyRunning(); });
      sleeping_.store(false);
      const int64_t now = MonotonicMs();
      int64_t next = kNoDeadline;
      for (ZDriver* driver : drivers_) {
        const int64_t deadline = driver->callDeadlineMs_.load();
        if (!Running(deadline)) continue;
        if (deadline <= now)
          TryCut(*driver, deadline);
        else
          next = std::min(next, deadline);
      }
      const int64_t wait = std::clamp<int64_t>(next - now, 1, kLongestWaitMs);
      wake_.wait_for(lock, std::chrono::milliseconds(wait));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<ZDriver*> drivers_;     // guarded by mutex_
  bool started_ = false;              // guarded by mutex_
  std::atomic<bool> sleeping_{true};  // the thread waits for a call (or never ran)
};

ZDriver::ZDriver() : callDeadlineMs_(ZCallWatchdog::kIdle) {
  ZCallWatchdog::Instance().Add(this);
}

ZDriver::~ZDriver() {
  ZCallWatchdog::Instance().Remove(this);
}

ZCallWatch::ZCallWatch(ZDriver& driver, int timeoutSeconds) : driver_(driver) {
  driver_.callDeadlineMs_.store(timeoutSeconds > 0 ? MonotonicMs() + int64_t{timeoutSeconds} * 1000
                                                   : ZCallWatchdog::kNoDeadline);
  ZCallWatchdog::Instance().Armed();
}

ZCallWatch::~ZCallWatch() {
  Cut();
}

bool ZCallWatch::Cut() {
  if (ended_) return cut_;
  ended_ = true;
  cut_ = driver_.callDeadlineMs_.exchange(ZCallWatchdog::kIdle) == ZCallWatchdog::kCut;
  if (cut_) ZCallWatchdog::Instance().WaitForAbort();
  return cut_;
}

int CancelRunningDatabaseCalls() {
  return ZCallWatchdog::Instance().CancelAll();
}

}  // namespace morvanta
