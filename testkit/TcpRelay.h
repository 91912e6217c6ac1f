// A TCP relay on 127.0.0.1 in front of a server (the database, a peer) with
// faults on command: a server that stops answering without closing anything,
// one that refuses new connections, and connections cut under the client.
// It listens from construction until destruction, on one thread of its
// own. Any thread may use it.
#pragma once

#include <memory>

namespace morvanta::testkit {

class TcpRelay {
 public:
  enum class Mode {
    kForward,  // bytes go both ways
    kStall,    // open and new connections stay up, nothing is forwarded
    kRefuse,   // nothing listens: new connections are refused; open ones forward
  };

  // Throws std::runtime_error when it cannot listen.
  explicit TcpRelay(int targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const;
  // Back to kForward, whatever was held while stalled goes on its way.
  void SetMode(Mode mode);
  // Resets every open connection.
  void CutAll();
  // Connections accepted and still open.
  int OpenConnections() const;
  // Bytes that arrived from either side while stalled and wait to go on:
  // tells a test that a call has reached the relay and now hangs.
  size_t HeldBytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morvanta::testkit
