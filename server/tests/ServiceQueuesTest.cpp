// Writing requests into a service's input queue.
#include "server/ServiceQueues.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
