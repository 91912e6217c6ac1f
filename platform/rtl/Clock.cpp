#include "platform/rtl/Clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace morvanta {
namespace {

class RealClock final : public Clock {
 public:
  TDateTime Now() override {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return UnixToLocalDateTime(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
  }

  int64_t MonotonicMs() override {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  void SleepMs(int64_t ms) override {
    if (ms <= 0) return;
    struct timespec left {};
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    // A signal cuts the sleep short; go on sleeping for what is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

// nullptr means the real clock.
std::atomic<Clock*> g_clock{nullptr};
// Calls inside a replaced clock: putting a clock back waits for them, so that
// a test may destroy the clock it took out while threads still read the time.
// The real clock's callers, the program's, are not counted.
std::atomic<int64_t> g_inside{0};

// Counts the calling thread as inside a replaced clock while it lives.
struct TInside {
  TInside() { g_inside.fetch_add(1); }
  ~TInside() { g_inside.fetch_sub(1); }
  TInside(const TInside&) = delete;
  TInside& operator=(const TInside&) = delete;
};

template <class Call>
auto Through(Call call) {
  if (g_clock.load(std::memory_order_acquire) != nullptr) {
    TInside inside;
    // Read again once counted: a clock taken out before the count is never
    // called, one taken out after it waits for this call.
    if (Clock* clock = g_clock.load()) return call(*clock);
  }
  return call(SystemClock());
}

}  // namespace

Clock& SystemClock() {
  // Never destroyed: threads and the destructors of other statics read the
  // time while the process ends.
  static RealClock* clock = new RealClock;
  return *clock;
}

TDateTime Now() {
  return Through([](Clock& c) { return c.Now(); });
}

int64_t MonotonicMs() {
  return Through([](Clock& c) { return c.MonotonicMs(); });
}

void SleepMs(int64_t ms) {
  Through([ms](Clock& c) { c.SleepMs(ms); });
}

Clock* TEST_SetClock(Clock* clock) {
  Clock* previous = g_clock.exchange(clock);
  // Calls may still be inside the previous clock; the real one is never freed.
  if (previous != nullptr) {
    while (g_inside.load() != 0) std::this_thread::yield();
  }
  return previous;
}

}  // namespace morvanta
