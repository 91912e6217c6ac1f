// Handlers created through the path registry and run on a real pooled
// Firebird connection; the reconnect rule; the service folder chores.
#include "server/ContentProviderUnit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/db/ZFields.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"
#include "server/testing/FixtureSettings.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// Answers the database's own name for the caller; "fail=1" raises first.
class TPingProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TPingProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/test.app/ping"; }
  void Execute() override {
    EnsureConnected(this, Connection);
    if (Params != nullptr && Params->Values("fail") == "1") throw Exception("Сбой обработчика");
    TZReadOnlyQuery query;
    query.SetConnection(Connection);
    query.SetSQL("select 'pong ' || cast(:WHO as varchar(100)) as A from rdb$database");
    query.ParamByName("WHO").SetAsString(Params != nullptr ? Params->Values("who") : "");
    query.Open();
    Writer->OpenTag("ping");
    Writer->WriteValue(query.FieldByName("A").AsString());
    Writer->CloseTag("ping");
  }
};

class TOtherProvider : public TPingProvider {
 public:
  static constexpr const char* StaticClassName = "TOtherProvider";
  using TPingProvider::TPingProvider;
  static std::string ServiceName() { return "/webservice/test.app/other"; }
  static void ResetServiceQueue(const std::string&) {}
};

std::vector<std::string> stopRequests;
void RecordStop(const std::string& taskRef) {
  stopRequests.push_back(taskRef);
}

class ContentProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    TEST_ResetContentProviderRegistry();
    UseFixtureDatabase(db_);
    stopRequests.clear();
  }
  void TearDown() override { SetRequestStopByRef(nullptr); }

  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }
  // Whether the pool can hand out a connection now (and takes it back).
  static bool PoolHasIdle() {
    TLockGuard lock(DatabasePoolLock());
    TZConnection* c = DatabasePool().TryTake();
    if (c == nullptr) return false;
    DatabasePool().ReleaseConnection(c);
    return true;
  }

  testkit::FirebirdFixture db_;
  testkit::TempDir dir_;
};

TEST_F(ContentProviderTest, RegistryMapsExactPathsAndRefusesRepeats) {
  InitializeContentProviderUnit();
  EXPECT_TRUE(ContentProviderRegistry().empty()) << "the unit only creates the registry";
  RegisterContentProvider<TPingProvider>();
  RegisterContentProvider("/webservice/test.app/none", nullptr);
  EXPECT_EQ(ContentProviderRegistry().size(), 1u) << "a nil class is not entered";

  EXPECT_EQ(FindContentProvider("/webservice/test.app/ping"),
            &ContentProviderClass<TPingProvider>());
  for (const char* miss : {"/webservice/Test.app/ping", "/webservice/test.app/ping/",
                           "/webservice/test.app/none", ""}) {
    EXPECT_EQ(FindContentProvider(miss), nullptr) << miss;
  }
  EXPECT_STREQ(FindContentProvider("/webservice/test.app/ping")->ClassName(), "TPingProvider");
  EXPECT_THROW(RegisterContentProvider<TPingProvider>(), EListError);
  EXPECT_THROW(
      RegisterContentProvider("/webservice/test.app/ping", &ContentProviderClass<TOtherProvider>()),
      EListError)
      << "the first class keeps the path";
  EXPECT_EQ(FindContentProvider("/webservice/test.app/ping"),
            &ContentProviderClass<TPingProvider>());
}

TEST_F(ContentProviderTest, HandlerRunsOnPooledConnectionThatAlwaysGoesBack) {
  RegisterContentProvider<TPingProvider>();
  DatabasePool().SetMaxCount(1);
  const TContentProviderClass* cls = FindContentProvider("/webservice/test.app/ping");
  ASSERT_NE(cls, nullptr);

  TStringList params;
  params.Add("who=Иванов");
  TZConnection* borrowed = nullptr;
  {
    std::unique_ptr<TContentProvider> handler = cls->Create(nullptr, true);
    EXPECT_STREQ(handler->ClassName(), "TPingProvider");
    EXPECT_TRUE(handler->OwnsConnection);
    EXPECT_FALSE(handler->StopPending);
    EXPECT_FALSE(handler->RunOnce);
    ASSERT_NE(handler->ContentData, nullptr);
    EXPECT_EQ(handler->ContentData->Size(), 0);
    borrowed = handler->Connection;
    EXPECT_FALSE(PoolHasIdle()) << "the only connection is lent out";
    handler->Params = &params;
    handler->Execute();
    EXPECT_EQ(handler->Document->Root()->Name(), "ping");
    EXPECT_EQ(handler->Document->Root()->Value(), "pong Иванов");
    EXPECT_TRUE(borrowed->InTransaction());
  }
  EXPECT_TRUE(PoolHasIdle()) << "freeing the handler returns the connection";
  EXPECT_NE(Journal().find("Connection.BC"), std::string::npos);
  EXPECT_NE(Journal().find("Connection.AC"), std::string::npos);

  // A handler that raises is freed by its owner all the same.
  params.Add("fail=1");
  try {
    std::unique_ptr<TContentProvider> handler = cls->Create(nullptr, true);
    EXPECT_EQ(handler->Connection, borrowed) << "the pool hands out the returned connection";
    handler->Params = &params;
    handler->Execute();
    ADD_FAILURE() << "Execute should raise";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Сбой обработчика");
  }
  EXPECT_TRUE(PoolHasIdle());
  EXPECT_FALSE(borrowed->InTransaction()) << "the pool rolls back what the handler left open";

  // A connection given by the caller (a task run) stays the caller's.
  std::unique_ptr<TZConnection> own = db_.Connect();
  {
    std::unique_ptr<TContentProvider> handler = cls->Create(own.get(), false);
    EXPECT_FALSE(handler->OwnsConnection);
    EXPECT_EQ(handler->ContentData, nullptr) << "no stream was asked for";
    params.Delete(params.IndexOfName("fail"));
    handler->Params = &params;
    handler->Execute();
  }
  EXPECT_TRUE(own->Connected());
  EXPECT_TRUE(own->InTransaction()) << "the owner ends its own transaction";
  EXPECT_EQ(DatabasePool().Count(), 1);
}

TEST_F(ContentProviderTest, ReplyStreamCanBeTakenOver) {
  std::unique_ptr<TContentProvider> handler =
      ContentProviderClass<TPingProvider>().Create(nullptr, true);
  handler->ContentType = "application/pdf;attachment; filename=a.pdf";
  handler->ContentData->Write("%PDF", 4);
  std::unique_ptr<TMemoryStream> body = handler->TakeContentData();
  EXPECT_FALSE(handler->UseStream);
  EXPECT_EQ(handler->ContentData, nullptr);
  handler.reset();
  EXPECT_EQ(body->Size(), 4) << "the stream outlives the handler";
}

TEST_F(ContentProviderTest, EnsureConnectedRestoresALostConnection) {
  std::unique_ptr<TZConnection> c = db_.Connect();
  db_.KillAttachment(*c);
  EnsureConnected(nullptr, c.get());
  EXPECT_TRUE(c->InTransaction());
  EXPECT_NE(Journal().find("Пытаемся восстановить соединение ( "), std::string::npos) << Journal();
  TZReadOnlyQuery query;
  query.SetConnection(c.get());
  query.SetSQL("select 1 as A from rdb$database");
  query.Open();
  EXPECT_EQ(query.FieldByName("A").AsString(), "1");
  EnsureConnected(nullptr, c.get());  // connected and in a transaction: nothing to do
  EXPECT_EQ(c->TransactionLevel(), 1);
}

TEST_F(ContentProviderTest, EnsureConnectedReportsWhereItCouldNotConnect) {
  TZConnection c;
  db_.Configure(c);
  c.Database = db_.FileInFolder("missing.fdb");
  EXPECT_THROW(EnsureConnected(nullptr, &c), EZSQLException);
  std::string expected = "Connection.Error, driver \"firebird\", db \"" + c.Database +
                         "\", host \"" + testkit::FirebirdFixture::Host() + "\"";
  EXPECT_NE(Journal().find(expected), std::string::npos) << Journal();
  EXPECT_EQ(Journal().find("Connection.AC"), std::string::npos);
  // The pool lock was left: another thread can take it.
  std::thread other([] { TLockGuard lock(DatabasePoolLock()); });
  other.join();
}

void SetFileTime(const std::string& path, int64_t unixSeconds) {
  timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(ContentProviderTest, CleanupDropsOldSentFilesAndOptionallyTheOutput) {
  testkit::FakeClock clock(EncodeDateTime(2026, 3, 10, 12, 0, 0, 0));
  testkit::ScopedClock scoped(clock);
  int64_t now = LocalDateTimeToUnix(Now());
  const std::string sent = "htdata-sent/test.app/ping/";
  for (const char* name : {"old.xml", "exact.xml", "new.xml", "sub/keep.xml"}) {
    dir_.Write(sent + name, "x");
  }
  SetFileTime(dir_.File(sent + "old.xml"), now - 3 * 86400 - 1);
  SetFileTime(dir_.File(sent + "exact.xml"), now - 3 * 86400);
  SetFileTime(dir_.File(sent + "sub"), now - 30 * 86400);
  dir_.Write("htdata-out/test.app/ping/package.zip", "x");
  SetFileTime(dir_.File("htdata-out/test.app/ping/package.zip"), now);

  const TContentProviderClass& cls = ContentProviderClass<TPingProvider>();
  cls.CleanupServiceFolders(false);
  EXPECT_FALSE(dir_.Exists(sent + "old.xml"));
  EXPECT_TRUE(dir_.Exists(sent + "exact.xml")) << "exactly three days old is kept";
  EXPECT_TRUE(dir_.Exists(sent + "new.xml"));
  EXPECT_TRUE(dir_.Exists(sent + "sub/keep.xml")) << "folders are not entered";
  EXPECT_TRUE(dir_.Exists("htdata-out/test.app/ping/package.zip"));
  EXPECT_NE(Journal().find("Удаляем устаревший файл " + dir_.Path() + "/" + sent + "old.xml"),
            std::string::npos)
      << Journal();

  cls.CleanupServiceFolders(true);
  EXPECT_FALSE(dir_.Exists("htdata-out/test.app/ping/package.zip")) << "new output goes too";
  EXPECT_TRUE(dir_.Exists(sent + "new.xml"));

  // Folders of a service that never sent anything: nothing to do, no error.
  ContentProviderClass<TOtherProvider>().CleanupServiceFolders(true);
  EXPECT_FALSE(dir_.Exists("htdata-sent/test.app/other"));
  EXPECT_EQ(Journal().find("Ошибка очистки"), std::string::npos);

  // A failure is journalled, never raised to the handler.
  std::filesystem::remove_all(dir_.File("htdata-sent"));
  dir_.Write("htdata-sent", "not a folder");
  EXPECT_NO_THROW(cls.CleanupServiceFolders(false));
  EXPECT_NE(Journal().find("Ошибка очистки каталога htdata-sent: "), std::string::npos);
}

TEST_F(ContentProviderTest, ResetServiceQueueEmptiesBothQueuesAndStopsTheTask) {
  SetRequestStopByRef(&RecordStop);
  for (const char* name : {"htdata-in/test.app/ping/a.req", "htdata-in/test.app/ping/a.pst",
                           "htdata-out/test.app/ping/p.zip", "htdata-in/test.app/other/b.req"}) {
    dir_.Write(name, "x");
  }
  ContentProviderClass<TPingProvider>().ResetServiceQueue("test.app:ping");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("htdata-in/test.app/ping")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("htdata-out/test.app/ping")));
  EXPECT_TRUE(dir_.Exists("htdata-in/test.app/other/b.req")) << "other services keep theirs";
  EXPECT_EQ(stopRequests, std::vector<std::string>{"test.app:ping"});

  // Missing folders are created (private to the server's user).
  TContentProvider::ResetServiceQueue("fresh.app:svc");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("htdata-out/fresh.app/svc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A reference without ":" touches nothing but still names the task.
  stopRequests.clear();
  TContentProvider::ResetServiceQueue("test.app");
  EXPECT_TRUE(dir_.Exists("htdata-in/test.app/other/b.req"));

  // Names that are not one plain segment are refused before any file work.
  for (const char* bad : {"../x:y", "a:../../etc", "a:b/c", ":svc", "app:"}) {
    EXPECT_THROW(TContentProvider::ResetServiceQueue(bad), Exception) << bad;
  }
  EXPECT_EQ(stopRequests, std::vector<std::string>{"test.app"});

  // A class may opt out entirely.
  stopRequests.clear();
  dir_.Write("htdata-in/test.app/other/c.req", "x");
  ContentProviderClass<TOtherProvider>().ResetServiceQueue("test.app:other");
  EXPECT_TRUE(dir_.Exists("htdata-in/test.app/other/c.req"));
  EXPECT_TRUE(stopRequests.empty());
}

}  // namespace
}  // namespace morvanta
