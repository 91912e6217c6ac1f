/*
 * Runs pyftpdlib as a child process on a loopback port and reads its debug log to tell which
 * commands a client sent. The constructor creates the served folder before the server starts,
 * since the server is given it as its root. The server's output goes to a log file that the
 * start-up helper reads through a callback and that Commands() parses afresh on each call.
 */
#include "testkit/FtpPeer.h"

#include <filesystem>

#include "testkit/Ports.h"
#include "testkit/Process.h"

namespace morvanta::testkit {

FtpPeer::FtpPeer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)), root_(dir_.File("root")) {
  std::filesystem::create_directories(root_);
  log_ = dir_.File("ftpd.log");
  const std::string& log = log_;
  server_ = StartListeningProgram(
      [&](int port) {
        // Debian's interpreter: the python3 first on PATH may not see python3-pyftpdlib.
        return std::make_unique<BackgroundProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{"-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                                     std::to_string(port), "-w", "-D", "-d", root_, "-u", user_,
                                     "-P", password_},
            log);
      },
      [&] { return ReadFile(log); }, port_);
}

FtpPeer::~FtpPeer() = default;

std::vector<std::string> FtpPeer::Commands() const {
  // Debug lines read "[D date] 127.0.0.1:port-[user] <- COMMAND".
  std::vector<std::string> commands;
  // The log may end in a line without a newline yet, so the end of the text also ends a line.
  const std::string log = ReadFile(log_);
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    if (size_t arrow = line.find("] <- ");
        arrow != std::string_view::npos && line.rfind("[D ", 0) == 0) {
      // Skips the five characters of "] <- ", so "[D ...] <- STOR f.txt" yields "STOR f.txt".
      std::string_view command = line.substr(arrow + 5);
      while (!command.empty() && (command.back() == '\r' || command.back() == ' '))
        command.remove_suffix(1);
      commands.emplace_back(command);
    }
    at = end + 1;
  }
  return commands;
}

std::string FtpPeer::Url() const {
  return "ftp://127.0.0.1:" + std::to_string(port_);
}

}  // namespace morvanta::testkit
