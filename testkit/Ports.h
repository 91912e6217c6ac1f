// Ports on 127.0.0.1 for peers the tests start. Any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace morvanta::testkit {

class BackgroundProcess;

// A port nothing held a moment ago, below the range the system hands to
// outgoing connections. Another process may take it before the caller binds
// it: callers that start programs retry.
int FreeTcpPort();

// A socket listening on 127.0.0.1 at a port the system picks, which it sets.
// The caller closes it. Throws std::runtime_error.
int ListenOnLoopback(int& port, int backlog = 16);

// True when something accepts a TCP connection on 127.0.0.1:port now.
bool AcceptsConnections(int port);

// Starts a program that listens on the port it is handed, trying a fresh
// port when the program ends early (another process took the port), and
// waits until the port accepts connections. Sets port. Throws
// std::runtime_error, with logOf's text of the last try, when it never comes up.
std::unique_ptr<BackgroundProcess> StartListeningProgram(
    const std::function<std::unique_ptr<BackgroundProcess>(int port)>& start,
    const std::function<std::string()>& logOf, int& port);

// A server that hangs: it listens on 127.0.0.1, accepts every connection,
// reads what arrives and never answers. Connections stay open until the peer
// goes away. Any thread.
class SilentPeer {
 public:
  // Throws std::runtime_error when it cannot listen.
  SilentPeer();
  // Closes every connection and joins its thread.
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  void Serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace morvanta::testkit
