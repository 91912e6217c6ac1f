#include "foundation/qvLogs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"

namespace morvanta {
namespace {

constexpr mode_t kLogFileMode = 0640;
constexpr mode_t kLogFolderMode = 0750;

// Guards every field below and the log files themselves.
std::recursive_mutex LogLock;
std::string LogFolder;            // guarded by LogLock
int32_t LogFileNumber = 0;        // guarded by LogLock
bool FirstWrite = true;           // guarded by LogLock
std::string WorkingPathOverride;  // set only by tests, before logging starts
std::atomic<int32_t> MaxLogFilesValue{100};
std::atomic<bool> ConsoleModeFlag{false};
std::atomic<int> PipeRead{-1};
std::atomic<int> PipeWrite{-1};

void WriteStdout(std::string_view text) {
  WriteFully(STDOUT_FILENO, text.data(), text.size());
}

void PrintLine(const std::string& text) {
  WriteStdout(text + "\n");
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string MainLogName(int32_t number) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%4.4d.log", number);
  return LogFolder + buf;
}

// Requires: LogLock held.
void EnsureLogFolder() {
  if (LogFolder.empty()) LogFolder = WorkingPath() + "logs/";
}

void CreateFolders(const std::string& path) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), kLogFolderMode);
}

// The main log file stays open between lines (guarded by LogLock), so a
// process out of descriptors keeps its journal and a line costs no open.
int MainFd = -1;
int32_t MainFdNumber = -1;

// Requires: LogLock held.
void CloseMainFile() {
  if (MainFd >= 0) ::close(MainFd);
  MainFd = -1;
  MainFdNumber = -1;
}

// Requires: LogLock held. The open file of LogFileNumber, unless it was
// removed or replaced since.
int OpenMainFile(const std::string& name) {
  if (MainFd >= 0 && MainFdNumber == LogFileNumber) {
    struct stat open {
    }, named{};
    if (::fstat(MainFd, &open) == 0 && open.st_nlink > 0 && ::stat(name.c_str(), &named) == 0 &&
        named.st_ino == open.st_ino && named.st_dev == open.st_dev)
      return MainFd;
  }
  CloseMainFile();
  if (!FileExists(name)) return -1;
  MainFd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (MainFd >= 0) MainFdNumber = LogFileNumber;
  return MainFd;
}

// Requires: LogLock held. Writes one finished line (with its CR LF).
void WriteMainLine(const std::string& line) {
  EnsureLogFolder();
  if (!FileExists(LogFolder)) {
    try {
      CreateFolders(LogFolder);
    } catch (const std::exception& e) {
      PrintLine(std::string("Ошибка при создании каталога логов: ") + e.what());
    }
  }
  std::string name = MainLogName(LogFileNumber);
  const char* failure = "Не удалось создать лог-файл ";
  int fd = -1;
  if (FileExists(name)) {
    fd = OpenMainFile(name);
    if (fd < 0) return;
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (!FirstWrite && size >= 0 && size <= kMaxLogFileSize) {
      // Append below.
    } else {
      CloseMainFile();
      fd = -1;
      if (!FirstWrite) {
        ++LogFileNumber;
        if (LogFileNumber >= MaxLogFilesValue.load()) LogFileNumber = 0;
      }
      name = MainLogName(LogFileNumber);
      failure = "Не удалось продолжить запись в лог-файл ";
    }
  } else {
    CloseMainFile();
  }
  if (fd < 0) {
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
    if (fd < 0) {
      PrintLine(failure + name);
      return;
    }
    MainFd = fd;
    MainFdNumber = LogFileNumber;
  }
  ::lseek(fd, 0, SEEK_END);
  bool written = WriteFully(fd, line.data(), line.size()) == 0;
  if (!written) {
    CloseMainFile();
    return;
  }
  FirstWrite = false;
  if (ConsoleModeFlag.load()) {
    int pipeFd = PipeWrite.load();
    if (pipeFd < 0) {
      WriteStdout(line);
    } else {
      // Non-blocking: what does not fit into a full pipe is lost for the
      // console, never for the file.
      [[maybe_unused]] ssize_t n = ::write(pipeFd, line.data(), line.size());
    }
  }
}

std::string Stamp(const char* pattern) {
  return FormatDateTime(pattern, Now());
}

}  // namespace

std::string EscapeControlChars(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) {
      out += "&#00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void LogMessage(std::string_view text) {
  std::string line =
      "[" + Stamp("dd.mm.yy hh:nn:ss.zzz") + "] " + EscapeControlChars(text) + "\r\n";
  std::lock_guard<std::recursive_mutex> lock(LogLock);
  WriteMainLine(line);
}

void LogMessageParts(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view p : parts) text += p;
  LogMessage(text);
}

void LogSec(std::string_view kind, std::string_view address, std::string_view user,
            std::string_view text) {
  if (kind.size() > 10) throw Exception("Слишком длинное название разновидности лога");
  for (char c : kind) {
    if (c < 'a' || c > 'z') throw Exception("Название лога может включать только символы латиницы");
  }
  TDateTime now = Now();
  std::string day = FormatDateTime("dd.mm.yyyy", now);
  std::string line = "[" + FormatDateTime("dd.mm.yyyy hh:mm:ss.zzz", now) + "] " +
                     EscapeControlChars(address) + " | " + EscapeControlChars(user) + " | " +
                     EscapeControlChars(text) + "\r\n";

  std::lock_guard<std::recursive_mutex> lock(LogLock);
  EnsureLogFolder();
  std::string folder = LogFolder.substr(0, LogFolder.size() - 1) + "-" + std::string(kind) + "/";
  if (!FileExists(folder)) {
    try {
      CreateFolders(folder);
    } catch (const std::exception& e) {
      throw EInOutError(e.what());
    }
  }
  auto fileFor = [&](int i) { return folder + day + "-" + std::to_string(i) + ".log"; };
  int i = 0;
  while (FileExists(fileFor(i + 1))) ++i;
  std::string name = fileFor(i);
  int fd = -1;
  if (FileExists(name)) {
    fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || static_cast<int64_t>(line.size()) - 2 + size > kMaxLogFileSize) {
      ::close(fd);
      fd = -1;
      name = fileFor(i + 1);
    }
  }
  if (fd < 0) {
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0) return;
  }
  ::lseek(fd, 0, SEEK_END);
  WriteFully(fd, line.data(), line.size());
  ::close(fd);
}

void GetCurrentLogInfo(int32_t& number, int32_t& size) {
  std::lock_guard<std::recursive_mutex> lock(LogLock);
  EnsureLogFolder();
  number = LogFileNumber;
  size = 0;
  struct stat st {};
  if (::stat(MainLogName(LogFileNumber).c_str(), &st) == 0) size = static_cast<int32_t>(st.st_size);
}

void SetMaxLogFiles(int32_t count) {
  MaxLogFilesValue.store(count < 2 ? 2 : count);
}
int32_t MaxLogFiles() {
  return MaxLogFilesValue.load();
}

void SetConsoleMode(bool on) {
  ConsoleModeFlag.store(on);
}
bool ConsoleMode() {
  return ConsoleModeFlag.load();
}

void CreateLogPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw EInOutError("Не удалось создать канал данных для логгирования");
  }
  int flags = ::fcntl(fds[1], F_GETFL);
  ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  PipeRead.store(fds[0]);
  PipeWrite.store(fds[1]);
}

void PumpLogPipe(bool wait) {
  int fd = PipeRead.load();
  if (fd < 0) return;
  if (wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return;
  }
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) {
    // Nothing to copy: the main thread's wait loop still paces itself.
    SleepMs(100);
    return;
  }
  std::string buf(static_cast<size_t>(waiting), '\0');
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n > 0) WriteStdout(std::string_view(buf.data(), static_cast<size_t>(n)));
}

std::string GetSpecialDir(int) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

std::string WorkingPath() {
  if (!WorkingPathOverride.empty()) return WorkingPathOverride;
  std::string dir = GetSpecialDir();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

void TEST_ResetLog(const std::string& workingPath) {
  std::lock_guard<std::recursive_mutex> lock(LogLock);
  WorkingPathOverride = workingPath;
  CloseMainFile();
  LogFolder.clear();
  LogFileNumber = 0;
  FirstWrite = true;
}

}  // namespace morvanta
