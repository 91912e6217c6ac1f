// The main of every test program. ctest counts a test as skipped when its
// output holds the marker printed here (SKIP_REGULAR_EXPRESSION in
// morvanta_add_tests). GoogleTest also writes "[  SKIPPED ]" for the tests of
// a suite whose SetUpTestSuite failed; that run fails, prints no marker and
// so counts as failed, never as skipped.
//
// A test that would run into ctest's time limit (MORVANTA_TEST_TIMEOUT,
// seconds) says, a little before it, which test it is and what every thread
// is waiting for (through gdb when it is installed), and ends the program:
// ctest's own kill would leave only "[ RUN ]".
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class TimeLimit : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& test) override {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    started_ = std::chrono::steady_clock::now();
  }

  // Watches from a thread of its own; the program ends when the time is up.
  void Watch(double limitSeconds) {
    const double margin = std::max(3.0, limitSeconds / 10);
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(limitSeconds - margin));
    std::thread([this, end, limitSeconds] {
      std::this_thread::sleep_until(end);
      Report(limitSeconds);
      std::fflush(nullptr);
      std::_Exit(1);
    }).detach();
  }

 private:
  void Report(double limitSeconds) {
    std::string name;
    double seconds = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      name = name_.empty() ? "(before the first test)" : name_;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    std::fprintf(stderr,
                 "\nMORVANTA_TIME_LIMIT: %s has run %.0f s and the program's limit is %.0f s; "
                 "ending it. What each thread waits for:\n",
                 name.c_str(), seconds, limitSeconds);
    std::fflush(stderr);
    if (::access("/usr/bin/gdb", X_OK) != 0) {
      std::fprintf(stderr, "(install gdb to see the threads' stacks here)\n");
      return;
    }
    // gdb attaches to its parent: allowed under Yama's ptrace scope 1 too.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string command = "/usr/bin/gdb -p " + std::to_string(::getpid()) +
                                " -batch -nx -ex 'thread apply all bt 30' 2>/dev/null | "
                                "grep -E '^(Thread|#)' >&2";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(gdb could not attach)\n");
  }

  std::mutex mutex_;
  std::string name_;                               // guarded by mutex_
  std::chrono::steady_clock::time_point started_;  // guarded by mutex_
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* limit = std::getenv("MORVANTA_TEST_TIMEOUT"); limit && std::atof(limit) > 0) {
    auto* watch = new TimeLimit;  // owned by GoogleTest's listener list
    testing::UnitTest::GetInstance()->listeners().Append(watch);
    watch->Watch(std::atof(limit));
  }
  const int result = RUN_ALL_TESTS();
  if (result != 0) return result;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!test.should_run() || !test.result()->Skipped()) continue;
      std::string reason;
      for (int k = 0; k < test.result()->total_part_count(); ++k) {
        const testing::TestPartResult& part = test.result()->GetTestPartResult(k);
        if (part.skipped()) reason = part.message();
      }
      for (char& c : reason)
        if (c == '\n') c = ' ';
      std::printf("MORVANTA_SKIPPED: %s.%s: %s\n", suite.name(), test.name(), reason.c_str());
    }
  }
  return result;
}
