// A real SMTP server (aiosmtpd) on 127.0.0.1 that keeps every message it is
// given, for tests of code that sends mail. It runs from construction until
// destruction. Without a login every sender is accepted.
// One thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testkit/TempDir.h"

namespace morvanta::testkit {

class BackgroundProcess;
class TestCA;

struct MailPeerOptions {
  const TestCA* startTls = nullptr;  // offer STARTTLS with this CA's server certificate
  bool requireTls = true;            // with startTls: refuse mail before STARTTLS
  // Recipients answered 550 at RCPT (compared without letter case).
  std::vector<std::string> refuseRecipients{};
};

// When set, mail is taken only after AUTH (PLAIN or LOGIN) with these, and
// AUTH only over TLS when the options offer STARTTLS.
struct MailPeerLogin {
  std::string user, password;
};

class MailPeer {
 public:
  // Throws std::runtime_error, with the server's output, when it does not start.
  explicit MailPeer(MailPeerOptions options = {}, MailPeerLogin login = {});
  // Stops the server (TERM, then KILL after a bound).
  ~MailPeer();
  MailPeer(const MailPeer&) = delete;
  MailPeer& operator=(const MailPeer&) = delete;

  int Port() const { return port_; }
  // "smtp://127.0.0.1:PORT".
  std::string Url() const;
  // The messages delivered so far as raw text, oldest first. aiosmtpd puts
  // X-Peer, X-MailFrom and X-RcptTo headers in front of what it received.
  std::vector<std::string> Messages() const;
  // Waits until at least n messages have arrived; false after timeoutMs.
  bool WaitForMessages(size_t n, int timeoutMs) const;

 private:
  TempDir dir_;
  std::string maildir_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> server_;
};

}  // namespace morvanta::testkit
