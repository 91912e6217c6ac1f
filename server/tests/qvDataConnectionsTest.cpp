// The pool and the reconnect rule against a real Firebird server.
#include "server/qvDataConnections.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "server/ServerSettings.h"
#include "server/testing/FixtureSettings.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/PostgresCluster.h"
#include "testkit/TcpRelay.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    UseFixtureDatabase(db_);
  }
  // The journal must not outlive the folder (it would make it again).
  void TearDown() override {
    TEST_ResetLog("");
    MutableSettings().DatabaseCallTimeout = 60;
  }
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_;
};

TEST_F(PoolTest, FirstInFirstOutAndWaiting) {
  TConnectionPool pool;  // not the process's: earlier tests may have filled that one
  pool.SetMaxCount(2);
  TZConnection* a = pool.GetConnection();
  TZConnection* b = pool.GetConnection();
  EXPECT_NE(a, b);
  {
    TLockGuard lock(DatabasePoolLock());
    EXPECT_EQ(pool.TryTake(), nullptr) << "the pool is exhausted";
  }
  pool.ReleaseConnection(b);
  pool.ReleaseConnection(a);
  EXPECT_EQ(pool.GetConnection(), b) << "the first returned is the first handed out";
  EXPECT_EQ(pool.GetConnection(), a);

  // A third borrower waits until a connection comes back.
  TZConnection* got = nullptr;
  std::thread waiter([&] { got = pool.GetConnection(); });
  testkit::WaitUntil(
      [&] { return Journal().find("Нет свободных коннектов") != std::string::npos; });
  pool.ReleaseConnection(a);
  waiter.join();
  EXPECT_EQ(got, a);
  EXPECT_NE(Journal().find("Буфер соединений +1, всего 2"), std::string::npos);

  // An open transaction is rolled back on release, with a line.
  got->Connect();
  got->StartTransaction();
  pool.ReleaseConnection(got);
  pool.ReleaseConnection(b);
  EXPECT_FALSE(got->InTransaction());
  EXPECT_NE(Journal().find("ReleaseConnection: транзакция не закрыта"), std::string::npos);
  EXPECT_EQ(pool.PoolShutdown(), 0);
  EXPECT_FALSE(got->Connected());
}

// A reset refuses while a connection is borrowed; afterwards the pool
// connects to the database the settings name then.
TEST_F(PoolTest, AResetMovesThePoolToTheNextDatabase) {
  testkit::FirebirdFixture other;
  TEST_ResetDatabasePool();
  TZConnection* c = DatabasePool().GetConnection();
  EXPECT_THROW(TEST_ResetDatabasePool(), std::exception);
  DatabasePool().ReleaseConnection(c);
  UseFixtureDatabase(other);
  TEST_ResetDatabasePool();
  EXPECT_EQ(DatabasePool().Count(), 0);
  c = DatabasePool().GetConnection();
  EXPECT_EQ(c->Database, other.DatabasePath());
  DatabasePool().ReleaseConnection(c);
  TEST_ResetDatabasePool();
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

// A commit that meets a killed attachment raises, and the connection goes
// back to the pool and out again without anything calling into the
// transaction the server dropped.
TEST_F(PoolTest, CommitOnAKilledAttachmentLeavesAUsableConnection) {
  TConnectionPool pool;
  TZConnection* c = pool.GetConnection();
  c->Connect();
  c->StartTransaction();
  c->ExecuteDirect("insert into CALL_LOG (PROC_NAME) values ('lost')");
  db_.KillAttachment(*c);
  EXPECT_THROW(c->Commit(), EZSQLException);
  pool.ReleaseConnection(c);
  TZConnection* again = pool.GetConnection();
  ASSERT_EQ(again, c);
  c->Reconnect();
  TZQuery q;
  q.SetConnection(c);
  q.SetSQL("select count(*) from CALL_LOG");
  RunQueryWithReconnect(q, true);
  EXPECT_EQ(q.Fields(0).AsInteger(), 0);
}

// Without AutoCommit the implicit transaction is a transaction too: the pool
// rolls it back, and a lost connection after earlier work is not retried.
TEST_F(PoolTest, ImplicitTransactionIsRolledBackAndNotRetried) {
  TConnectionPool pool;
  TZConnection* c = pool.GetConnection();
  c->AutoCommit = false;
  c->Connect();
  c->ExecuteDirect("insert into CALL_LOG (PROC_NAME) values ('left open')");
  EXPECT_TRUE(c->InTransaction());
  pool.ReleaseConnection(c);
  EXPECT_NE(Journal().find("ReleaseConnection: транзакция не закрыта"), std::string::npos);
  EXPECT_FALSE(c->InTransaction());

  ASSERT_EQ(pool.GetConnection(), c);
  TZQuery count;
  count.SetConnection(c);
  count.SetSQL("select count(*) from CALL_LOG");
  RunQueryWithReconnect(count, true);
  EXPECT_EQ(count.Fields(0).AsInteger(), 0) << "the released work was rolled back";

  TZQuery insert;
  insert.SetConnection(c);
  insert.SetSQL("insert into CALL_LOG (PROC_NAME) values ('second')");
  insert.ExecSQL();
  db_.KillAttachment(*c);
  EXPECT_THROW(RunQueryWithReconnect(insert, false), EDatabaseConnectionError);
  EXPECT_FALSE(c->InTransaction());
  RunQueryWithReconnect(count, true);
  EXPECT_EQ(count.Fields(0).AsInteger(), 0) << "nothing of the lost transaction was committed";
  c->Commit();
  EXPECT_FALSE(c->InTransaction());
}

// A database that stops answering while a released connection rolls back:
// the pool stays free for every other borrower, the rollback ends at the
// call deadline, and the cut connection leaves the pool.
TEST_F(PoolTest, AStalledDatabaseHoldsUpOnlyItsOwnCaller) {
  testkit::TcpRelay relay(testkit::FirebirdFixture::Port());
  MutableSettings().DatabaseHost = "127.0.0.1";
  MutableSettings().DatabasePort = relay.Port();
  MutableSettings().DatabaseCallTimeout = 1;
  TConnectionPool pool;
  TZConnection* stuck = pool.GetConnection();
  stuck->Connect();
  stuck->StartTransaction();
  stuck->ExecuteDirect("insert into CALL_LOG (PROC_NAME) values ('stalled')");

  relay.SetMode(testkit::TcpRelay::Mode::kStall);
  std::thread releaser([&] { pool.ReleaseConnection(stuck); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return relay.HeldBytes() != 0; }));
  // The rollback now waits on the server; nobody else may wait with it.
  ASSERT_TRUE(DatabasePoolLock().try_lock()) << "the pool's lock is held across the rollback";
  DatabasePoolLock().unlock();
  TZConnection* other = pool.GetConnection();
  EXPECT_NE(other, stuck);
  releaser.join();

  EXPECT_EQ(pool.Count(), 1) << "the cut connection is not handed out again";
  EXPECT_NE(Journal().find("Ошибка ReleaseConnection.Rollback"), std::string::npos);
  relay.SetMode(testkit::TcpRelay::Mode::kForward);
  other->Connect();
  TZQuery q;
  q.SetConnection(other);
  q.SetSQL("select count(*) from CALL_LOG");
  RunQueryWithReconnect(q, true);
  EXPECT_EQ(q.Fields(0).AsInteger(), 0) << "the server rolled the cut transaction back";

  // A query cut by the deadline is not retried: the server would only let
  // it wait as long again.
  relay.SetMode(testkit::TcpRelay::Mode::kStall);
  EXPECT_THROW(RunQueryWithReconnect(q, true), EDatabaseConnectionError);
  EXPECT_TRUE(other->Cut());
  relay.SetMode(testkit::TcpRelay::Mode::kForward);
  pool.ReleaseConnection(other);
  EXPECT_EQ(pool.Count(), 0);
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
    EXPECT_EQ(DatabaseErrorText(e), "Возраст не может быть отрицательным");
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

  // Wherever the exception rises, the text is the message alone: Firebird's
  // location lines (a trigger, a block, a function, nested calls) are cut.
  c->ExecuteDirect("create table ORDERS_T (ID integer)");
  c->ExecuteDirect(
      "create trigger ORDERS_CHECK for ORDERS_T before insert as\n"
      "begin\n  if (new.ID < 0) then\n    exception E_DATA_ERROR 'Приказ отклонён';\nend");
  c->ExecuteDirect(
      "create function AGE_OK (AGE integer) returns integer as\n"
      "begin\n  execute procedure CHECK_AGE(:AGE);\n  return AGE;\nend");
  c->ExecuteDirect(
      "create procedure OUTER_CHECK (AGE integer) as\n"
      "begin\n  execute procedure CHECK_AGE(:AGE);\nend");
  for (const auto& [sql, message] : std::vector<std::pair<std::string, std::string>>{
           {"insert into ORDERS_T (ID) values (-1)", "Приказ отклонён"},
           {"execute block as begin\n  exception E_DATA_ERROR 'Из блока';\nend", "Из блока"},
           {"execute block as declare x integer;\nbegin\n  x = AGE_OK(-3);\nend",
            "Возраст не может быть отрицательным"},
           {"execute procedure OUTER_CHECK(-2)", "Возраст не может быть отрицательным"}}) {
    SCOPED_TRACE(sql);
    try {
      c->ExecuteDirect(sql);
      ADD_FAILURE() << "no error";
    } catch (const EZSQLException& e) {
      EXPECT_EQ(DatabaseErrorText(e), message);
    }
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

// A PL/pgSQL "raise exception" reaches users as its own text, without the
// server's context lines; other errors keep their text even when a value in
// it looks like the user-exception state.
TEST(DataConnections, PostgresUserExceptionText) {
  testkit::PostgresCluster* cluster = testkit::PostgresCluster::Get();
  if (!cluster) GTEST_SKIP() << "PostgreSQL 15 is not installed";
  auto c = cluster->Connect();
  c->ExecuteDirect(
      "create or replace function CHECK_AGE(age integer) returns integer as $$\n"
      "begin\n"
      "  if age < 0 then\n"
      "    raise exception 'Возраст не может быть отрицательным';\n"
      "  end if;\n"
      "  return age;\n"
      "end $$ language plpgsql");
  c->ExecuteDirect("drop table if exists CODES; create table CODES (C text primary key)");
  c->ExecuteDirect("insert into CODES values ('P0001')");
  struct Case {
    const char* sql;
    std::function<void(const std::string&)> check;
  } cases[] = {
      {"select CHECK_AGE(-5)",
       [](const std::string& text) { EXPECT_EQ(text, "Возраст не может быть отрицательным"); }},
      {"insert into CODES values ('P0001')",
       [](const std::string& text) {
         EXPECT_EQ(text.rfind("SQL Error: ", 0), 0u) << text;
         EXPECT_NE(text.find("duplicate key value violates unique constraint"), std::string::npos)
             << text;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    try {
      c->ExecuteDirect(k.sql);
      ADD_FAILURE() << "no error";
    } catch (const EZSQLException& e) {
      k.check(DatabaseErrorText(e));
    }
  }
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
