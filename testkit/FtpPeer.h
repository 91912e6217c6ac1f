// A real FTP server (pyftpdlib) on 127.0.0.1 with one user who may read and
// write below Root(), for tests of code that uploads or fetches files. It
// runs from construction until destruction. One thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testkit/TempDir.h"

namespace morvanta::testkit {

class BackgroundProcess;

class FtpPeer {
 public:
  // Throws std::runtime_error, with the server's output, when it does not start.
  explicit FtpPeer(std::string user = "tester", std::string password = "secret");
  // Stops the server (TERM, then KILL after a bound).
  ~FtpPeer();
  FtpPeer(const FtpPeer&) = delete;
  FtpPeer& operator=(const FtpPeer&) = delete;

  int Port() const { return port_; }
  // "ftp://127.0.0.1:PORT", without credentials or a trailing slash.
  std::string Url() const;
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // The folder the user sees as "/", without a trailing slash.
  const std::string& Root() const { return root_; }
  // The commands received so far, in order, each as sent ("STOR f.txt";
  // the server shows passwords as "PASS ******").
  std::vector<std::string> Commands() const;

 private:
  TempDir dir_;
  std::string user_;
  std::string password_;
  std::string root_;
  std::string log_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> server_;
};

}  // namespace morvanta::testkit
