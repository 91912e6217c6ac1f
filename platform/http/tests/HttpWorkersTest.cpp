// The worker threads on their own: a helper joins a context whose thread is
// held by a slow event, and waits for the next such call instead of ending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/HttpServerInternal.h"

namespace morvanta::httpd {
namespace {

TEST(HttpWorkers, AHelperServesOneStuckEpisodeAfterAnother) {
  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  TWorkers workers;
  workers.Start({&ioc}, 4, 0, nullptr, nullptr);

  std::mutex mutex;
  std::condition_variable changed;
  bool slowInside = false, release = false;
  pid_t quickThread = 0;
  std::vector<pid_t> helpers;
  for (int episode = 0; episode < 3; ++episode) {
    SCOPED_TRACE(episode);
    {
      std::lock_guard<std::mutex> lock(mutex);
      slowInside = release = false;
      quickThread = 0;
    }
    // The context's only thread goes into an event that waits for the test.
    net::post(ioc, [&] {
      TWorkers::TEvent event;
      std::unique_lock<std::mutex> lock(mutex);
      slowInside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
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
      helpers.push_back(quickThread);
      release = true;
    }
    changed.notify_all();
    // The helper leaves the context, which has its own thread back, and waits.
    while (workers.HelpersWaiting() != 1) std::this_thread::yield();
  }
  EXPECT_EQ(workers.HelpersMade(), 1);
  EXPECT_EQ(helpers[1], helpers[0]);
  EXPECT_EQ(helpers[2], helpers[0]);

  guard.reset();
  ioc.stop();
  workers.Stop();
  EXPECT_EQ(workers.HelpersWaiting(), 0);
}

}  // namespace
}  // namespace morvanta::httpd
