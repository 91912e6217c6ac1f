// Waiting for what a test cannot be told about (another process, a socket,
// a thread without a hook): poll a condition until it holds or a bound on
// the steady clock passes. The bound only keeps a broken run from hanging;
// a test asserts the result, never the time it took.
#pragma once

#include <chrono>
#include <functional>

namespace morvanta::testkit {

// True once done() holds; false when limit passed first. Between polls it
// yields and then pauses a millisecond, so that what it waits for runs.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace morvanta::testkit
