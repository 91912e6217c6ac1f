// Runs a program to its end and captures what it printed. Tests use it to
// drive the two programs as an administrator would.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace morvanta::testkit {

struct RunOptions {
  std::string workingDir;       // empty: the test's own
  std::optional<uid_t> asUser;  // drop to this user and group (needs root)
  std::string input;            // written to the program's standard input
};

struct ProcessResult {
  int exitCode = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options = {});

// A program left running while a test talks to it, its standard output and
// error going to a log file. Stopped (TERM, then KILL after a bound) when the
// object goes away; it also gets TERM if the thread that started it ends
// first. One thread.
class BackgroundProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::string& logPath);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // False once the program has ended; it is then reaped.
  bool Running();
  // Sends TERM, waits up to graceMs for the end, then KILL. Returns at once
  // when the program has already ended.
  void Stop(int graceMs = 5000);

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// True once the process has ended: no such process, or one that waits, as
// a zombie, for its parent to reap it.
bool ProcessGone(pid_t pid);

// The uid of "nobody", for tests of files a user may not read or write.
uid_t NobodyUid();

}  // namespace morvanta::testkit
