// A clock that a test sets to any moment, back as well as forward (the
// testkit's FakeClock only moves on). One thread.
#pragma once

#include <cstdint>

#include "platform/rtl/Clock.h"

namespace morvanta::testing {

class SetClock : public Clock {
 public:
  explicit SetClock(TDateTime now) : now_(now) {}
  TDateTime Now() override { return now_; }
  int64_t MonotonicMs() override { return 0; }
  void SleepMs(int64_t) override {}

  TDateTime now_;
};

}  // namespace morvanta::testing
