#include "testkit/Wait.h"

#include <thread>

namespace morvanta::testkit {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int polls = 0;; ++polls) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    // The first polls only yield: most waits end within a few.
    if (polls < 100)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace morvanta::testkit
