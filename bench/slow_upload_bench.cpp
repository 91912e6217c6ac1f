// Slow uploads against the HTTP server: N connections (8,000) each sending
// a long body at 2 KiB/s (512 bytes every 250 ms) are held open while a
// normal client posts a 64 KiB form and fetches a page on its own
// keep-alive connection; the same client against the same server unloaded
// is the yardstick. Reports the server's peak resident set (and the same
// growth carried to the server's connection cap) and the normal client's
// p99 loaded over unloaded. The server is bench/http_bench_server of each
// build folder given, started afresh for every run; the builds take turns,
// round after round, and the medians of the rounds count. With four CPUs or
// more to run on, the load and the normal client each keep a CPU of their
// own and the server the rest, in both phases: on loopback the sender's CPU
// also does the receiving side's TCP work, so a load sharing the normal
// client's CPU would measure its own queueing, not the server's.
//   slow_upload_bench [BUILD_DIR [OTHER_BUILD_DIR...]]
//   N: slow uploads (8000); SECONDS: how long they are held (30);
//   ROUNDS (3); PROBE: seconds of normal requests per phase (8).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr size_t kPiece = 512;            // bytes per send of a slow upload
constexpr auto kPieceEvery = 250ms;       // 2 KiB/s
constexpr auto kNormalEvery = 5ms;        // the normal client's pace
constexpr size_t kFormBytes = 64 * 1024;  // the normal client's upload
constexpr double kRssGoalMiB = 300;
constexpr double kCapGoalMiB = 1024;
constexpr double kP99Goal = 2.0;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Where the server, the slow uploads and the normal client run: the CPUs
// this process may use, the last for the normal client, the one before it
// for the uploads, the others for the server; nothing pinned with fewer than
// four.
struct TPlacement {
  bool pinned = false;
  cpu_set_t server{}, load{}, normal{};
  std::string text = "not pinned (fewer than 4 CPUs)";

  TPlacement() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    if (cpus.size() < 4) return;
    pinned = true;
    CPU_SET(cpus.back(), &normal);
    CPU_SET(cpus[cpus.size() - 2], &load);
    for (size_t i = 0; i + 2 < cpus.size(); ++i) CPU_SET(cpus[i], &server);
    text = "server on CPUs " + std::to_string(cpus.front()) + "-" +
           std::to_string(cpus[cpus.size() - 3]) + ", slow uploads on " +
           std::to_string(cpus[cpus.size() - 2]) + ", normal client on " +
           std::to_string(cpus.back());
  }
  // The calling thread onto set (when pinned).
  void Pin(const cpu_set_t& set) const {
    if (pinned) ::sched_setaffinity(0, sizeof set, &set);
  }
};

std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(s);
  return ntohs(a.sin_port);
}

// A connected socket, or -1.
int Connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool SendAll(int s, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::send(s, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Reads one reply (a head with Content-Length and its body); false when the
// connection ends first.
bool ReadReply(int s, std::string& buffer) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char block[16384];
    ssize_t n = ::recv(s, block, sizeof block, 0);
    if (n <= 0) return false;
    buffer.append(block, size_t(n));
  }
  size_t at = buffer.find("Content-Length: ");
  const size_t length = at < end ? std::strtoull(buffer.c_str() + at + 16, nullptr, 10) : 0;
  while (buffer.size() < end + 4 + length) {
    char block[16384];
    ssize_t n = ::recv(s, block, sizeof block, 0);
    if (n <= 0) return false;
    buffer.append(block, size_t(n));
  }
  buffer.erase(0, end + 4 + length);
  return true;
}

// The server's figure of that name in /proc/PID/status, in KiB.
long Status(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  return 0;
}

pid_t StartServer(const std::string& bin, int port, const TPlacement& placement) {
  const std::string portText = std::to_string(port);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(portText.c_str()), nullptr};
  pid_t pid = -1;
  // The child inherits the spawning thread's CPUs.
  placement.Pin(placement.server);
  const int spawned = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, environ);
  placement.Pin(placement.normal);
  if (spawned != 0) throw std::runtime_error("cannot start " + bin);
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 100; ++i) {
    if (int s = Connect(port); s >= 0) {
      ::close(s);
      return pid;
    }
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error(bin + " does not listen");
}

void StopServer(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The normal client: a GET and a 64 KiB form post in turn on one keep-alive
// connection, one request every kNormalEvery for seconds; the latencies in
// milliseconds. A closed connection is opened again (and counted).
struct TNormal {
  std::vector<double> ms;
  int failures = 0;
};

TNormal NormalClient(int port, int seconds) {
  TNormal out;
  const std::string get = "GET /page HTTP/1.1\r\nHost: bench\r\n\r\n";
  const std::string post =
      "POST /form HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(kFormBytes) + "\r\n\r\n" + std::string(kFormBytes, 'f');
  int s = Connect(port);
  std::string buffer;
  const auto end = bench::Clock::now() + std::chrono::seconds(seconds);
  auto next = bench::Clock::now();
  for (int i = 0; bench::Clock::now() < end; ++i) {
    std::this_thread::sleep_until(next);
    next += kNormalEvery;
    const auto t0 = bench::Clock::now();
    if (s < 0 || !SendAll(s, i % 2 ? post : get) || !ReadReply(s, buffer)) {
      ++out.failures;
      if (s >= 0) ::close(s);
      s = Connect(port);
      buffer.clear();
      continue;
    }
    out.ms.push_back(bench::Seconds(t0, bench::Clock::now()) * 1000);
  }
  if (s >= 0) ::close(s);
  return out;
}

double P99(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

struct TRun {
  double baseMiB = 0, peakMiB = 0, capMiB = 0;
  double p99Unloaded = 0, p99Loaded = 0;
  int ended = 0, normalFailures = 0, opened = 0;
};

// Connections the server may hold, as it counts them from its descriptor limit.
size_t ServerCap() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const size_t fds = size_t(limit.rlim_cur);
  const size_t reserve = std::max<size_t>(64, fds / 8);
  return fds > reserve + 16 ? fds - reserve : 16;
}

TRun RunOnce(const std::string& bin, int n, int holdSeconds, int probeSeconds,
             const TPlacement& placement) {
  TRun run;
  const int port = FreePort();
  const pid_t pid = StartServer(bin, port, placement);
  std::this_thread::sleep_for(500ms);
  run.baseMiB = Status(pid, "VmRSS:") / 1024.0;
  const TNormal unloaded = NormalClient(port, probeSeconds);
  run.p99Unloaded = P99(unloaded.ms);

  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 100000000\r\n\r\n";
  std::vector<int> slow;
  slow.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    int s = Connect(port);
    if (s < 0 || !SendAll(s, head)) {
      if (s >= 0) ::close(s);
      continue;
    }
    slow.push_back(s);
  }
  run.opened = int(slow.size());
  // Every slow upload sends a piece each kPieceEvery, spread over the period.
  std::atomic<bool> stop{false};
  std::vector<char> ended(slow.size(), 0);
  std::thread trickle([&] {
    placement.Pin(placement.load);
    const std::string piece(kPiece, 'u');
    constexpr int kSlots = 25;
    const auto slot = kPieceEvery / kSlots;
    auto next = bench::Clock::now();
    for (int tick = 0; !stop; ++tick) {
      std::this_thread::sleep_until(next);
      next += slot;
      for (size_t i = size_t(tick % kSlots); i < slow.size(); i += kSlots) {
        if (ended[i]) continue;
        ssize_t sent = ::send(slow[i], piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ended[i] = 1;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(std::max(0, holdSeconds - probeSeconds)));
  const TNormal loaded = NormalClient(port, probeSeconds);
  run.p99Loaded = P99(loaded.ms);
  run.normalFailures = unloaded.failures + loaded.failures;
  run.peakMiB = Status(pid, "VmHWM:") / 1024.0;
  stop = true;
  trickle.join();
  // A reply or a close before the end: the server gave up on the upload.
  for (size_t i = 0; i < slow.size(); ++i) {
    char c;
    ssize_t got = ::recv(slow[i], &c, 1, MSG_DONTWAIT);
    if (ended[i] || got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++run.ended;
    ::close(slow[i]);
  }
  run.ended += n - run.opened;
  StopServer(pid);
  run.capMiB =
      run.baseMiB + (run.peakMiB - run.baseMiB) / std::max(1, run.opened) * double(ServerCap());
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Run(int argc, char** argv) {
  std::vector<std::string> builds;
  for (int i = 1; i < argc; ++i) builds.push_back(argv[i]);
  if (builds.empty())
    builds.push_back(std::filesystem::canonical("/proc/self/exe").parent_path().parent_path());
  std::vector<std::string> servers;
  for (const auto& b : builds) {
    servers.push_back(std::filesystem::path(b) / "bench" / "http_bench_server");
    if (::access(servers.back().c_str(), X_OK) != 0)
      throw std::runtime_error("missing " + servers.back() + ": build first");
  }
  const int n = EnvInt("N", 8000);
  const int hold = EnvInt("SECONDS", 30);
  const int rounds = EnvInt("ROUNDS", 3);
  const int probe = std::min(hold, EnvInt("PROBE", 8));
  // The slow uploads and the normal client need a descriptor each.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < rlim_t(n) + 64)
    throw std::runtime_error("the descriptor limit is below " + std::to_string(n + 64));

  const TPlacement placement;
  placement.Pin(placement.normal);
  std::printf("load at the start: %s; %d slow uploads held %d s, %d rounds; %s\n", Load().c_str(),
              n, hold, rounds, placement.text.c_str());
  std::vector<std::vector<TRun>> runs(servers.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < servers.size(); ++i) {
      runs[i].push_back(RunOnce(servers[i], n, hold, probe, placement));
      const TRun& x = runs[i].back();
      std::printf("  round %d %s: peak %.0f MiB, p99 %.2f/%.2f ms, ended %d, load %s\n", r + 1,
                  builds[i].c_str(), x.peakMiB, x.p99Loaded, x.p99Unloaded, x.ended,
                  Load().c_str());
      std::fflush(stdout);
    }
  }
  std::printf("\n%-34s %-28s %9s %7s %11s %7s %9s %9s %7s %6s %6s\n", "work", "server", "peak MiB",
              "goal", "at cap MiB", "goal", "p99 ms", "unloaded", "ratio", "goal", "ended");
  for (size_t i = 0; i < servers.size(); ++i) {
    auto median = [&](double TRun::*field) {
      std::vector<double> v;
      for (const TRun& x : runs[i]) v.push_back(x.*field);
      return Median(v);
    };
    const double peak = median(&TRun::peakMiB), cap = median(&TRun::capMiB);
    const double loaded = median(&TRun::p99Loaded), unloaded = median(&TRun::p99Unloaded);
    const double ratio = loaded / std::max(unloaded, 1e-9);
    int ended = 0, failures = 0;
    for (const TRun& x : runs[i]) ended += x.ended, failures += x.normalFailures;
    const bool ok = peak <= kRssGoalMiB && cap <= kCapGoalMiB && ratio <= kP99Goal && failures == 0;
    std::printf("%-34s %-28s %9.0f %7s %11.0f %7s %9.2f %9.2f %6.2fx %6s %6d %s\n",
                (std::to_string(n) + " slow uploads beside a client").c_str(),
                builds[i].substr(builds[i].size() > 28 ? builds[i].size() - 28 : 0).c_str(), peak,
                "300", cap, "1024", loaded, unloaded, ratio, "2.00x", ended,
                ok ? "ok" : (failures ? "FAILED" : "below"));
  }
  std::printf(
      "\npeak: the server's VmHWM with the uploads held; at cap: its growth carried to the %zu "
      "connections its descriptor limit allows; ratio: the normal client's p99 loaded over "
      "unloaded (lower is better); ended: slow uploads the server answered or closed over all "
      "rounds; load: %s at the end\n",
      ServerCap(), Load().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Main("slow_upload_bench", Run, argc, argv);
}
