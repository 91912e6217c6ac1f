#include "platform/rtl/Clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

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

Clock& Current() {
  Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock ? *clock : SystemClock();
}

}  // namespace

Clock& SystemClock() {
  // Never destroyed: threads and the destructors of other statics read the
  // time while the process ends.
  static RealClock* clock = new RealClock;
  return *clock;
}

TDateTime Now() {
  return Current().Now();
}

int64_t MonotonicMs() {
  return Current().MonotonicMs();
}

void SleepMs(int64_t ms) {
  Current().SleepMs(ms);
}

Clock* TEST_SetClock(Clock* clock) {
  return g_clock.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace morvanta
