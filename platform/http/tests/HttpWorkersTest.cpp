// The worker threads on their own: a helper joins a context whose thread is
// held by a slow event, and waits for the next such call instead of ending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/HttpServerInternal.h"

namespace morvanta::httpd {
namespace {

// Holds the context's only thread in an event until a helper has run other
// work, then lets it go; returns the helper's thread once it waits again.
pid_t StuckEpisode(net::io_context& ioc, TWorkers& workers) {
  std::mutex mutex;
  std::condition_variable changed;
  bool slowInside = false, release = false, slowDone = false;
  pid_t quickThread = 0;
  // The context's only thread goes into an event that waits for the test.
  net::post(ioc, [&] {
    TWorkers::TEvent event;
    std::unique_lock<std::mutex> lock(mutex);
    slowInside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    slowDone = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return slowInside; });
  }
  // Work posted now can only run on a helper.
  net::post(ioc, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    quickThread = gettid();
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return quickThread != 0; });
    release = true;
    changed.notify_all();
    changed.wait(lock, [&] { return slowDone; });
  }
  // The helper leaves the context, which has its own thread back, and waits.
  while (workers.HelpersWaiting() != 1) std::this_thread::yield();
  return quickThread;
}

TEST(HttpWorkers, AHelperServesOneStuckEpisodeAfterAnother) {
  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  TWorkers workers;
  workers.Start({&ioc}, 4, 0, nullptr, nullptr);

  std::vector<pid_t> helpers;
  for (int episode = 0; episode < 3; ++episode) {
    SCOPED_TRACE(episode);
    helpers.push_back(StuckEpisode(ioc, workers));
  }
  EXPECT_EQ(workers.HelpersMade(), 1);
  EXPECT_EQ(helpers[1], helpers[0]);
  EXPECT_EQ(helpers[2], helpers[0]);

  guard.reset();
  ioc.stop();
  workers.Stop();
  EXPECT_EQ(workers.HelpersWaiting(), 0);
}

// Stopped with a helper waiting, which ends only then, the workers start
// again with none of the last run's threads left to join.
TEST(HttpWorkers, StartAgainAfterStopWithAWaitingHelper) {
  net::io_context ioc;
  TWorkers workers;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    auto guard = net::make_work_guard(ioc);
    workers.Start({&ioc}, 4, 0, nullptr, nullptr);
    StuckEpisode(ioc, workers);
    // Posted work runs on the new run's threads, and they stop.
    std::atomic<bool> ran{false};
    net::post(ioc, [&] { ran = true; });
    while (!ran) std::this_thread::yield();
    guard.reset();
    ioc.stop();
    workers.Stop();
    ASSERT_EQ(workers.HelpersWaiting(), 0);
    ioc.restart();
  }
}

}  // namespace
}  // namespace morvanta::httpd
