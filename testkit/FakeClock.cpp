#include "testkit/FakeClock.h"

#include <cmath>

namespace morvanta::testkit {

namespace {
// Monotonic readings start well above zero, as a real machine's do, so code
// that takes 0 for "never" is not fooled.
constexpr int64_t kMonotonicBaseMs = 1000000;
}  // namespace

// Time is kept in whole milliseconds so that many small steps add up exactly.
FakeClock::FakeClock(TDateTime start) : startMs_(std::llround(start * kMsPerDay)) {}

TDateTime FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<double>(startMs_ + elapsedMs_) / kMsPerDay;
}

int64_t FakeClock::MonotonicMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kMonotonicBaseMs + elapsedMs_;
}

void FakeClock::SleepMs(int64_t ms) {
  Advance(ms);
  int number;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    number = ++sleeps_;
  }
  if (observer_) observer_(number, ms);
}

void FakeClock::SetSleepObserver(std::function<void(int number, int64_t ms)> observer) {
  observer_ = std::move(observer);
}

void FakeClock::Advance(int64_t ms) {
  if (ms <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  elapsedMs_ += ms;
}

}  // namespace morvanta::testkit
