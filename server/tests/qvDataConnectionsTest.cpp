// The pool and the reconnect rule against a real Firebird server.
#include "server/qvDataConnections.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "server/ServerSettings.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    TServerSettings& s = MutableSettings();
    s.DatabaseHost = testkit::FirebirdFixture::Host();
    s.DatabasePort = testkit::FirebirdFixture::Port();
    s.DatabaseUser = testkit::FirebirdFixture::User();
    s.DatabasePassword = testkit::FirebirdFixture::Password();
    s.DatabaseName = db_.DatabasePath();
    s.DatabaseDriver = "";
  }
  // The journal must not outlive the folder (it would make it again).
  void TearDown() override { TEST_ResetLog(""); }
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_;
};

TEST_F(PoolTest, FirstInFirstOutAndWaiting) {
  TConnectionPool& pool = DatabasePool();
  pool.SetMaxCount(2);
  TZConnection* a = pool.GetConnection();
  TZConnection* b = pool.GetConnection();
  EXPECT_NE(a, b);
  {
    TLockGuard lock(DatabasePoolLock());
    EXPECT_EQ(pool.TryTake(), nullptr) << "the pool is exhausted";
    pool.ReleaseConnection(b);
    pool.ReleaseConnection(a);
  }
  EXPECT_EQ(pool.GetConnection(), b) << "the first returned is the first handed out";
  EXPECT_EQ(pool.GetConnection(), a);

  // A third borrower waits until a connection comes back.
  TZConnection* got = nullptr;
  std::thread waiter([&] { got = pool.GetConnection(); });
  for (int i = 0; i < 1000 && Journal().find("Нет свободных коннектов") == std::string::npos; ++i) {
    std::this_thread::yield();
  }
  {
    TLockGuard lock(DatabasePoolLock());
    pool.ReleaseConnection(a);
  }
  waiter.join();
  EXPECT_EQ(got, a);
  EXPECT_NE(Journal().find("Буфер соединений +1, всего 2"), std::string::npos);

  // An open transaction is rolled back on release, with a line.
  got->Connect();
  got->StartTransaction();
  {
    TLockGuard lock(DatabasePoolLock());
    pool.ReleaseConnection(got);
    pool.ReleaseConnection(b);
  }
  EXPECT_FALSE(got->InTransaction());
  EXPECT_NE(Journal().find("ReleaseConnection: транзакция не закрыта"), std::string::npos);
  EXPECT_EQ(pool.PoolShutdown(), 0);
  EXPECT_FALSE(got->Connected());
}

TEST_F(PoolTest, ReconnectsOnceAfterTheAttachmentIsKilled) {
  auto c = CreateDatabaseConnection();
  c->Connect();
  TZQuery q;
  q.SetConnection(c.get());
  q.SetSQL("select count(*) from CALL_LOG");
  db_.KillAttachment(*c);
  RunQueryWithReconnect(q, true);  // autocommit: retried transparently
  EXPECT_EQ(q.Fields(0).AsInteger(), 0);

  // Inside a transaction after earlier work: reconnected, but refused.
  c->StartTransaction();
  TZQuery insert;
  insert.SetConnection(c.get());
  insert.SetSQL("insert into CALL_LOG (PROC_NAME) values ('x')");
  insert.ExecSQL();
  db_.KillAttachment(*c);
  EXPECT_THROW(RunQueryWithReconnect(insert, false), EDatabaseConnectionError);
  EXPECT_TRUE(c->Connected());
  RunQueryWithReconnect(q, true);
  EXPECT_EQ(q.Fields(0).AsInteger(), 0) << "nothing of the lost transaction was committed";

  // A refused statement is not a lost connection: no retry, the error as it is.
  TZQuery bad;
  bad.SetConnection(c.get());
  bad.SetSQL("select * from NO_SUCH_TABLE");
  EXPECT_THROW(RunQueryWithReconnect(bad, true), EZSQLException);
}

TEST_F(PoolTest, ErrorTexts) {
  auto c = CreateDatabaseConnection();
  c->Connect();
  TZQuery q;
  q.SetConnection(c.get());
  q.SetSQL("execute procedure CHECK_AGE(-5)");
  try {
    q.ExecSQL();
    FAIL();
  } catch (const EZSQLException& e) {
    std::string text = DatabaseErrorText(e);
    EXPECT_EQ(text.find("DATA_ERROR"), std::string::npos) << text;
    EXPECT_EQ(text.find("At procedure"), std::string::npos) << text;
    EXPECT_FALSE(text.empty());
  }
  q.SetSQL("insert into TYPES_ROW (ID) values (1)");
  q.ExecSQL();
  try {
    q.ExecSQL();
    FAIL();
  } catch (const EZSQLException& e) {
    std::string text = DatabaseErrorText(e);
    EXPECT_NE(text.find("(#335544665)"), std::string::npos) << text;  // unique key violation
  }

  struct Case {
    std::vector<TZStatusEntry> entries;
    const char* text;
  } cases[] = {
      {{{335544382, "first"}, {335544569, "second"}}, "first; second (#335544569)"},
      {{{0, "a"}, {335544382, "see firebird.msg"}, {1, "b"}}, "a; b (#1)"},
      {{{0, "prefix DATA_ERROR; Неверный возраст; At procedure 'CHECK_AGE' line: 5"}},
       "Неверный возраст"},
  };
  for (const Case& c2 : cases) EXPECT_EQ(DatabaseErrorText(EZSQLException(c2.entries)), c2.text);
  EXPECT_EQ(DatabaseErrorText(Exception("User defined exception: boom")), "boom");
}

TEST(DataConnections, MissingDatabaseAndHelpers) {
  testkit::TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  MutableSettings().DatabaseName.clear();
  try {
    CreateDatabaseConnection();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Не указана база данных в настройках settings.ini");
  }
  EXPECT_EQ(TempPath(), dir.Path() + "/htcache");
  EXPECT_FALSE(ComputerName().empty());
  TEST_ResetLog("");
}

}  // namespace
}  // namespace morvanta
