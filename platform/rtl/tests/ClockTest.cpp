#include "platform/rtl/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testkit/FakeClock.h"

namespace morvanta {
namespace {

TEST(Clock, AFakeClockMovesOnlyWhenSleptOrAdvanced) {
  testkit::FakeClock clock(EncodeDateTime(2025, 3, 7, 23, 59, 0, 0));
  testkit::ScopedClock scoped(clock);
  const int64_t start = MonotonicMs();
  SleepMs(10 * 60 * 1000);  // returns at once
  // Many small steps must add up without drift.
  for (int i = 0; i < 1000; ++i) SleepMs(1);
  clock.Advance(-5);
  SleepMs(0);
  EXPECT_EQ(MonotonicMs() - start, 601000);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Now()), "2025-03-08 00:09:01.000");
}

TEST(Clock, ScopedClocksNestAndRestore) {
  testkit::FakeClock outer(EncodeDate(2025, 1, 1));
  testkit::ScopedClock outerScope(outer);
  {
    testkit::FakeClock inner(EncodeDate(2030, 1, 1));
    testkit::ScopedClock innerScope(inner);
    EXPECT_EQ(Now(), EncodeDate(2030, 1, 1));
  }
  EXPECT_EQ(Now(), EncodeDate(2025, 1, 1));
}

// A clock that keeps its caller inside a while, writing its own memory.
class BusyClock final : public Clock {
 public:
  TDateTime Now() override { return TDateTime(MonotonicMs()); }
  int64_t MonotonicMs() override {
    for (int i = 0; i < 100; ++i) calls_.fetch_add(1, std::memory_order_relaxed);
    return calls_.load(std::memory_order_relaxed);
  }
  void SleepMs(int64_t) override { MonotonicMs(); }
  int64_t Calls() const { return calls_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> calls_{0};
};

// A test frees its clock once it has put the previous one back, while other
// threads (a watchdog, a server) go on reading the time.
TEST(Clock, AClockPutBackMayBeFreedAtOnce) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) MonotonicMs();
    });
  }
  for (int round = 0; round < 50; ++round) {
    auto clock = std::make_unique<BusyClock>();
    Clock* previous = TEST_SetClock(clock.get());
    while (clock->Calls() < 300) std::this_thread::yield();  // the readers are in it
    EXPECT_EQ(TEST_SetClock(previous), clock.get());
    clock.reset();
  }
  stop = true;
  for (std::thread& t : readers) t.join();
}

}  // namespace
}  // namespace morvanta
