// A clock that tests move by hand: time stands still until Advance or
// SleepMs moves it, so waits of minutes run at once. Any thread may use it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/rtl/Clock.h"

namespace morvanta::testkit {

class FakeClock : public Clock {
 public:
  // start is on or after 1899-12-30, where time and the value grow together.
  explicit FakeClock(TDateTime start);

  TDateTime Now() override;
  int64_t MonotonicMs() override;
  // Moves the time on by ms and returns at once.
  void SleepMs(int64_t ms) override;
  void Advance(int64_t ms);
  // Called at each SleepMs, after the time moved, with the sleep's number
  // (1 for the first) and length, on the sleeping thread: a test stops a
  // handler at a chosen wait. Set it before the clock is used.
  void SetSleepObserver(std::function<void(int number, int64_t ms)> observer);

 private:
  std::mutex mutex_;
  int64_t startMs_;        // the start as milliseconds since 1899-12-30
  int64_t elapsedMs_ = 0;  // guarded by mutex_
  int sleeps_ = 0;         // guarded by mutex_
  std::function<void(int, int64_t)> observer_;
};

// Installs a clock for the scope and puts the previous one back; the clock
// may be destroyed once the scope has ended, whatever threads still run.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) : previous_(TEST_SetClock(&clock)) {}
  ~ScopedClock() { TEST_SetClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace morvanta::testkit
