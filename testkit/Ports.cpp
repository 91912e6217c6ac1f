#include "testkit/Ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/Process.h"

namespace morvanta::testkit {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

constexpr int kAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

int ListenOnLoopback(int& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on a port of 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

namespace {

// The first port the system hands to outgoing connections and bind(0).
int EphemeralPortsStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low ? low : 0;
}

// Whether nothing holds the port on 127.0.0.1 now, a closing connection included.
bool PortIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

// Taken below the ephemeral range: a port the system picked could go to a
// client socket before the program binds it, and a client connecting to it
// then may connect to itself and read its own request back as the answer.
// Each process walks the range from a random place, so concurrent tests
// rarely meet.
int FreeTcpPort() {
  constexpr int kLowest = 10000;
  const int end = EphemeralPortsStart();
  if (end - kLowest >= 1000) {
    static std::atomic<int> next{
        static_cast<int>(std::random_device{}() % unsigned(end - kLowest))};
    for (int tries = 0; tries < end - kLowest; ++tries) {
      const int port = kLowest + next.fetch_add(1) % (end - kLowest);
      if (PortIsFree(port)) return port;
    }
  }
  int port = 0;
  ::close(ListenOnLoopback(port, 1));
  return port;
}

bool AcceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

namespace {

// Whether the listening socket on the loopback port is the process's own: a
// program that lost the port to another test's peer must not be taken for up.
bool ListensOn(pid_t pid, int port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && address.size() > 5 && address.ends_with(local)) inodes.insert(inode);
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9)))
      return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<BackgroundProcess> StartListeningProgram(
    const std::function<std::unique_ptr<BackgroundProcess>(int port)>& start,
    const std::function<std::string()>& logOf, int& port) {
  std::string why;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    port = FreeTcpPort();
    std::unique_ptr<BackgroundProcess> process = start(port);
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (process->Running() && std::chrono::steady_clock::now() < deadline) {
      if (AcceptsConnections(port) && ListensOn(process->Pid(), port)) return process;
      std::this_thread::sleep_for(kPollInterval);
    }
    process->Stop();
    why = logOf();
  }
  throw std::runtime_error("peer program did not come up on 127.0.0.1: " + why);
}

SilentPeer::SilentPeer() {
  listener_ = ListenOnLoopback(port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listener_);
    throw std::runtime_error("pipe failed");
  }
  thread_ = std::thread([this] { Serve(); });
}

SilentPeer::~SilentPeer() {
  const char stop = 's';
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void SilentPeer::Serve() {
  std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++accepted_;
        fds.push_back({fd, POLLIN, 0});
      }
    }
    // What a client sends is read and dropped; a client that hangs up is closed.
    for (size_t i = 2; i < fds.size();) {
      char buf[4096];
      if (fds[i].revents && ::read(fds[i].fd, buf, sizeof buf) <= 0) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  for (size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace morvanta::testkit
