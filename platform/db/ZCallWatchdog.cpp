// The watchdog of database calls: one thread that aborts the connection of a
// call whose deadline has passed, so that a server that stops answering
// costs a caller its deadline, never the thread.
#include <algorithm>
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
  static ZCallWatchdog& Instance() {
    // Never freed: calls may still run while the process ends.
    static ZCallWatchdog* watchdog = new ZCallWatchdog;
    return *watchdog;
  }

  void Arm(ZCallWatch* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    if (!started_) {
      started_ = true;
      StartThread([this] { Run(); });
    }
    wake_.notify_one();
  }

  void Disarm(ZCallWatch* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.erase(std::find(calls_.begin(), calls_.end(), call));
  }

  bool Cut(const ZCallWatch* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return call->cut_;
  }

  int CancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (ZCallWatch* call : calls_) count += CutLocked(call);
    return count;
  }

 private:
  // The abort runs under the lock: the call's scope cannot end, and its
  // driver go, while the abort still works on it.
  static int CutLocked(ZCallWatch* call) {
    if (call->cut_) return 0;
    call->cut_ = true;
    call->driver_.Abort();
    return 1;
  }

  void Run() {
    // Waits are short so that a replaced clock moved by a test is noticed.
    constexpr int64_t kLongestWaitMs = 200;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const int64_t now = MonotonicMs();
      int64_t next = std::numeric_limits<int64_t>::max();
      for (ZCallWatch* call : calls_) {
        if (call->cut_) continue;
        if (call->deadlineMs_ <= now) {
          CutLocked(call);
        } else {
          next = std::min(next, call->deadlineMs_);
        }
      }
      const int64_t wait = std::clamp<int64_t>(next - now, 1, kLongestWaitMs);
      wake_.wait_for(lock, std::chrono::milliseconds(calls_.empty() ? 1000 : wait));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<ZCallWatch*> calls_;  // guarded by mutex_
  bool started_ = false;            // guarded by mutex_
};

ZCallWatch::ZCallWatch(ZDriver& driver, int timeoutSeconds)
    : driver_(driver),
      deadlineMs_(timeoutSeconds > 0 ? MonotonicMs() + int64_t{timeoutSeconds} * 1000
                                     : std::numeric_limits<int64_t>::max()) {
  ZCallWatchdog::Instance().Arm(this);
}

ZCallWatch::~ZCallWatch() {
  ZCallWatchdog::Instance().Disarm(this);
}

bool ZCallWatch::Cut() const {
  return ZCallWatchdog::Instance().Cut(this);
}

int CancelRunningDatabaseCalls() {
  return ZCallWatchdog::Instance().CancelAll();
}

}  // namespace morvanta
