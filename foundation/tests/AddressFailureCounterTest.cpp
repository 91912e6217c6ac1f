#include "foundation/AddressFailureCounter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testkit/FakeClock.h"

namespace morvanta {
namespace {

using testkit::FakeClock;
using testkit::ScopedClock;

constexpr int64_t kMinute = 60 * 1000;

class FailureCounterTest : public ::testing::Test {
 protected:
  FailureCounterTest() : scope_(clock_) {}
  FakeClock clock_{EncodeDateTime(2026, 3, 1, 10, 0, 0, 0)};
  ScopedClock scope_;
  TFailurePolicy policy_{3, 10};  // three failures within ten minutes lock
  TAddressFailureCounter counter_{[this] { return policy_; }};
};

TEST_F(FailureCounterTest, TheLimitLocksUntilThePeriodSinceTheLastFailureHasPassed) {
  for (int i = 0; i < 2; ++i) counter_.NoteFailure("10.0.0.1");
  EXPECT_FALSE(counter_.IsLocked("10.0.0.1"));
  counter_.NoteFailure("10.0.0.1");
  EXPECT_TRUE(counter_.IsLocked("10.0.0.1"));
  EXPECT_FALSE(counter_.IsLocked("10.0.0.2")) << "addresses are counted apart";
  clock_.Advance(5 * kMinute);
  counter_.NoteFailure("10.0.0.1");  // passed the limit: still locked, period starts again
  clock_.Advance(9 * kMinute);
  EXPECT_TRUE(counter_.IsLocked("10.0.0.1"));
  clock_.Advance(1 * kMinute);
  EXPECT_FALSE(counter_.IsLocked("10.0.0.1"));
  counter_.NoteFailure("10.0.0.1");
  EXPECT_FALSE(counter_.IsLocked("10.0.0.1")) << "the count started afresh";
}

TEST_F(FailureCounterTest, FailuresSpreadBeyondThePeriodNeverLock) {
  for (int i = 0; i < 10; ++i) {
    counter_.NoteFailure("10.0.0.1");
    clock_.Advance(10 * kMinute);
  }
  EXPECT_FALSE(counter_.IsLocked("10.0.0.1"));
}

TEST_F(FailureCounterTest, SuccessForgetsAndAChangedPolicyAppliesAtOnce) {
  for (int i = 0; i < 3; ++i) counter_.NoteFailure("10.0.0.1");
  counter_.Forget("10.0.0.1");
  EXPECT_FALSE(counter_.IsLocked("10.0.0.1"));
  for (int i = 0; i < 3; ++i) counter_.NoteFailure("10.0.0.1");
  policy_.limit = 4;
  EXPECT_FALSE(counter_.IsLocked("10.0.0.1"));
  policy_.limit = 2;
  EXPECT_TRUE(counter_.IsLocked("10.0.0.1"));
  for (TFailurePolicy off : {TFailurePolicy{0, 10}, TFailurePolicy{3, 0}}) {
    policy_ = off;
    EXPECT_FALSE(counter_.IsLocked("10.0.0.1"));
    counter_.NoteFailure("10.0.0.9");
    policy_ = {1, 10};
    EXPECT_FALSE(counter_.IsLocked("10.0.0.9")) << "a failure under a policy that never locks";
  }
}

TEST_F(FailureCounterTest, AFailureInTheFutureCountsAsExpired) {
  for (int i = 0; i < 3; ++i) counter_.NoteFailure("10.0.0.1");
  FakeClock earlier(EncodeDateTime(2026, 3, 1, 9, 0, 0, 0));  // the clock set back an hour
  ScopedClock back(earlier);
  EXPECT_FALSE(counter_.IsLocked("10.0.0.1"));
}

TEST_F(FailureCounterTest, AFullTableDropsExpiredEntriesFirstThenTheOldest) {
  TAddressFailureCounter small([this] { return policy_; }, 3);
  for (int i = 0; i < 3; ++i) small.NoteFailure("old");
  clock_.Advance(1 * kMinute);
  for (int i = 0; i < 3; ++i) small.NoteFailure("mid");
  clock_.Advance(1 * kMinute);
  small.NoteFailure("new");
  small.NoteFailure("newer");  // full: nothing expired, so the oldest goes
  EXPECT_FALSE(small.IsLocked("old"));
  EXPECT_TRUE(small.IsLocked("mid"));
  clock_.Advance(10 * kMinute);  // everything expired now
  for (int i = 0; i < 3; ++i) small.NoteFailure("late");
  EXPECT_TRUE(small.IsLocked("late"));
  EXPECT_FALSE(small.IsLocked("mid"));
}

}  // namespace
}  // namespace morvanta
