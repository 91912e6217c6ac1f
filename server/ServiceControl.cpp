#include "server/ServiceControl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/http/HttpClient.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/Streams.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentCache.h"
#include "server/ServerDM.h"
#include "server/ServerDispatcherUnit.h"
#include "server/ServerSettings.h"
#include "server/ServerVersion.h"
#include "server/ServiceQueues.h"
#include "server/TaskProcess.h"
#include "server/TaskScheduler.h"
#include "server/qvSessionControl.h"

namespace morvanta {
namespace {

constexpr mode_t kPidFileMode = 0644;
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

// The pid in the pid file, or 0 when it is missing or not a plain number
// (a line end after it, as an editor or a script leaves it, is fine).
pid_t ReadPidFile() {
  std::string text;
  try {
    text = ReadFileBytes(PidFileName());
  } catch (const Exception&) {
    return 0;
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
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

// 0, or the errno of the step that failed. Written beside and renamed into
// place: a `start` run at the same moment never reads a half-written file
// (and takes it for stale).
int WritePidFile(pid_t pid) {
  const std::string temporary = PidFileName() + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPidFileMode);
  if (fd < 0) return errno;
  ::fchmod(fd, kPidFileMode);
  std::string text = std::to_string(pid);
  int err = WriteFully(fd, text.data(), text.size());
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), PidFileName().c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temporary.c_str());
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

// The installation's lock, held for the whole run so that no second server
// runs on the same folder (and database): an exclusive lock on the folder
// itself, taken before the run touches its journal. False when another
// process holds it.
bool LockInstallation() {
  std::string folder = WorkingPath();
  if (folder.empty()) folder = ".";
  // Never closed: the lock lives as long as the process.
  static int fd = -1;
  if (fd >= 0) return true;
  int f = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return true;  // nothing to lock; the pid file still guards
  if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
    ::close(f);
    return false;
  }
  fd = f;
  return true;
}

const char* const kAlreadyRunning =
    "Morvanta уже запущен в этом каталоге, второй экземпляр не запускается";

// Tells the `start` command waiting in the parent how the start went: "+"
// once the settings are read and the listeners opened, or "-" and the
// reason. A console run has nobody to tell.
class StartReport {
 public:
  explicit StartReport(int fd) : fd_(fd) {}
  ~StartReport() { Close(); }
  void Ready() { Send("+\n"); }
  void Failed(const std::string& reason) { Send("-" + reason + "\n"); }

 private:
  void Send(const std::string& text) {
    if (fd_ < 0) return;
    WriteFully(fd_, text.data(), text.size());
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Bounds the shut-down: once it has run System/ShutdownTimeout, database
// calls and outgoing transfers still running are cut and journalled; one
// still going after as long again ends the process.
class ShutdownWatch {
 public:
  ShutdownWatch() : thread_([this] { Watch(); }) {}
  ~ShutdownWatch() {
    done_ = true;
    thread_.join();
  }
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

 private:
  bool WaitMs(int64_t ms) {
    const int64_t start = MonotonicMs();
    while (!done_ && MonotonicMs() - start < ms) SleepMs(kDaemonWaitMs);
    return done_;
  }
  void Watch() {
    const int seconds = Settings().ShutdownTimeout;
    if (WaitMs(int64_t{seconds} * 1000)) return;
    SetTransfersCancelled(true);
    const int calls = CancelRunningDatabaseCalls();
    LogMessage("Остановка идет дольше " + std::to_string(seconds) +
               " с: прерваны обращения к БД (" + std::to_string(calls) +
               ") и исходящие передачи данных");
    if (WaitMs(int64_t{seconds} * 1000)) return;
    LogMessage("Остановка не завершилась, процесс завершается без ожидания");
    if (ReadPidFile() == ::getpid()) ::unlink(PidFileName().c_str());
    ::_exit(1);
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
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
int RunServer(bool console, StartReport& report) {
  try {
    StopRequested = 0;
    RouteStopSignals();
    LoadKeyFiles();
    BuildContentCache();
    RegisterWebServiceTree();
    LoadAllApplications();
    RemoveStaleQueueFilesEverywhere();
    auto httpServerModule = std::make_unique<THttpServerDM>();
    auto usersDispatcher = std::make_unique<TUsersDispatcher>();
    usersDispatcher->Start();
    // Its first task-table read prepares the database objects.
    auto serverDispatcher = std::make_unique<TServerDispatcher>();
    serverDispatcher->Start();
    report.Ready();

    WaitForStop(console);
    // No new connections, before the journal says the shut-down has begun;
    // running requests and tasks are asked to end below.
    httpServerModule->StopAccepting();
    LogMessage("Пользователь нажал ESC, завершаем работу");
    ShutdownWatch bounded;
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
    report.Failed(DescribeException(e));
    PumpLogPipe(false);
    return 1;
  }
  PumpLogPipe(false);
  return 0;
}

int RunConsole() {
  if (!LockInstallation()) {
    Print(kAlreadyRunning);
    return 1;
  }
  SetConsoleMode(true);
  Print("Стартуем в режиме консоли");
  try {
    CreateLogPipe();
  } catch (const std::exception& e) {
    Print(DescribeException(e));
    return 1;
  }
  LogMessage("Для остановки сервиса нажмите ESC...");
  StartReport nobody(-1);
  return RunServer(true, nobody);
}

// The last line the run wrote to its journal, without its time: the reason
// of a daemon that ended before it said how its start went.
std::string LastJournalLine() {
  std::string text;
  try {
    text = ReadFileBytes(WorkingPath() + "logs/0000.log");
  } catch (const Exception&) {
    return "";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string line = text.substr(text.find_last_of('\n') + 1);
  const size_t stamp = line.find("] ");
  if (!line.empty() && line[0] == '[' && stamp != std::string::npos) line.erase(0, stamp + 2);
  return line;
}

// What the daemon reports through the pipe: "+" when it is up, else the
// reason it failed (empty when it ended without one).
bool AwaitStart(int fd, std::string& reason) {
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
    if (text.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  if (text.rfind("+", 0) == 0) return true;
  reason = text.empty() ? "" : text.substr(1, text.find('\n') - 1);
  return false;
}

int StartDaemon() {
  pid_t running = ReadPidFile();
  if (running > 0 && IsThisProgram(running)) {
    Print("Morvanta уже запущен, pid " + std::to_string(running));
    return 1;
  }
  std::string pidFile = PidFileName();
  // A stale pid file is replaced once the new daemon is up, not deleted
  // now: a `start` at the same moment may just have put its own in place.
  // One that cannot be replaced is refused as it could not be deleted.
  if (FileExists(pidFile) && ::access(pidFile.c_str(), W_OK) != 0) {
    Print(
        "Cannot delete process.id, possibly process is already running or file access rights "
        "are invalid");
    return 1;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    Print("Failed with pipe() call");
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    Print("Failed with fork() call");
    return 1;
  }
  if (pid > 0) {
    ::close(report[1]);
    // Waits until the daemon has read its settings and opened its listeners,
    // or failed: a daemon that died at once is not reported as running.
    std::string reason;
    if (!AwaitStart(report[0], reason)) {
      int status = 0;
      int code = 1;
      if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
      if (reason.empty()) reason = LastJournalLine();
      Print("Процесс не запустился (код завершения " + std::to_string(code) + "): " + reason);
      return 1;
    }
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
  ::close(report[0]);
  StartReport started(report[1]);
  // The daemon leaves the terminal's session and its descriptors behind.
  ::setsid();
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    if (devNull > STDERR_FILENO) ::close(devNull);
  }
  // Before the journal: a second daemon must not start it afresh under the
  // first one.
  if (!LockInstallation()) {
    started.Failed(kAlreadyRunning);
    return 1;
  }
  LogMessage("Процесс запущен, pid " + std::to_string(::getpid()));
  struct sigaction sa {};
  sa.sa_handler = HandleStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGUSR1, &sa, nullptr);
  return RunServer(false, started);
}

// How long `stop` waits: the daemon's own bound of its shut-down, twice
// (the second half ends it without waiting), and a little more.
int64_t StopWaitMs() {
  int seconds = 30;
  try {
    const std::string file = GetSettingsFileName();
    if (FileExists(file)) {
      TIniFile ini(file);
      seconds = static_cast<int>(StrToIntDef(ini.ReadString("System", "ShutdownTimeout", ""), 30));
      if (seconds < 1) seconds = 30;
    }
  } catch (const std::exception&) {
  }
  return int64_t{seconds} * 2000 + 5000;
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
  const int64_t wait = StopWaitMs();
  int64_t start = MonotonicMs();
  while (MonotonicMs() - start <= wait) {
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
