#include "server/ServiceControl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentCache.h"
#include "server/ServerDM.h"
#include "server/ServerDispatcherUnit.h"
#include "server/ServerVersion.h"
#include "server/TaskProcess.h"
#include "server/TaskScheduler.h"
#include "server/qvSessionControl.h"

namespace morvanta {
namespace {

constexpr mode_t kPidFileMode = 0644;
constexpr int64_t kStopWaitMs = 30000;
constexpr int64_t kStopPollMs = 50;
constexpr int64_t kDaemonWaitMs = 50;

// Written by the SIGUSR1 handler and the stop-signal thread, read by the
// wait loop. Lock-free, so the handler may write it.
std::atomic<int> StopRequested{0};
static_assert(std::atomic<int>::is_always_lock_free);

void Print(const std::string& line) {
  std::string text = line + "\n";
  WriteFully(STDOUT_FILENO, text.data(), text.size());
}

void HandleStopSignal(int) {
  StopRequested = 1;
}

// SIGTERM and SIGINT are taken by one thread with sigwait. They stay blocked
// in every other thread, those of the database client included (threads
// inherit the mask), so the client cannot end the attachments under the
// server, and a mask inherited from whoever started us does not matter.
// Must run before the first thread starts.
void RouteStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    std::thread([stops] {
      int signal = 0;
      while (::sigwait(&stops, &signal) == 0) StopRequested = 1;
    }).detach();
  });
}

std::string PidFileName() {
  return WorkingPath() + "process.id";
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The pid in the pid file, or 0 when it is missing or not a plain number.
pid_t ReadPidFile() {
  std::string text;
  try {
    text = ReadFileBytes(PidFileName());
  } catch (const Exception&) {
    return 0;
  }
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

std::string ExeOf(const std::string& procEntry) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(procEntry + "/exe", ec).string();
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.ends_with(deleted))
    exe.resize(exe.size() - deleted.size());
  return exe;
}

// A pid file can outlive its process and the pid be reused: only a process
// running this very program counts as the daemon.
bool IsThisProgram(pid_t pid) {
  if (pid <= 0) return false;
  std::string self = ExeOf("/proc/self");
  std::string other = ExeOf("/proc/" + std::to_string(pid));
  return !self.empty() && self == other;
}

// 0, or the errno of the step that failed.
int WritePidFile(pid_t pid) {
  int fd = ::open(PidFileName().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPidFileMode);
  if (fd < 0) return errno;
  ::fchmod(fd, kPidFileMode);
  std::string text = std::to_string(pid);
  int err = WriteFully(fd, text.data(), text.size());
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// Watches standard input for a key press. A terminal is switched out of line
// mode for the run so that one key is enough; input that is not a terminal
// counts a byte as a key and its end as no key at all.
class KeyWatch {
 public:
  KeyWatch() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= ~tcflag_t(ICANON);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      restore_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
  }
  ~KeyWatch() {
    if (restore_) {
      ::tcflush(STDIN_FILENO, TCIFLUSH);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
  }
  bool KeyPressed() {
    if (closed_) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & POLLIN) {
      char c;
      if (restore_) return true;  // leave the key unread, as a terminal would
      if (::read(STDIN_FILENO, &c, 1) == 1) return true;
    }
    closed_ = true;
    return false;
  }

 private:
  termios saved_{};
  bool restore_ = false;
  bool closed_ = false;
};

void WaitForStop(bool console) {
  if (console) {
    KeyWatch keys;
    while (!keys.KeyPressed() && !StopRequested) PumpLogPipe(true);
  } else {
    while (!StopRequested) SleepMs(kDaemonWaitMs);
    LogMessage("SIGUSR1");
  }
}

// Builds the server, waits for the stop and takes it down in reverse order.
// An exception that escapes is journalled and ends the process with code 1.
int RunServer(bool console) {
  try {
    StopRequested = 0;
    RouteStopSignals();
    LoadKeyFiles();
    BuildContentCache();
    RegisterWebServiceTree();
    LoadAllApplications();
    auto httpServerModule = std::make_unique<THttpServerDM>();
    auto usersDispatcher = std::make_unique<TUsersDispatcher>();
    usersDispatcher->Start();
    // Its first task-table read prepares the database objects.
    auto serverDispatcher = std::make_unique<TServerDispatcher>();
    serverDispatcher->Start();

    WaitForStop(console);
    LogMessage("Пользователь нажал ESC, завершаем работу");
    // Running scripts end first, so that no worker waits on a script that loops.
    StopRunningScripts();
    PumpLogPipe(false);
    serverDispatcher.reset();
    PumpLogPipe(false);
    usersDispatcher.reset();
    PumpLogPipe(false);
    httpServerModule.reset();
    PumpLogPipe(false);
    // The file may name a daemon started from the same folder: leave it.
    if (ReadPidFile() == ::getpid()) ::unlink(PidFileName().c_str());
  } catch (const std::exception& e) {
    LogMessage(DescribeException(e));
    PumpLogPipe(false);
    return 1;
  }
  PumpLogPipe(false);
  return 0;
}

int RunConsole() {
  SetConsoleMode(true);
  Print("Стартуем в режиме консоли");
  try {
    CreateLogPipe();
  } catch (const std::exception& e) {
    Print(DescribeException(e));
    return 1;
  }
  LogMessage("Для остановки сервиса нажмите ESC...");
  return RunServer(true);
}

int StartDaemon() {
  pid_t running = ReadPidFile();
  if (running > 0 && IsThisProgram(running)) {
    Print("Morvanta уже запущен, pid " + std::to_string(running));
    return 1;
  }
  std::string pidFile = PidFileName();
  if (FileExists(pidFile) && ::unlink(pidFile.c_str()) != 0) {
    Print(
        "Cannot delete process.id, possibly process is already running or file access rights "
        "are invalid");
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    Print("Failed with fork() call");
    return 1;
  }
  if (pid > 0) {
    // A daemon whose pid is not on record could not be stopped: end it.
    if (int err = WritePidFile(pid)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::unlink(pidFile.c_str());
      Print("Cannot write process.id (" + std::string(std::strerror(err)) +
            "), the started process " + std::to_string(pid) + " is stopped");
      return 1;
    }
    Print("Процесс запущен pid " + std::to_string(pid));
    return 0;
  }
  // The daemon leaves the terminal's session and its descriptors behind.
  ::setsid();
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    if (devNull > STDERR_FILENO) ::close(devNull);
  }
  LogMessage("Процесс запущен, pid " + std::to_string(::getpid()));
  struct sigaction sa {};
  sa.sa_handler = HandleStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGUSR1, &sa, nullptr);
  return RunServer(false);
}

int StopDaemon() {
  std::string pidFile = PidFileName();
  if (!FileExists(pidFile)) {
    Print("Morvanta не запущен, или файл process.id не найден");
    return 0;
  }
  pid_t pid = ReadPidFile();
  std::string text;
  try {
    text = ReadFileBytes(pidFile);
  } catch (const Exception&) {
  }
  Print("Пытаемся остановить процесс Morvanta pid " + (pid > 0 ? std::to_string(pid) : text));
  if (!IsThisProgram(pid) || ::kill(pid, SIGUSR1) != 0) {
    Print("Процесс не найден или уже остановлен");
    return 1;
  }
  int64_t start = MonotonicMs();
  while (MonotonicMs() - start <= kStopWaitMs) {
    if (!FileExists(pidFile)) {
      Print("Успешно остановлено");
      return 0;
    }
    SleepMs(kStopPollMs);
  }
  Print("Процесс все еще не завершился, останавливаем аварийно");
  if (::kill(pid, SIGKILL) != 0)
    Print("SIGKILL завершился с ошибкой, возможно процесс уже остановился");
  Print("Аварийная остановка завершена");
  return 0;
}

void PrintUsage() {
  Print("Run options:");
  Print("morvanta console | --console - run as console app (debug use only !)");
  Print("morvanta start | --start - start as service");
  Print("morvanta stop | --stop - stop service");
  Print("morvanta help | --help - show this help");
}

}  // namespace

int RunServiceControl(const std::vector<std::string>& args) {
  LoadServerVersion();
  Print("Morvanta " + ServerVersion());

  SetConsoleMode(false);
  const std::string option = args.empty() ? "help" : args[0];
  if (option == "help" || option == "--help") {
    PrintUsage();
    return 0;
  }
  if (option == "console" || option == "--console") return RunConsole();
  if (option == "start" || option == "--start") return StartDaemon();
  if (option == "stop" || option == "--stop") return StopDaemon();
  Print("Unknown option: " + option);
  return 1;
}

}  // namespace morvanta
