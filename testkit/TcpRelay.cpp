#include "testkit/TcpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/Ports.h"

namespace morvanta::testkit {

namespace {

constexpr size_t kHoldLimit = 4 << 20;  // per direction; beyond it the relay stops reading

// Closes with a reset, as a dying server or a firewall would.
void Reset(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket on 127.0.0.1:port (0: any free port) that shares the port with
// the relay's other sockets, listening or not. Returns -1 on failure.
int ReusablePortSocket(int port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Pair {
  int fd[2] = {-1, -1};  // the client, the server
  std::string held[2];   // read from side i, waiting to be written to the other
};

}  // namespace

struct TcpRelay::State {
  int target = 0;
  int port = 0;
  int listenFd = -1;  // -1 while refusing
  int holdFd = -1;    // bound, never listening: keeps the port while refusing
  int wakeFd = -1;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable handled;
  Mode mode = Mode::kForward;  // guarded by mutex
  bool cut = false;            // guarded by mutex
  bool stop = false;           // guarded by mutex
  uint64_t asked = 0;          // guarded by mutex
  uint64_t done = 0;           // guarded by mutex
  std::vector<Pair> pairs;     // guarded by mutex (only the thread changes it)

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // Asks the thread to apply a change and waits until it has.
  template <typename F>
  void Apply(F&& change) {
    std::unique_lock<std::mutex> lock(mutex);
    change();
    const uint64_t mine = ++asked;
    Wake();
    handled.wait(lock, [&] { return done >= mine; });
  }

  void ClosePair(Pair& p) {
    for (int& fd : p.fd) {
      if (fd >= 0) Reset(fd);
      fd = -1;
    }
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      Mode current;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (cut) {
          for (Pair& p : pairs) ClosePair(p);
          pairs.clear();
          cut = false;
        }
        // Refusing is a port where nothing listens, as with a stopped server.
        if (mode == Mode::kRefuse && listenFd >= 0) {
          ::close(listenFd);
          listenFd = -1;
        } else if (mode != Mode::kRefuse && listenFd < 0) {
          listenFd = ReusablePortSocket(port, true);
        }
        done = asked;
        handled.notify_all();
        if (stop) break;
        current = mode;
        fds.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        for (const Pair& p : pairs) {
          for (int side = 0; side < 2; ++side) {
            short events = 0;
            if (p.held[side].size() < kHoldLimit) events |= POLLIN;
            if (current != Mode::kStall && !p.held[1 - side].empty()) events |= POLLOUT;
            fds.push_back({p.fd[side], events, 0});
          }
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      std::lock_guard<std::mutex> lock(mutex);
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wakeFd, &n, sizeof n);
      }
      // The pairs are as they were when the poll began: only this thread
      // adds or removes them, and cuts are applied at the top of the loop.
      for (size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        for (int side = 0; side < 2 && p.fd[0] >= 0; ++side) {
          const short revents = fds[2 + 2 * i + side].revents;
          if (revents & POLLOUT) {
            std::string& out = p.held[1 - side];
            ssize_t n = ::send(p.fd[side], out.data(), out.size(), MSG_NOSIGNAL);
            if (n > 0) out.erase(0, static_cast<size_t>(n));
          }
          if (revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            ssize_t n = ::recv(p.fd[side], buffer, sizeof buffer, 0);
            if (n <= 0) {
              ClosePair(p);
            } else {
              p.held[side].append(buffer, static_cast<size_t>(n));
            }
          }
        }
      }
      std::erase_if(pairs, [](const Pair& p) { return p.fd[0] < 0; });
      if (fds[1].revents & POLLIN) {
        int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          int server = ConnectTo(target);
          if (server < 0) {
            Reset(client);
          } else {
            Pair p;
            p.fd[0] = client;
            p.fd[1] = server;
            pairs.push_back(std::move(p));
          }
        }
      }
    }
    for (Pair& p : pairs) ClosePair(p);
    pairs.clear();
  }
};

TcpRelay::TcpRelay(int targetPort) : state_(std::make_unique<State>()) {
  state_->target = targetPort;
  state_->holdFd = ReusablePortSocket(0, false);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (state_->holdFd >= 0 &&
      ::getsockname(state_->holdFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    state_->port = ntohs(addr.sin_port);
    state_->listenFd = ReusablePortSocket(state_->port, true);
  }
  state_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->listenFd < 0 || state_->wakeFd < 0) {
    for (int fd : {state_->holdFd, state_->listenFd, state_->wakeFd})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on a port of 127.0.0.1");
  }
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

TcpRelay::~TcpRelay() {
  state_->Apply([&] { state_->stop = true; });
  state_->thread.join();
  if (state_->listenFd >= 0) ::close(state_->listenFd);
  ::close(state_->holdFd);
  ::close(state_->wakeFd);
}

int TcpRelay::Port() const {
  return state_->port;
}

void TcpRelay::SetMode(Mode mode) {
  state_->Apply([&] { state_->mode = mode; });
}

void TcpRelay::CutAll() {
  state_->Apply([&] { state_->cut = true; });
}

int TcpRelay::OpenConnections() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->pairs.size());
}

size_t TcpRelay::HeldBytes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  size_t total = 0;
  for (const Pair& p : state_->pairs) total += p.held[0].size() + p.held[1].size();
  return total;
}

}  // namespace morvanta::testkit
