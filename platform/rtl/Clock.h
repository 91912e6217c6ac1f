// The one source of "now" and of sleeping. Every reading of the time and
// every timed wait in the program goes through here, so that a test can
// put in a clock that it moves by hand and run long waits in no time.
//
// Any thread may call Now/Sleep. TEST_SetClock is for tests, one thread at a
// time; it returns once no call is left inside the clock it took out.
#pragma once

#include <cstdint>

#include "platform/rtl/DateUtils.h"

namespace morvanta {

class Clock {
 public:
  virtual ~Clock() = default;
  // Local wall-clock time.
  virtual TDateTime Now() = 0;
  // Milliseconds of a clock that never goes back (for time-outs).
  virtual int64_t MonotonicMs() = 0;
  virtual void SleepMs(int64_t ms) = 0;
};

TDateTime Now();
int64_t MonotonicMs();
void SleepMs(int64_t ms);

// The real clock.
Clock& SystemClock();

// Replaces the clock (nullptr restores the real one). Returns the previous.
Clock* TEST_SetClock(Clock* clock);

}  // namespace morvanta
