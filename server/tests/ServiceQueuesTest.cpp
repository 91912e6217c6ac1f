// Writing requests into a service's input queue.
#include "server/ServiceQueues.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/qvLogs.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// A body that breaks off after its first bytes, as a dying upload does.
class BrokenStream : public TMemoryStream {
 public:
  int64_t Read(void*, int64_t) override { throw EInOutError("поток оборван"); }
};

// A body of size bytes made as it is read, 64 KiB at most per read; it can
// break off after a number of bytes, and can check on each read that what
// it gave before is already in the file (the copy streams).
class GeneratedStream : public TStream {
 public:
  GeneratedStream(int64_t size, int64_t breakAt, std::string watched = "")
      : size_(size), breakAt_(breakAt), watched_(std::move(watched)) {}
  int64_t Read(void* buffer, int64_t count) override {
    if (position_ >= breakAt_) throw EInOutError("поток оборван");
    if (!watched_.empty() && position_ > 0) {
      struct stat st {};
      if (::stat(watched_.c_str(), &st) != 0 || st.st_size < position_) wholeInMemory = true;
    }
    const int64_t n = std::min({count, int64_t(65536), size_ - position_});
    std::memset(buffer, 'a' + int(position_ / 65536 % 26), size_t(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    position_ = origin == TSeekOrigin::soBeginning ? offset
                : origin == TSeekOrigin::soEnd     ? size_ + offset
                                                   : position_ + offset;
    return position_;
  }
  bool wholeInMemory = false;

 private:
  int64_t size_, breakAt_, position_ = 0;
  std::string watched_;
};

class ServiceQueuesTest : public ::testing::Test {
 protected:
  void SetUp() override { TEST_ResetLog(dir_.Path() + "/"); }

  std::string In(const std::string& name) const { return "htdata-in/app.x/svc/" + name; }

  static int Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  }

  testkit::TempDir dir_;
};

// Line breaks inside a value cannot start lines of their own: the reader
// gets every value back as it was given, and the server's own lines win.
TEST_F(ServiceQueuesTest, LineBreaksInValuesCannotForgeLines) {
  const std::vector<std::string> values = {"hello\r\nzone=0\r\n_SourceAddress=10.9.9.9",
                                           "a\rzone=0",
                                           "a\nzone=0",
                                           "a\n\nzone=0",
                                           "100%0D%0Azone=0",
                                           "%25%",
                                           "\r\n"};
  TStringList params;
  for (const std::string& value : values) params.Add("note=" + value);
  params.Add(ParamItem("zone=0&x", "y"));
  params.Add("zone=1");
  params.Add("_SourceAddress=127.0.0.1");
  AddRequestToQueueIn("app.x", "svc", params, nullptr, "f1");
  const std::string stored = dir_.Read(In("f1.req"));
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), params.Count()) << stored;

  TStringList read;
  LoadQueuedParams(dir_.File(In("f1.req")), read);
  ASSERT_EQ(read.Count(), params.Count());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(read.ValueFromIndex(int(i)), values[i]);
  EXPECT_EQ(read.Values("zone"), "1");
  EXPECT_EQ(read.Values("_SourceAddress"), "127.0.0.1");
  EXPECT_EQ(read.Strings(int(values.size())), "zone%3D0&x=y");
}

TEST_F(ServiceQueuesTest, RequestFilesAreWrittenUnderTheCallersIdWithoutItsExtension) {
  TStringList params;
  params.Add("action=import");
  params.Add("name=Иванов");
  TMemoryStream body;
  body.WriteString("<pkg/>");  // position at the end: the whole body is still written
  EXPECT_EQ(AddRequestToQueueIn("app.x", "svc", params, &body, "abc.req"), "abc");
  EXPECT_EQ(dir_.Read(In("abc.req")), "action=import\r\nname=Иванов\r\n");
  EXPECT_EQ(dir_.Read(In("abc.pst")), "<pkg/>");
  EXPECT_FALSE(dir_.Exists(In("abc.req.tmp")));
  // Queue files hold personal data.
  EXPECT_EQ(Mode(dir_.File(In("abc.req"))), 0600);
  EXPECT_EQ(Mode(dir_.File(In("abc.pst"))), 0600);
  EXPECT_EQ(Mode(dir_.File("htdata-in/app.x")), 0700);

  const std::string guid = AddRequestToQueueIn("app.x", "svc", params, nullptr, "");
  EXPECT_EQ(guid.size(), 36u);
  EXPECT_TRUE(dir_.Exists(In(guid + ".req")));
  EXPECT_FALSE(dir_.Exists(In(guid + ".pst")));
}

TEST_F(ServiceQueuesTest, NamesOutsideOneSegmentAreRefused) {
  TStringList params;
  struct Case {
    const char* app;
    const char* service;
    const char* id;
  };
  for (const Case& c : std::vector<Case>{{"..", "svc", "a"},
                                         {"app.x", "a/b", "a"},
                                         {"app.x", "svc", "../../etc/x.req"},
                                         {"app.x", "svc", ".req"},
                                         {"app x", "svc", "a"}}) {
    try {
      AddRequestToQueueIn(c.app, c.service, params, nullptr, c.id);
      ADD_FAILURE() << c.app << " " << c.service << " " << c.id;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Некорректное имя");
    }
  }
  EXPECT_FALSE(dir_.Exists("htdata-in"));
}

TEST_F(ServiceQueuesTest, AQueuedRequestIsNeverReplacedAndAFailedWriteLeavesNothing) {
  TStringList first;
  first.Add("n=1");
  AddRequestToQueueIn("app.x", "svc", first, nullptr, "r1");
  TStringList second;
  second.Add("n=2");
  TMemoryStream body;
  body.WriteString("x");
  EXPECT_THROW(AddRequestToQueueIn("app.x", "svc", second, &body, "r1"), EInOutError);
  EXPECT_EQ(dir_.Read(In("r1.req")), "n=1\r\n");
  EXPECT_FALSE(dir_.Exists(In("r1.pst")));

  BrokenStream broken;
  EXPECT_THROW(AddRequestToQueueIn("app.x", "svc", second, &broken, "r2"), EInOutError);
  EXPECT_FALSE(dir_.Exists(In("r2.req")));
  EXPECT_FALSE(dir_.Exists(In("r2.req.tmp")));
  EXPECT_FALSE(dir_.Exists(In("r2.pst")));
}

// A body goes to its file piece by piece; one that breaks off half-way, or
// a disk that fills up, leaves no file behind.
TEST_F(ServiceQueuesTest, BodiesAreStreamedAndAFailedWriteLeavesNoFile) {
  TStringList params;
  params.Add("n=1");
  GeneratedStream body(4 << 20, INT64_MAX, dir_.File(In("big.pst")));
  AddRequestToQueueIn("app.x", "svc", params, &body, "big");
  EXPECT_FALSE(body.wholeInMemory) << "the body was read whole before it was written";
  EXPECT_EQ(std::filesystem::file_size(dir_.File(In("big.pst"))), uintmax_t(4 << 20));

  GeneratedStream broken(4 << 20, 1 << 20);
  EXPECT_THROW(AddRequestToQueueIn("app.x", "svc", params, &broken, "cut"), EInOutError);
  for (const char* name : {"cut.req", "cut.req.tmp", "cut.pst"})
    EXPECT_FALSE(dir_.Exists(In(name))) << name;

  // A full disk: a small file system of its own.
  const std::string small = dir_.File("small");
  std::filesystem::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs for the full-disk case: " << std::strerror(errno);
  }
  TEST_ResetLog(small + "/");
  GeneratedStream large(2 << 20, INT64_MAX);
  EXPECT_THROW(AddRequestToQueueIn("app.x", "svc", params, &large, "full"), EInOutError);
  const std::string folder = small + "/htdata-in/app.x/svc";
  EXPECT_EQ(PlainFilesOf(folder), std::vector<std::string>{}) << "left on the full disk";
  TEST_ResetLog(dir_.Path() + "/");
  ::umount2(small.c_str(), MNT_DETACH);
}

// What a killed writer left behind goes once it is an hour old, each file
// with a journal line; fresh and complete requests stay.
TEST_F(ServiceQueuesTest, StaleLeftoversOfCutWritesAreRemoved) {
  TStringList params;
  AddRequestToQueueIn("app.x", "svc", params, nullptr, "done");
  for (const char* name : {"old.req.tmp", "old.pst", "fresh.req.tmp", "fresh.pst"})
    dir_.Write(In(name), "x");
  const int64_t twoHoursAgo = ::time(nullptr) - 7200;
  for (const char* name : {"old.req.tmp", "old.pst", "done.req"}) {
    timespec times[2] = {{twoHoursAgo, 0}, {twoHoursAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File(In(name)).c_str(), times, 0), 0);
  }
  RemoveStaleQueueFilesEverywhere();
  for (const char* name : {"old.req.tmp", "old.pst"}) EXPECT_FALSE(dir_.Exists(In(name))) << name;
  for (const char* name : {"fresh.req.tmp", "fresh.pst", "done.req"})
    EXPECT_TRUE(dir_.Exists(In(name))) << name;
  const std::string journal = dir_.Read("logs/0000.log");
  EXPECT_NE(journal.find("Удален незавершенный файл очереди " + dir_.File(In("old.req.tmp"))),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("Удален незавершенный файл очереди " + dir_.File(In("old.pst"))),
            std::string::npos);
}

TEST_F(ServiceQueuesTest, QueuedRequestsComeOldestFirstAndOnlyComplete) {
  TStringList params;
  for (const char* id : {"c", "a", "b"}) AddRequestToQueueIn("app.x", "svc", params, nullptr, id);
  dir_.Write(In("d.req.tmp"), "");
  dir_.Write(In("e.pst"), "");
  const std::string folder = dir_.File("htdata-in/app.x/svc");
  // File times: b oldest, then c, then a.
  int seconds = 1000;
  for (const char* name : {"b.req", "c.req", "a.req"}) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), times, 0), 0);
    seconds += 10;
  }
  EXPECT_EQ(QueuedRequests(folder), (std::vector<std::string>{"b.req", "c.req", "a.req"}));
  EXPECT_TRUE(QueuedRequests(folder + "/none").empty());
}

}  // namespace
}  // namespace morvanta
