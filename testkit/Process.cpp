/*
 * Two ways to run a program by fork and execv. RunProgram stays with it, feeding its input and
 * collecting both outputs through pipes in one poll loop, then reaps it and returns the exit code.
 * BackgroundProcess sends the output to a log and returns at once; Running() reaps without
 * blocking and sets ended_, which Stop() relies on before it signals. In both, a child that gives
 * up before execv exits with 126, and one whose execv fails with 127.
 */
#include "testkit/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace morvanta::testkit {

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends at execv, while the dup2 copies on 0 to 2 stay
  // open. A child still holding the write end of its own input would never see that input end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0) _exit(126);
    // setuid comes last because the two calls before it need root. The uid doubles as the group
    // id: 1000 gives user 1000 and group 1000.
    if (options.asUser) {
      uid_t uid = *options.asUser;
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(126);
    }
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  size_t written = 0;
  int inFd = in[1];
  if (options.input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int outFd = out[0], errFd = err[0];
  // Both outputs are drained together, since a program blocked on a full error pipe would never
  // finish the other. A closed one is -1, which poll skips.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed write, as when the program has closed its input, drops the rest.
      if (n < 0 || written == options.input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // KILL is signal 9, so a program ended by it gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& logPath) {
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) throw std::runtime_error("cannot write " + logPath);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(log);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // A test that crashes must not leave its peers running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before the prctl call, its death signal would never come; the changed
    // parent pid reveals that.
    if (::getppid() != parent) _exit(126);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::close(log);
}

BackgroundProcess::~BackgroundProcess() {
  Stop();
}

bool BackgroundProcess::Running() {
  if (ended_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Once reaped, the pid may be reused by the system, so ended_ bars any later waitpid or kill on
  // it.
  if (r == pid_ || (r < 0 && errno != EINTR)) ended_ = true;
  return !ended_;
}

void BackgroundProcess::Stop(int graceMs) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  // A pidfd becomes readable when the program ends, so waiting needs no sleeps.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // KILL cannot be caught, so the wait below needs no deadline.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }
}

bool ProcessGone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A zombie's line reads "State: Z (zombie)"; a missing file yields no lines and falls through
    // to true.
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
  }
  return true;
}

uid_t NobodyUid() {
  passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

}  // namespace morvanta::testkit
