#include "foundation/qvLogs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "testkit/FakeClock.h"
#include "testkit/SmallDisk.h"
#include "testkit/TempDir.h"
#include "testkit/TextShape.h"

namespace morvanta {
namespace {

using testkit::TempDir;

// The messages of a journal file in order. A line without its time stamp
// or its CRLF comes back whole after a "!", so that it fails a comparison.
std::vector<std::string> Messages(std::string_view file) {
  std::vector<std::string> out;
  while (!file.empty()) {
    const size_t end = file.find("\r\n");
    const std::string_view line = file.substr(0, end);
    const size_t stamp = line.find("] ") + 2;  // 1 when there is none
    if (end != std::string_view::npos && stamp > 1 &&
        testkit::MatchesShape(line.substr(0, stamp), "[N.N.N N:N:N.N] ")) {
      out.emplace_back(line.substr(stamp));
    } else {
      out.push_back("!" + std::string(line));
    }
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 2);
  }
  return out;
}

// Sets a file's size exactly (contents do not matter to the journal).
void Resize(const std::string& path, off_t size) {
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// Captures what the code under test writes to one of its standard
// descriptors (standard output unless told).
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& file, int target = STDOUT_FILENO)
      : file_(file), target_(target) {
    ::fflush(stdout);
    ::fflush(stderr);
    saved_ = ::dup(target_);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, target_);
    ::close(fd);
  }
  ~StdoutCapture() { Restore(); }
  std::string Take() {
    Restore();
    return testkit::ReadFile(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int target_;
  int saved_ = -1;
};

TEST(Journal, FirstWriteOfRunEmptiesFileZero) {
  TempDir dir;
  dir.Write("logs/0000.log", "old run\r\n");
  testkit::FakeClock clock(EncodeDateTime(2025, 3, 7, 14, 5, 9, 31));
  testkit::ScopedClock use(clock);
  TEST_ResetLog(dir.Path() + "/");

  LogMessage("first");
  LogMessageParts({"a", "b", "c"});
  EXPECT_EQ(dir.Read("logs/0000.log"),
            "[07.03.25 14:05:09.031] first\r\n[07.03.25 14:05:09.031] abc\r\n");
  int32_t number = -1, size = -1;
  GetCurrentLogInfo(number, size);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(size, 60);
}

TEST(Journal, RollsOverAtOneMebibyteAndWraps) {
  TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  SetMaxLogFiles(0);  // counts as 2
  EXPECT_EQ(MaxLogFiles(), 2);
  dir.Write("logs/0001.log", "stale\r\n");

  LogMessage("one");
  const std::string f0 = dir.File("logs/0000.log"), f1 = dir.File("logs/0001.log");
  Resize(f0, kMaxLogFileSize);  // exactly the limit: still appended to
  LogMessage("two");
  EXPECT_GT(std::filesystem::file_size(f0), uint64_t(kMaxLogFileSize));
  EXPECT_EQ(dir.Read("logs/0001.log"), "stale\r\n");

  LogMessage("three");  // over the limit: moves on and empties the next file
  EXPECT_NE(dir.Read("logs/0001.log").find("] three\r\n"), std::string::npos);
  EXPECT_EQ(dir.Read("logs/0001.log").find("stale"), std::string::npos);

  Resize(f1, kMaxLogFileSize + 1);
  LogMessage("four");  // the ring wraps to 0000, emptied first
  std::string zero = dir.Read("logs/0000.log");
  EXPECT_EQ(zero.size(), zero.find("] four\r\n") + 8);
  EXPECT_EQ(zero[0], '[');
  int32_t number = -1, size = -1;
  GetCurrentLogInfo(number, size);
  EXPECT_EQ(number, 0);
}

// Sixteen threads write lines that fill several files: every line lands
// whole, once, in its thread's order, and the files turn where they should.
TEST(Journal, SixteenThreadsWriteWholeLinesInTheirOrder) {
  TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  constexpr int kThreads = 16, kLines = 500;
  const std::string tail(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &tail] {
      auto line = [&](int i) {
        LogMessage("thread " + std::to_string(t) + " line " + std::to_string(i) + " ж\n" + tail);
      };
      if (t % 2 == 0) {
        for (int i = 0; i < kLines; ++i) line(i);
        return;
      }
      // The odd threads hold their lines back in groups of five (one nested).
      for (int i = 0; i < kLines;) {
        TJournalBatch group;
        line(i++);
        {
          TJournalBatch nested;
          line(i++);
        }
        while (i % 5 != 0) line(i++);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<int> next(kThreads, 0);
  int files = 0;
  for (; dir.Exists("logs/" + std::string(files < 10 ? "000" : "00") + std::to_string(files) +
                    ".log");
       ++files) {
    std::string name = std::string(files < 10 ? "000" : "00") + std::to_string(files) + ".log";
    std::string all = dir.Read("logs/" + name);
    for (const std::string& message : Messages(all)) {
      int t = -1, i = -1;
      std::sscanf(message.c_str(), "thread %d line %d", &t, &i);
      ASSERT_TRUE(t >= 0 && t < kThreads &&
                  message == "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                 " ж&#000A" + tail)
          << name << " holds only whole lines: " << message.substr(0, 80);
      EXPECT_EQ(i, next[size_t(t)]) << "thread " << t << " in " << name;
      next[size_t(t)] = i + 1;
    }
    const size_t lastStart = all.size() < 3 ? 0 : all.rfind("\r\n", all.size() - 3) + 2;
    EXPECT_LE(lastStart, size_t(kMaxLogFileSize)) << name << " took a line after its limit";
  }
  EXPECT_GE(files, 3);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// Lines held back by a batch are written when it ends, together and in order.
TEST(Journal, ABatchWritesItsLinesTogetherWhenItEnds) {
  TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  LogMessage("before");
  {
    TJournalBatch batch;
    LogMessage("first");
    LogMessage("second\nline");
    EXPECT_EQ(Messages(dir.Read("logs/0000.log")), std::vector<std::string>{"before"});
  }
  LogMessage("after");
  EXPECT_EQ(Messages(dir.Read("logs/0000.log")),
            (std::vector<std::string>{"before", "first", "second&#000Aline", "after"}));
}

// The observer sees every line once, each already in the file when it is
// called; without an observer nothing is called.
TEST(Journal, TheObserverSeesEachWrittenLine) {
  TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  std::mutex lock;
  std::vector<std::string> seen;
  int missing = 0;
  TEST_SetLogObserver([&](std::string_view line) {
    const bool inFile =
        dir.Read("logs/0000.log").find(std::string(line) + "\r\n") != std::string::npos;
    std::lock_guard<std::mutex> guard(lock);
    seen.emplace_back(line);
    if (!inFile) ++missing;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        LogMessage("observed " + std::to_string(t) + "/" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  TEST_SetLogObserver(nullptr);
  LogMessage("not observed");
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(missing, 0);
  std::set<std::string> distinct;
  for (const std::string& line : seen) distinct.insert(line.substr(line.find("observed")));
  EXPECT_EQ(distinct.size(), 200u);
}

// With the disk full a line is written whole or not at all; once there is
// room again the journal first says how many lines it missed. The console
// shows every line meanwhile.
TEST(Journal, FullDiskKeepsWholeLinesAndCountsTheLostOnes) {
  testkit::SmallDisk disk(64 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  TempDir dir;
  TEST_ResetLog(disk.Path() + "/");
  SetConsoleMode(true);
  StdoutCapture capture(dir.File("console.txt"));
  LogMessage("before");
  disk.Fill("filler");
  // The last page of the file still has room for some lines; one is cut by
  // the full disk and the rest find no room at all.
  constexpr int kLines = 40;
  std::string tail;
  for (int i = 0; i < 150; ++i) tail += "ы";  // two bytes each: a cut may split one
  for (int i = 0; i < kLines; ++i) LogMessage("full " + std::to_string(i) + " " + tail);
  std::filesystem::remove(disk.Path() + "/filler");
  LogMessage("after");
  std::string console = capture.Take();
  SetConsoleMode(false);
  std::string file = testkit::ReadFile(disk.Path() + "/logs/0000.log");
  TEST_ResetLog(dir.Path() + "/");  // lets go of the file before the disk goes

  const std::vector<std::string> messages = Messages(file);
  ASSERT_GE(messages.size(), 3u) << file;
  EXPECT_EQ(messages.front(), "before");
  size_t written = 0;
  while (written + 1 < messages.size() &&
         messages[written + 1] == "full " + std::to_string(written) + " " + tail)
    ++written;
  ASSERT_GT(written, 0u);
  ASSERT_LT(written, size_t(kLines));
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 1 + ptrdiff_t(written), messages.end()),
            (std::vector<std::string>{
                "Не записано в журнал строк: " + std::to_string(size_t(kLines) - written) +
                    " (No space left on device)",
                "after"}))
      << file;

  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), kLines + 2) << console;
  EXPECT_NE(console.find("] full " + std::to_string(kLines - 1) + " "), std::string::npos);
  EXPECT_EQ(console.find("Не записано"), std::string::npos);
}

// The file stays open between lines: with every descriptor taken the line
// still lands; a file removed meanwhile is made again, as before.
TEST(Journal, KeepsWritingWithoutFreeDescriptorsAndAfterRemoval) {
  TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  LogMessage("before");

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;  // few enough to take them all quickly
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  LogMessage("out of descriptors");
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(Messages(dir.Read("logs/0000.log")),
            (std::vector<std::string>{"before", "out of descriptors"}));

  std::filesystem::remove(dir.File("logs/0000.log"));
  LogMessage("after removal");
  std::string text = dir.Read("logs/0000.log");
  EXPECT_EQ(text.substr(text.find(']')), "] after removal\r\n");
  TEST_ResetLog(dir.Path() + "/");  // lets go of the file before the folder goes
}

// A journal file moved away is let go within a moment (its name is looked
// up again at most every 100 ms): the next lines start a file of that name.
TEST(Journal, AFileMovedAwayIsLetGo) {
  TempDir dir;
  testkit::FakeClock clock(EncodeDateTime(2025, 3, 7, 14, 5, 9, 31));
  testkit::ScopedClock use(clock);
  TEST_ResetLog(dir.Path() + "/");
  LogMessage("first");
  std::filesystem::rename(dir.File("logs/0000.log"), dir.File("logs/kept.log"));
  clock.Advance(100);
  LogMessage("second");
  EXPECT_EQ(dir.Read("logs/kept.log"), "[07.03.25 14:05:09.031] first\r\n");
  EXPECT_EQ(dir.Read("logs/0000.log"), "[07.03.25 14:05:09.131] second\r\n");
  TEST_ResetLog(dir.Path() + "/");
}

TEST(Journal, ControlCharactersCannotForgeLines) {
  EXPECT_EQ(EscapeControlChars("a\tb"), "a&#0009b");
  EXPECT_EQ(EscapeControlChars("x\r\ny\x7fé"), "x&#000D&#000Ay&#007Fé");

  TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  LogMessage("evil\r\n[01.01.25 00:00:00.000] forged");
  std::string all = dir.Read("logs/0000.log");
  EXPECT_EQ(all.find("\r\n"), all.size() - 2);
}

TEST(Journal, UnwritableFolderIsReportedNotRaised) {
  TempDir dir;
  dir.Write("logs", "a file where the folder should be");
  TEST_ResetLog(dir.Path() + "/");
  StdoutCapture capture(dir.File("stdout.txt"));
  EXPECT_NO_THROW(LogMessage("lost"));
  std::string out = capture.Take();
  EXPECT_NE(out.find("Ошибка при создании каталога логов: "), std::string::npos) << out;
  EXPECT_NE(out.find("Не удалось создать лог-файл " + dir.Path() + "/logs/0000.log"),
            std::string::npos)
      << out;
}

// A journal that cannot write says so once on the console and on standard
// error, goes on trying with every line, and once a line gets through says
// how many it missed; a later failure is said again.
TEST(Journal, AFileItCannotWriteIsSaidOncePerEpisode) {
  struct Case {
    const char* what;
    const char* blocker;  // made where the journal wants to write
    std::vector<std::string> said;
  } cases[] = {
      {"the folder is a file",
       "logs",
       {"Ошибка при создании каталога логов: ", "Не удалось создать лог-файл "}},
      {"the file is a folder", "logs/0000.log/x", {"Не удалось продолжить запись в лог-файл "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string blocker = dir.File(c.blocker);
    const std::string logs = dir.File("logs");
    TEST_ResetLog(dir.Path() + "/");
    dir.Write(c.blocker, "");
    std::string out, err;
    {
      StdoutCapture toOut(dir.File("out.txt")), toErr(dir.File("err.txt"), STDERR_FILENO);
      for (int i = 0; i < 3; ++i) LogMessage("lost " + std::to_string(i));
      std::filesystem::remove_all(logs);
      LogMessage("back");
      std::filesystem::remove_all(logs);
      dir.Write(c.blocker, "");
      LogMessage("lost again");
      err = toErr.Take();
      out = toOut.Take();
    }
    for (const std::string* stream : {&out, &err}) {
      std::vector<std::string> lines;
      for (size_t at = 0, end; (end = stream->find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(stream->substr(at, end - at));
      // Said once per episode: two episodes.
      ASSERT_EQ(lines.size(), 2 * c.said.size()) << *stream;
      for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(c.said[i % c.said.size()], 0), 0u) << lines[i];
    }
    EXPECT_NE(out.find(" " + dir.Path() + "/logs/0000.log"), std::string::npos) << out;
    std::filesystem::remove_all(logs);
    LogMessage("after");
    EXPECT_EQ(
        Messages(dir.Read("logs/0000.log")),
        (std::vector<std::string>{
            "Не записано в журнал строк: 1 (" +
                std::string(std::strerror(c.blocker == std::string("logs") ? ENOTDIR : EISDIR)) +
                ")",
            "after"}));
    TEST_ResetLog(dir.Path() + "/");
  }
}

// When standard output and standard error are one file, it is said once.
TEST(Journal, AFailureIsSaidOnceWhereBothStreamsMeet) {
  TempDir dir;
  dir.Write("logs", "a file where the folder should be");
  TEST_ResetLog(dir.Path() + "/");
  StdoutCapture toOut(dir.File("both.txt")), toErr(dir.File("both.txt"), STDERR_FILENO);
  LogMessage("lost");
  toErr.Take();
  const std::string both = toOut.Take();
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
  TEST_ResetLog(dir.Path() + "/");
}

TEST(KindLog, RefusesBadKinds) {
  TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  struct Case {
    const char* kind;
    const char* error;
  } cases[] = {
      {"Auth", "Название лога может включать только символы латиницы"},
      {"auth2", "Название лога может включать только символы латиницы"},
      {"abcdefghijk", "Слишком длинное название разновидности лога"},
  };
  for (const Case& c : cases) {
    try {
      LogSec(c.kind, "1.2.3.4", "u", "t");
      ADD_FAILURE() << c.kind;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error) << c.kind;
      EXPECT_STREQ(e.ClassName(), "Exception");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("logs-Auth")));
}

TEST(KindLog, DailyFilesFillInSequence) {
  TempDir dir;
  testkit::FakeClock clock(EncodeDateTime(2025, 3, 7, 9, 8, 7, 6));
  testkit::ScopedClock use(clock);
  TEST_ResetLog(dir.Path() + "/");

  LogSec("auth", "10.0.0.1", "ivanov", "вход");
  LogSec("auth", "10.0.0.1", "ivanov", "выход");
  EXPECT_EQ(dir.Read("logs-auth/07.03.2025-0.log"),
            "[07.03.2025 09:08:07.006] 10.0.0.1 | ivanov | вход\r\n"
            "[07.03.2025 09:08:07.006] 10.0.0.1 | ivanov | выход\r\n");

  Resize(dir.File("logs-auth/07.03.2025-0.log"), kMaxLogFileSize - 10);
  LogSec("auth", "a", "b", "does not fit");
  EXPECT_TRUE(dir.Exists("logs-auth/07.03.2025-1.log"));

  for (int i = 2; i <= 3; ++i) dir.Write("logs-auth/07.03.2025-" + std::to_string(i) + ".log", "");
  LogSec("auth", "a", "b", "goes to the last");
  EXPECT_NE(dir.Read("logs-auth/07.03.2025-3.log").find("goes to the last"), std::string::npos);

  LogSec("", "a", "b", "no kind");
  EXPECT_TRUE(dir.Exists("logs-/07.03.2025-0.log"));
  EXPECT_FALSE(dir.Exists("logs/0000.log")) << "kind lines never reach the main log";
}

TEST(ConsolePipe, BurstReachesFileWholeWhileConsoleLosesExcess) {
  TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  SetConsoleMode(true);
  CreateLogPipe();
  constexpr int kLines = 3000;  // far more than a pipe holds
  for (int i = 0; i < kLines; ++i) LogMessage("line " + std::string(100, 'y'));

  StdoutCapture capture(dir.File("console.txt"));
  PumpLogPipe(false);
  std::string console = capture.Take();
  std::string file = dir.Read("logs/0000.log");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), kLines);
  EXPECT_GT(console.size(), 0u);
  EXPECT_LT(console.size(), file.size());
  EXPECT_EQ(file.compare(0, console.size(), console), 0) << "the console copy is the file's start";
}

}  // namespace
}  // namespace morvanta
