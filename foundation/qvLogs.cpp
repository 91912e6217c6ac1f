#include "foundation/qvLogs.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"

namespace morvanta {
namespace {

constexpr mode_t kLogFileMode = 0640;
constexpr mode_t kLogFolderMode = 0750;

// Guards every field below and the log files themselves. Only the thread
// that writes a batch takes it for the main log, so it never waits behind
// another request's line.
std::recursive_mutex LogLock;
std::string LogFolder;            // guarded by LogLock
int32_t LogFileNumber = 0;        // guarded by LogLock
bool FirstWrite = true;           // guarded by LogLock
int64_t LostLines = 0;            // guarded by LogLock: lines the file missed
int LostErrno = 0;                // guarded by LogLock: why the last one was missed
bool FailureSaid = false;         // guarded by LogLock: this loss of the file was reported
std::string WorkingPathOverride;  // set only by tests, before logging starts
std::atomic<int32_t> MaxLogFilesValue{100};
std::atomic<bool> ConsoleModeFlag{false};
std::atomic<int> PipeRead{-1};
std::atomic<int> PipeWrite{-1};

// Main-log lines wait here in the order LogMessage took them. The caller
// that finds nobody writing takes every waiting line and writes them with
// one write; callers that arrive meanwhile wait until a writer has taken
// care of their line. So a line is in the file (or counted lost) when
// LogMessage returns, as before, but a busy journal costs one write per
// batch instead of several system calls per line under a global lock.
std::mutex QueueLock;
std::string QueueBytes;             // guarded by QueueLock
std::vector<size_t> QueueEnds;      // guarded by QueueLock: end of each line in QueueBytes
std::string SpareBytes;             // guarded by QueueLock: a drained buffer kept for reuse
std::vector<size_t> SpareEnds;      // guarded by QueueLock
uint64_t Accepted = 0;              // guarded by QueueLock: lines taken so far
std::atomic<uint64_t> Finished{0};  // written under QueueLock: lines written or lost so far
std::atomic<uint32_t> Batches{0};   // written under QueueLock: batches done, a futex word
std::atomic<int> Sleepers{0};       // threads asleep on Batches
bool Writing = false;               // guarded by QueueLock

void WriteStdout(std::string_view text) {
  WriteFully(STDOUT_FILENO, text.data(), text.size());
}

// Says why the journal cannot write, on standard output (the console) and
// on standard error, once until a line gets through again: a journal that
// cannot write must not go unnoticed, nor repeat itself for every line.
// Requires: LogLock held.
void ReportFailure(const std::string& text) {
  if (FailureSaid) return;
  const int error = errno;  // the caller counts the loss under it
  const std::string line = text + "\n";
  WriteStdout(line);
  struct stat out {
  }, err{};
  const bool same = ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                    out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  if (!same) WriteFully(STDERR_FILENO, line.data(), line.size());
  errno = error;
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

// The main log file stays open between batches (guarded by LogLock), so a
// process out of descriptors keeps its journal and a batch costs no open.
int MainFd = -1;
int32_t MainFdNumber = -1;
ino_t MainIno = 0;     // of the open file
dev_t MainDev = 0;     // of the open file
std::string MainName;  // the file of MainNameNumber
int32_t MainNameNumber = -1;
int64_t NameCheckedMs = 0;  // when the name was last looked up
constexpr int64_t kNameCheckMs = 100;

// Requires: LogLock held.
void CloseMainFile() {
  if (MainFd >= 0) ::close(MainFd);
  MainFd = -1;
  MainFdNumber = -1;
}

// Requires: LogLock held. The file the next line goes to, with its size:
// the current one while it is at most 1 MiB, else (and on the run's first
// write) the next one of the ring, emptied. -1 when none can be opened or
// made (reported as before).
int PrepareMainFile(int64_t& size) {
  if (MainNameNumber != LogFileNumber) {
    MainName = MainLogName(LogFileNumber);
    MainNameNumber = LogFileNumber;
  }
  std::string name = MainName;
  // The open file stays the journal while it has a name: removed (or
  // replaced by another file) it is let go at once. That the name still
  // leads to it (it was not moved away) is checked at most every 100 ms, as
  // a lookup by name costs as much as the write.
  struct stat named {};
  bool exists = false, current = false;
  const int64_t now = MonotonicMs();
  if (MainFd >= 0 && MainFdNumber == LogFileNumber && now - NameCheckedMs < kNameCheckMs &&
      ::fstat(MainFd, &named) == 0 && named.st_nlink > 0) {
    exists = current = true;
  } else {
    exists = ::stat(name.c_str(), &named) == 0;
    NameCheckedMs = now;
    current = exists && MainFd >= 0 && MainFdNumber == LogFileNumber && named.st_ino == MainIno &&
              named.st_dev == MainDev;
  }
  const char* failure = "Не удалось создать лог-файл ";
  if (exists) {
    if (!current) {
      CloseMainFile();
      int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        ReportFailure("Не удалось продолжить запись в лог-файл " + name);
        return -1;
      }
      if (::fstat(fd, &named) != 0) {
        ::close(fd);
        return -1;
      }
      MainFd = fd;
      MainFdNumber = LogFileNumber;
      MainIno = named.st_ino;
      MainDev = named.st_dev;
    }
    size = named.st_size;
    if (!FirstWrite && size <= kMaxLogFileSize) return MainFd;
    CloseMainFile();
    if (!FirstWrite) {
      ++LogFileNumber;
      if (LogFileNumber >= MaxLogFilesValue.load()) LogFileNumber = 0;
    }
    name = MainLogName(LogFileNumber);
    failure = "Не удалось продолжить запись в лог-файл ";
  } else {
    CloseMainFile();
    if (!FileExists(LogFolder)) {
      try {
        CreateFolders(LogFolder);
      } catch (const std::exception& e) {
        ReportFailure(std::string("Ошибка при создании каталога логов: ") + e.what());
      }
    }
  }
  int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
  if (fd < 0 || ::fstat(fd, &named) != 0) {
    if (fd >= 0) ::close(fd);
    ReportFailure(failure + name);
    return -1;
  }
  MainFd = fd;
  MainFdNumber = LogFileNumber;
  MainIno = named.st_ino;
  MainDev = named.st_dev;
  size = 0;
  return fd;
}

// Lines of a batch: bytes and the end of each line in them.
struct TLines {
  std::string_view bytes;
  const size_t* ends;
  size_t count;
  size_t Begin(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  size_t Length(size_t i) const { return ends[i] - Begin(i); }
};

// Appends Now as "dd.mm.yy hh:nn:ss.zzz", the main log's stamp, without the
// pattern machinery: every line pays for it.
void AppendMainStamp(std::string& out) {
  const TDateParts t = DecodeDateTime(Now());
  char text[21];
  auto two = [&](int at, int value) {
    text[at] = static_cast<char>('0' + value / 10 % 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  two(0, t.day);
  text[2] = '.';
  two(3, t.month);
  text[5] = '.';
  two(6, t.year % 100);
  text[8] = ' ';
  two(9, t.hour);
  text[11] = ':';
  two(12, t.minute);
  text[14] = ':';
  two(15, t.second);
  text[17] = '.';
  text[18] = static_cast<char>('0' + t.msec / 100 % 10);
  two(19, t.msec % 100);
  out.append(text, sizeof text);
}

// Requires: LogLock held. Writes the lines to the main log, each one whole
// or not at all: a write cut short (a full disk) is cut back to the last
// whole line, and what is missed is counted. The first batch that gets
// through after a loss begins with one line saying how many were lost.
void WriteMainLines(std::string_view batch, const std::vector<size_t>& ends) {
  EnsureLogFolder();
  std::string withNote;
  std::vector<size_t> noteEnds;
  TLines lines{batch, ends.data(), ends.size()};
  size_t firstOwn = 0;  // the lines before it are our own note
  if (LostLines > 0) {
    withNote = "[";
    AppendMainStamp(withNote);
    withNote += "] Не записано в журнал строк: " + std::to_string(LostLines) + " (" +
                std::strerror(LostErrno) + ")\r\n";
    const size_t noteSize = withNote.size();
    withNote.append(batch);
    noteEnds.reserve(ends.size() + 1);
    noteEnds.push_back(noteSize);
    for (size_t end : ends) noteEnds.push_back(noteSize + end);
    lines = TLines{withNote, noteEnds.data(), noteEnds.size()};
    firstOwn = 1;
  }
  auto lose = [&](size_t from, int error) {
    for (size_t i = from; i < lines.count; ++i) LostLines += i >= firstOwn ? 1 : 0;
    if (from < lines.count) LostErrno = error;
  };
  size_t next = 0;
  while (next < lines.count) {
    int64_t size = 0;
    const int fd = PrepareMainFile(size);
    if (fd < 0) {
      lose(next, errno);
      FailureSaid = true;  // every later batch tries again, quietly
      return;
    }
    // The size test comes before each line, so the line that crosses the
    // limit still goes into this file.
    size_t stop = next;
    int64_t grown = size;
    do {
      grown += static_cast<int64_t>(lines.Length(stop));
      ++stop;
    } while (stop < lines.count && grown <= kMaxLogFileSize);
    const size_t from = lines.Begin(next), to = lines.Begin(stop - 1) + lines.Length(stop - 1);
    size_t done = 0;
    int error = 0;
    while (done < to - from) {
      ssize_t n = ::write(fd, lines.bytes.data() + from + done, to - from - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (error != 0) {
      size_t whole = next;
      while (whole < stop && lines.ends[whole] - from <= done) ++whole;
      const size_t kept = whole == next ? 0 : lines.ends[whole - 1] - from;
      if (kept != done &&
          ::ftruncate(fd, static_cast<off_t>(size) + static_cast<off_t>(kept)) != 0) {
        // The cut line stays; the next write starts on a line of its own.
        static constexpr char kEnd[] = "\r\n";
        [[maybe_unused]] ssize_t n = ::write(fd, kEnd, 2);
      }
      if (whole > next) {
        FirstWrite = false;
        FailureSaid = false;
        if (firstOwn > 0 && next == 0) LostLines = 0;
      }
      lose(whole, error);
      CloseMainFile();
      return;
    }
    FirstWrite = false;
    FailureSaid = false;
    if (next < firstOwn) LostLines = 0;
    next = stop;
  }
}

// Copies the lines to the console, whatever became of them in the file. The
// pipe does not block: pieces of whole lines of at most PIPE_BUF bytes go in
// whole or not at all, the rest is lost for the console once it is full.
void WriteConsole(std::string_view batch, const std::vector<size_t>& ends) {
  int pipeFd = PipeWrite.load();
  if (pipeFd < 0) {
    WriteStdout(batch);
    return;
  }
  size_t from = 0;
  size_t i = 0;
  while (i < ends.size()) {
    size_t to = ends[i++];
    while (i < ends.size() && ends[i] - from <= PIPE_BUF) to = ends[i++];
    if (::write(pipeFd, batch.data() + from, to - from) < 0) return;
    from = to;
  }
}

// Writes the batch; never raises and never journals (the writer would wait
// for itself).
void WriteBatch(std::string_view batch, const std::vector<size_t>& ends) noexcept {
  try {
    std::lock_guard<std::recursive_mutex> lock(LogLock);
    WriteMainLines(batch, ends);
    if (ConsoleModeFlag.load()) WriteConsole(batch, ends);
  } catch (...) {
    // Out of memory for the note: the lines are lost, the callers go on.
  }
}

// Waits until the batch being written when turn was read is done, spinning
// a little first: a batch takes microseconds, a sleep and wake-up more.
void AwaitBatch(uint32_t turn) {
  for (int i = 0; i < 100 && Batches.load() == turn; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  if (Batches.load() != turn) return;
  Sleepers.fetch_add(1);
  while (Batches.load() == turn) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Batches), FUTEX_WAIT_PRIVATE, turn, nullptr,
              nullptr, 0);
  }
  Sleepers.fetch_sub(1);
}

// Tests: the observer of main-log lines (see TEST_SetLogObserver).
std::mutex ObserverLock;
std::shared_ptr<const std::function<void(std::string_view)>> Observer;  // guarded by ObserverLock

// Hands each line of a written batch, without its line end, to the observer.
void NotifyObserver(std::string_view batch, const std::vector<size_t>& ends) {
  std::shared_ptr<const std::function<void(std::string_view)>> observer;
  {
    std::lock_guard<std::mutex> guard(ObserverLock);
    observer = Observer;
  }
  if (!observer) return;
  size_t from = 0;
  for (size_t to : ends) {
    std::string_view line = batch.substr(from, to - from);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    (*observer)(line);
    from = to;
  }
}

// Appends finished lines (each with its CR LF; lineEnds[i] is the end of
// line i in bytes) to the queue and returns once they were written: by this
// thread, with whatever else waits, or by another writer meanwhile.
void SubmitLines(std::string_view bytes, const size_t* lineEnds, size_t count) {
  std::unique_lock<std::mutex> queue(QueueLock);
  const size_t base = QueueBytes.size();
  QueueBytes.append(bytes);
  for (size_t i = 0; i < count; ++i) QueueEnds.push_back(base + lineEnds[i]);
  Accepted += count;
  const uint64_t mine = Accepted;
  while (Writing) {
    const uint32_t turn = Batches.load();
    queue.unlock();
    AwaitBatch(turn);
    if (Finished.load() >= mine) return;
    queue.lock();
  }
  Writing = true;
  std::string batch;
  std::vector<size_t> ends;
  batch.swap(QueueBytes);
  ends.swap(QueueEnds);
  QueueBytes.swap(SpareBytes);
  QueueEnds.swap(SpareEnds);
  const uint64_t last = Accepted;
  queue.unlock();
  WriteBatch(batch, ends);
  NotifyObserver(batch, ends);
  batch.clear();
  ends.clear();
  queue.lock();
  SpareBytes.swap(batch);
  SpareEnds.swap(ends);
  Finished.store(last);
  Batches.fetch_add(1);
  Writing = false;
  queue.unlock();
  // The waiters whose lines were in the batch go; the first of the others
  // to come writes the next one.
  if (Sleepers.load() > 0) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Batches), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
  }
}

// Appends text with every control character replaced (see EscapeControlChars).
void AppendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) {
      const char code[] = {'&', '#', '0', '0', kHex[b >> 4], kHex[b & 15]};
      out.append(code, sizeof code);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string EscapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

namespace {

// The lines a thread holds back while a TJournalBatch lives on it.
struct THeldLines {
  int depth = 0;
  std::string bytes;
  std::vector<size_t> ends;
};
thread_local THeldLines Held;

void AppendLine(std::string& out, std::string_view text) {
  out += '[';
  AppendMainStamp(out);
  out += "] ";
  AppendEscaped(out, text);
  out += "\r\n";
}

}  // namespace

TJournalBatch::TJournalBatch() {
  ++Held.depth;
}

TJournalBatch::~TJournalBatch() {
  if (--Held.depth > 0 || Held.ends.empty()) return;
  try {
    SubmitLines(Held.bytes, Held.ends.data(), Held.ends.size());
  } catch (...) {
    // Out of memory for the queue: the lines are lost, the caller goes on.
  }
  Held.bytes.clear();
  Held.ends.clear();
}

void LogMessage(std::string_view text) {
  if (Held.depth > 0) {
    AppendLine(Held.bytes, text);
    Held.ends.push_back(Held.bytes.size());
    return;
  }
  std::string line;
  line.reserve(text.size() + 28);
  AppendLine(line, text);
  const size_t end = line.size();
  SubmitLines(line, &end, 1);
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
  // The executable does not move while it runs: read the link once.
  static const std::string dir = [] {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
  }();
  return dir;
}

const std::string& WorkingPath() {
  if (!WorkingPathOverride.empty()) return WorkingPathOverride;
  static const std::string path = [] {
    std::string dir = GetSpecialDir();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
  }();
  return path;
}

void TEST_SetLogObserver(std::function<void(std::string_view line)> observer) {
  std::lock_guard<std::mutex> guard(ObserverLock);
  Observer =
      observer ? std::make_shared<const std::function<void(std::string_view)>>(std::move(observer))
               : nullptr;
}

void TEST_ResetLog(const std::string& workingPath) {
  std::lock_guard<std::recursive_mutex> lock(LogLock);
  WorkingPathOverride = workingPath;
  CloseMainFile();
  MainNameNumber = -1;
  LogFolder.clear();
  LogFileNumber = 0;
  FirstWrite = true;
  LostLines = 0;
  FailureSaid = false;
}

}  // namespace morvanta
