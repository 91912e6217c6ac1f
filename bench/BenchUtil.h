// Timing and reporting shared by the benchmarks: ours against a yardstick on
// the same work in one run, reported as MB/s and their ratio.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr int kMinRuns = 5;
inline constexpr double kMinSeconds = 1.0;

inline double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Warm-up, then at least kMinRuns runs and kMinSeconds of wall time; the best
// run wins because noise only ever adds time. once() returns its own timed part
// so setup and teardown stay outside.
inline double BestSeconds(const std::function<double()>& once) {
  once();
  double best = std::numeric_limits<double>::infinity();
  const Clock::time_point start = Clock::now();
  for (int runs = 0; runs < kMinRuns || Seconds(start, Clock::now()) < kMinSeconds; ++runs)
    best = std::min(best, once());
  return best;
}

// BestSeconds for two sides of one comparison, their runs taken in turns
// (ours, theirs, ours, ...), so that a busy spell of a shared machine falls
// on both rather than on whichever side was running. Returns {ours, theirs}.
inline std::pair<double, double> BestSecondsInTurns(const std::function<double()>& ours,
                                                    const std::function<double()>& theirs) {
  ours();
  theirs();
  double bestOurs = std::numeric_limits<double>::infinity();
  double bestTheirs = bestOurs;
  const Clock::time_point start = Clock::now();
  for (int runs = 0; runs < kMinRuns || Seconds(start, Clock::now()) < 2 * kMinSeconds; ++runs) {
    bestOurs = std::min(bestOurs, ours());
    bestTheirs = std::min(bestTheirs, theirs());
  }
  return {bestOurs, bestTheirs};
}

// The median of a few timings: one stall of a shared machine moves it
// little, where a mean would follow it.
inline double Median(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  const size_t n = seconds.size();
  return n == 0 ? 0 : n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
}

// Medians of rounds taken in turns (ours, theirs, theirs, ours, ...) after a
// warm-up of each: at least `rounds` rounds and 2 * kMinSeconds of wall time.
// Neither side always goes first, so neither always runs on the caches and
// clock the other left. Returns {ours, theirs}.
inline std::pair<double, double> MedianSecondsInTurns(const std::function<double()>& ours,
                                                      const std::function<double()>& theirs,
                                                      int rounds = 7) {
  ours();
  theirs();
  std::vector<double> oursRuns, theirsRuns;
  const Clock::time_point start = Clock::now();
  for (int r = 0; r < rounds || Seconds(start, Clock::now()) < 2 * kMinSeconds; ++r) {
    if (r % 2 == 0) {
      oursRuns.push_back(ours());
      theirsRuns.push_back(theirs());
    } else {
      theirsRuns.push_back(theirs());
      oursRuns.push_back(ours());
    }
  }
  return {Median(oursRuns), Median(theirsRuns)};
}

// A /proc/self/status figure in kB ("VmRSS:", "VmHWM:"), 0 when missing.
inline long StatusKb(const char* key) {
  long value = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t keySize = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, key, keySize) == 0) {
        value = std::atol(line + keySize);
        break;
      }
    }
    std::fclose(f);
  }
  return value;
}

// The machine's load averages (1, 5, 15 minutes), to quote beside a run.
inline std::string LoadAverage() {
  char text[64] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, f) == nullptr) text[0] = 0;
    std::fclose(f);
  }
  std::string load = text;
  size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = load.find(' ', end + 1);
  return load.substr(0, end);
}

// A goal as the table prints it: "<=1.50x" for times, ">=0.90x" for rates.
inline void PrintGoal(double goal, bool met, bool atMost = false) {
  std::printf(" %s%.2fx %6s", atMost ? "<=" : ">=", goal, met ? "ok" : "below");
}

// Times the body of f alone.
template <typename F>
double Timed(F&& f) {
  const Clock::time_point t0 = Clock::now();
  f();
  return Seconds(t0, Clock::now());
}

struct Comparison {
  const char* work;
  double megabytes;  // the size both rates are over, so the ratio is the time ratio
  double ours;       // seconds
  double theirs;     // seconds
};

// The table with a goal per row (goals[i] for rows[i]): at least that ratio.
inline void PrintComparisons(const char* ours, const char* theirs,
                             const std::vector<Comparison>& rows,
                             const std::vector<double>& goals) {
  std::printf("%-16s %8s %12s %12s %8s %7s %6s\n", "work", "MB", ours, theirs, "ratio", "goal",
              "met");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Comparison& row = rows[i];
    const double oursRate = row.megabytes / row.ours;
    const double theirsRate = row.megabytes / row.theirs;
    const double ratio = oursRate / theirsRate;
    std::printf("%-16s %8.2f %7.1f MB/s %7.1f MB/s %7.2fx", row.work, row.megabytes, oursRate,
                theirsRate, ratio);
    PrintGoal(goals[i], ratio >= goals[i]);
    std::printf("\n");
  }
}

inline void PrintComparisons(const char* ours, const char* theirs,
                             const std::vector<Comparison>& rows, double goal) {
  PrintComparisons(ours, theirs, rows, std::vector<double>(rows.size(), goal));
}

// Runs a benchmark's body; an exception ends it with a message and code 1.
inline int Main(const char* name, const std::function<int()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

// The same for a body that takes the command line.
inline int Main(const char* name, int (*run)(int, char**), int argc, char** argv) {
  return Main(name, [&] { return run(argc, argv); });
}

}  // namespace bench
