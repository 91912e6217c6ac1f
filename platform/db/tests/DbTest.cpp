// The database layer against a real Firebird server (scripts/test.sh starts
// one); every test gets its own copy of the fixture database.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "testkit/DbQueries.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/Ports.h"
#include "testkit/TcpRelay.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

using testkit::Query;
using testkit::Scalar;

class DbTest : public ::testing::Test {
 protected:
  testkit::FirebirdFixture fb_;
  std::unique_ptr<TZConnection> conn_ = fb_.Connect();
};

struct TypeCase {
  const char* column;
  std::function<void(TZParam&)> set;
  const char* fieldClass;
  TFieldType type;
  std::string text;
};

TEST_F(DbTest, EveryColumnTypeRoundTripsThroughParamsAndFields) {
  const TDateTime stamp = EncodeDateTime(2024, 2, 29, 23, 59, 58, 125);
  const std::string bytes(
      "\x00\x01\xff\xfe"
      "abc",
      7);
  const TypeCase cases[] = {
      {"S_VARCHAR", [](TZParam& p) { p.SetAsString("Привет, мир"); }, "TZUnicodeStringField",
       TFieldType::ftWideString, "Привет, мир"},
      {"S_CHAR", [](TZParam& p) { p.SetAsString("Ёж"); }, "TZUnicodeStringField",
       TFieldType::ftWideString, "Ёж"},
      {"I_SMALL", [](TZParam& p) { p.SetAsInteger(-32768); }, "TZSmallIntField",
       TFieldType::ftSmallint, "-32768"},
      {"I_INT", [](TZParam& p) { p.SetAsInteger(2147483647); }, "TZIntegerField",
       TFieldType::ftInteger, "2147483647"},
      {"I_BIG", [](TZParam& p) { p.SetAsInt64(9007199254740993LL); }, "TZInt64Field",
       TFieldType::ftLargeint, "9007199254740993"},
      {"F_DOUBLE", [](TZParam& p) { p.SetAsFloat(0.1); }, "TZDoubleField", TFieldType::ftFloat,
       "0.1"},
      {"F_FLOAT", [](TZParam& p) { p.SetAsFloat(-2.5); }, "TZSingleField", TFieldType::ftSingle,
       "-2.5"},
      {"N_NUMERIC", [](TZParam& p) { p.SetAsString("-12345.6780"); }, "TZBCDField",
       TFieldType::ftBCD, "-12345.678"},
      {"D_DATE", [&](TZParam& p) { p.SetAsDate(stamp); }, "TZDateField", TFieldType::ftDate,
       "29.02.2024"},
      {"D_TIME", [&](TZParam& p) { p.SetAsTime(stamp); }, "TZTimeField", TFieldType::ftTime,
       "23:59:58"},
      {"D_STAMP", [&](TZParam& p) { p.SetAsDateTime(stamp); }, "TZDateTimeField",
       TFieldType::ftDateTime, "29.02.2024 23:59:58"},
      {"B_BOOL", [](TZParam& p) { p.SetAsBoolean(true); }, "TZBooleanField", TFieldType::ftBoolean,
       "True"},
      {"B_BIN", [&](TZParam& p) { p.SetAsBlob(bytes); }, "TZBlobField", TFieldType::ftBlob, bytes},
      {"B_TEXT", [](TZParam& p) { p.SetAsMemo("строка\r\nдве"); }, "TZUnicodeCLobField",
       TFieldType::ftWideMemo, "строка\r\nдве"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    ++id;
    auto ins =
        Query(*conn_, std::string("insert into TYPES_ROW (ID, ") + c.column + ") values (:ID, :V)");
    ins->ParamByName("id").SetAsInteger(id);
    c.set(ins->ParamByName("V"));
    ins->ExecSQL();
    EXPECT_EQ(ins->RowsAffected(), 1);

    auto sel =
        Query(*conn_, std::string("select ") + c.column +
                          ", (select count(*) from TYPES_ROW) N from TYPES_ROW where ID = :ID");
    sel->ParamByName("ID").SetAsInteger(id);
    sel->Open();
    ASSERT_FALSE(sel->Eof());
    TField& f = sel->Fields(0);
    EXPECT_STREQ(f.ClassName(), c.fieldClass);
    EXPECT_EQ(f.DataType(), c.type);
    EXPECT_EQ(f.FieldName(), c.column);
    EXPECT_FALSE(f.IsNull());
    EXPECT_EQ(f.AsString(), c.text);
    std::string scratch = "left over";
    EXPECT_EQ(f.AsText(scratch), c.text);

    // The same column read back as NULL from a row that leaves it empty.
    auto nul = Query(*conn_, std::string("select ") + c.column + " from TYPES_ROW where ID = 0");
    auto empty = Query(*conn_, "insert into TYPES_ROW (ID) values (0)");
    if (id == 1) empty->ExecSQL();
    nul->Open();
    EXPECT_TRUE(nul->Fields(0).IsNull());
    EXPECT_EQ(nul->Fields(0).AsString(), "");
    EXPECT_EQ(nul->Fields(0).AsText(scratch), "");
    EXPECT_EQ(nul->Fields(0).AsInt64(), 0);
  }

  auto all = Query(*conn_, "select * from TYPES_ROW where ID > 0 order by ID");
  all->Open();
  EXPECT_EQ(all->FieldByName("i_big").AsInt64(), 0);  // row 1 holds only the varchar
  while (!all->Eof() && all->FieldByName("I_BIG").IsNull()) all->Next();
  EXPECT_EQ(all->FieldByName("I_BIG").AsInt64(), 9007199254740993LL);
  all->Last();
  EXPECT_EQ(all->RecordCount(), 14);

  auto typed = Query(*conn_,
                     "select D_STAMP, B_BOOL, I_INT, N_NUMERIC from TYPES_ROW where ID in (4, 11, "
                     "12, 8) order by ID");
  typed->Open();
  EXPECT_EQ(typed->FieldByName("I_INT").AsInteger(), 2147483647);
  typed->Next();
  EXPECT_DOUBLE_EQ(typed->FieldByName("N_NUMERIC").AsFloat(), -12345.678);
  typed->Next();
  const TDateParts got = DecodeDateTime(typed->FieldByName("D_STAMP").AsDateTime());
  EXPECT_EQ(got.msec, 125);
  EXPECT_EQ(got.second, 58);
  typed->Next();
  EXPECT_TRUE(typed->FieldByName("B_BOOL").AsBoolean());
}

TEST_F(DbTest, ExactDecimalsReadAsTheirShortestText) {
  struct Case {
    const char* literal;
    const char* type;
    const char* text;
  };
  const Case cases[] = {
      {"0", "numeric(15, 2)", "0"},
      {"-0.05", "numeric(9, 2)", "-0.05"},
      {"-0.10", "numeric(4, 2)", "-0.1"},
      {"1200.00", "numeric(15, 2)", "1200"},
      {"5.5", "numeric(18, 4)", "5.5"},
      {"-12345.6780", "numeric(18, 4)", "-12345.678"},
      {"0.000000000000000001", "numeric(18, 18)", "0.000000000000000001"},
      {"-92233720368547758.08", "numeric(18, 2)", "-92233720368547758.08"},
      {"92233720368547758.07", "numeric(18, 2)", "92233720368547758.07"},
      {"-327.68", "numeric(4, 2)", "-327.68"},
  };
  std::string sql = "select ";
  for (const Case& c : cases) {
    if (&c != cases) sql += ", ";
    sql += std::string("cast('") + c.literal + "' as " + c.type + ")";
  }
  sql += " from RDB$DATABASE";
  for (bool forwardOnly : {false, true}) {
    auto q = Query(*conn_, sql);
    q->SetForwardOnly(forwardOnly);
    q->Open();
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(q->Fields(int(i)).AsString(), cases[i].text)
          << cases[i].literal << " as " << cases[i].type << (forwardOnly ? ", forward-only" : "");
    }
  }
}

TEST_F(DbTest, OneMegabyteTextBlobRoundTrips) {
  std::string text;
  while (text.size() < (1u << 20)) text += "Строка номер " + std::to_string(text.size()) + "\n";
  auto ins = Query(*conn_, "insert into TYPES_ROW (ID, B_TEXT) values (1, :T)");
  ins->ParamByName("T").SetAsMemo(text);
  ins->ExecSQL();
  auto sel = Query(*conn_, "select B_TEXT, octet_length(B_TEXT) from TYPES_ROW where ID = 1");
  sel->Open();
  EXPECT_EQ(sel->Fields(1).AsInt64(), static_cast<int64_t>(text.size()));
  EXPECT_TRUE(sel->Fields(0).AsString() == text);
}

// Text longer than a VARCHAR can carry travels as a BLOB: where the
// statement can take it, it arrives whole; where it cannot, the server
// refuses it. Never cut to what a 16-bit length leaves of it.
TEST_F(DbTest, LongStringParametersArriveWholeOrAreRefused) {
  const std::string longText(65536 + 50, 'x');
  auto ins = Query(*conn_, "insert into TYPES_ROW (ID, B_TEXT) values (1, :T || 'y')");
  ins->ParamByName("T").SetAsString(longText);
  ins->ExecSQL();
  EXPECT_EQ(Scalar(*conn_, "select octet_length(B_TEXT) from TYPES_ROW where ID = 1"),
            std::to_string(longText.size() + 1));

  for (const char* sql : {"insert into TYPES_ROW (ID, S_VARCHAR) values (2, :T)",
                          "execute procedure SPLIT_NAME(:T)"}) {
    SCOPED_TRACE(sql);
    auto bad = Query(*conn_, sql);
    bad->ParamByName("T").SetAsString(longText);
    try {
      bad->ExecSQL();
      ADD_FAILURE() << "ran";
    } catch (const EZSQLException& e) {
      EXPECT_NE(std::string(e.what()).find("string truncation"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(Scalar(*conn_, "select count(*) from TYPES_ROW"), "1");
  EXPECT_EQ(Scalar(*conn_, "select count(*) from CALL_LOG"), "0");
}

TEST_F(DbTest, PsqlKeepsItsOwnColonReferences) {
  auto ddl = Query(*conn_,
                   "create procedure TWICE (A integer) returns (R integer, G integer) as\n"
                   "declare variable v integer;\n"
                   "begin\n"
                   "  v = :A * 2; -- :A stays the server's\n"
                   "  R = :v;\n"
                   "  select :v + 1 from rdb$database into ::G;\n"
                   "end");
  ddl->ExecSQL();
  EXPECT_EQ(ddl->ParamCount(), 0);
  auto call = Query(*conn_, "execute procedure TWICE(:A)");
  call->ParamByName("A").SetAsInteger(21);
  call->ExecSQL();
  EXPECT_EQ(call->FieldByName("R").AsInteger(), 42);
  EXPECT_EQ(call->FieldByName("g").AsInteger(), 43);
}

TEST_F(DbTest, ExecuteProcedureOutputsAndReturningAreFields) {
  auto call = Query(*conn_, "execute procedure SPLIT_NAME(:NAME)");
  call->ParamByName("NAME").SetAsString("Иван Петров");
  call->ExecSQL();
  EXPECT_EQ(call->FieldCount(), 3);
  EXPECT_EQ(call->FieldByName("FIRST_PART").AsString(), "Иван");
  EXPECT_EQ(call->FieldByName("REST").AsString(), "Петров");
  EXPECT_EQ(call->FieldByName("TOTAL").AsInteger(), 11);
  EXPECT_EQ(Scalar(*conn_, "select ARGS from CALL_LOG where PROC_NAME = 'SPLIT_NAME'"),
            "Иван Петров");

  auto ins = Query(*conn_, "insert into CALL_LOG (PROC_NAME) values (:P) returning ID, PROC_NAME");
  ins->ParamByName("P").SetAsString("X");
  ins->ExecSQL();
  EXPECT_EQ(ins->FieldByName("ID").AsInteger(), 2);
  EXPECT_EQ(ins->FieldByName("PROC_NAME").AsString(), "X");

  auto plain = Query(*conn_, "update CALL_LOG set ARGS = :A");
  plain->ParamByName("A").Clear();
  plain->ExecSQL();
  EXPECT_EQ(plain->RowsAffected(), 2);
  EXPECT_EQ(plain->FieldCount(), 0);
  EXPECT_THROW(plain->Open(), EDatabaseError);
}

TEST_F(DbTest, IsolationLevelDecidesWhatASecondConnectionsCommitShows) {
  struct Case {
    TZTransactIsolationLevel level;
    const char* seenInside;
  };
  const Case cases[] = {{TZTransactIsolationLevel::tiReadCommitted, "new"},
                        {TZTransactIsolationLevel::tiRepeatableRead, "old"}};
  auto other = fb_.Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    conn_->ExecuteDirect(
        "update or insert into TYPES_ROW (ID, S_VARCHAR) values (1, 'old') matching (ID)");
    conn_->TransactIsolationLevel = c.level;
    EXPECT_EQ(conn_->StartTransaction(), 1);
    EXPECT_EQ(Scalar(*conn_, "select S_VARCHAR from TYPES_ROW where ID = 1"), "old");
    other->ExecuteDirect("update TYPES_ROW set S_VARCHAR = 'new' where ID = 1");
    EXPECT_EQ(Scalar(*conn_, "select S_VARCHAR from TYPES_ROW where ID = 1"), c.seenInside);
    conn_->Commit();
    EXPECT_FALSE(conn_->InTransaction());
    EXPECT_EQ(Scalar(*conn_, "select S_VARCHAR from TYPES_ROW where ID = 1"), "new");
  }
  // Work inside a transaction stays unseen until its commit.
  conn_->StartTransaction();
  conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (2)");
  EXPECT_EQ(Scalar(*other, "select count(*) from TYPES_ROW where ID = 2"), "0");
  conn_->Commit();
  EXPECT_EQ(Scalar(*other, "select count(*) from TYPES_ROW where ID = 2"), "1");
}

TEST_F(DbTest, WithoutAutoCommitStatementsWaitForCommit) {
  auto other = fb_.Connect();
  conn_->AutoCommit = false;
  conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (1)");
  EXPECT_EQ(Scalar(*other, "select count(*) from TYPES_ROW"), "0");
  conn_->Commit();
  EXPECT_EQ(Scalar(*other, "select count(*) from TYPES_ROW"), "1");
}

TEST_F(DbTest, NestedTransactionsUnwindLevelByLevel) {
  auto insert = [&](int id) {
    conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (" + std::to_string(id) + ")");
  };
  EXPECT_EQ(conn_->StartTransaction(), 1);
  insert(1);
  EXPECT_EQ(conn_->StartTransaction(), 2);
  insert(2);
  conn_->Rollback();  // drops 2 only
  EXPECT_EQ(conn_->TransactionLevel(), 1);
  EXPECT_EQ(conn_->StartTransaction(), 2);
  insert(3);
  EXPECT_EQ(conn_->StartTransaction(), 3);
  insert(4);
  conn_->Commit();
  conn_->Commit();
  EXPECT_TRUE(conn_->InTransaction());
  conn_->Commit();
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(Scalar(*conn_, "select list(ID, ',') from (select ID from TYPES_ROW order by ID)"),
            "1,3,4");

  conn_->StartTransaction();
  conn_->StartTransaction();
  insert(5);
  while (conn_->InTransaction()) conn_->Rollback();
  EXPECT_EQ(Scalar(*conn_, "select count(*) from TYPES_ROW"), "3");
  EXPECT_THROW(conn_->Commit(), EZSQLException);
}

TEST_F(DbTest, TransactionScopeCommitsOrLeavesNothing) {
  auto insert = [&](int id) {
    conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (" + std::to_string(id) + ")");
  };
  {
    TZTransactionScope scope(*conn_);
    conn_->StartTransaction();
    insert(1);
    scope.Commit();
  }
  try {
    TZTransactionScope scope(*conn_);
    conn_->StartTransaction();
    insert(2);
    insert(1);  // a duplicate key: the block ends by the error
    scope.Commit();
    ADD_FAILURE() << "a duplicate key was accepted";
  } catch (const EZSQLException&) {
  }
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(Scalar(*conn_, "select list(ID) from TYPES_ROW"), "1");
}

TEST_F(DbTest, ServerErrorsCarryTheStatusVector) {
  conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (1)");
  struct Case {
    const char* sql;
    long firstCode;
    const char* text;
  };
  const Case cases[] = {
      {"insert into TYPES_ROW (ID) values (1)", 335544665, "violation of PRIMARY or UNIQUE KEY"},
      {"execute procedure CHECK_AGE(-1)", 335544517, "Возраст не может быть отрицательным"},
      {"select NO_SUCH from TYPES_ROW", 335544569, "NO_SUCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      conn_->ExecuteDirect(c.sql);
      ADD_FAILURE() << "no error";
    } catch (const EZSQLException& e) {
      EXPECT_EQ(e.ErrorCode(), c.firstCode);
      EXPECT_GE(e.ErrorCodes().size(), 2u);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      EXPECT_FALSE(e.IsConnectionLost());
      EXPECT_STREQ(e.ClassName(), "EZSQLException");
    }
  }
  // The procedure's failed call left nothing behind.
  EXPECT_EQ(Scalar(*conn_, "select count(*) from CALL_LOG"), "0");
}

TEST_F(DbTest, ConnectFailuresNameTheCause) {
  struct Case {
    const char* what;
    std::function<void(TZConnection&)> spoil;
    long code;
  };
  const Case cases[] = {
      {"wrong password", [](TZConnection& c) { c.Password = "not-the-password"; }, 335544472},
      {"missing database", [&](TZConnection& c) { c.Database = fb_.FileInFolder("missing.fdb"); },
       335544344},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TZConnection conn;
    fb_.Configure(conn);
    c.spoil(conn);
    try {
      conn.Connect();
      ADD_FAILURE() << "connected";
    } catch (const EZSQLException& e) {
      const auto codes = e.ErrorCodes();
      EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end()) << e.what();
      EXPECT_FALSE(e.IsConnectionLost());
    }
    EXPECT_FALSE(conn.Connected());
  }
}

TEST_F(DbTest, KilledAttachmentIsALostConnectionUntilReconnect) {
  EXPECT_TRUE(conn_->Ping());
  conn_->StartTransaction();
  fb_.KillAttachment(*conn_);
  try {
    Scalar(*conn_, "select 1 from rdb$database");
    ADD_FAILURE() << "query ran";
  } catch (const EZSQLException& e) {
    EXPECT_TRUE(e.IsConnectionLost()) << e.ErrorCode() << " " << e.what();
  }
  EXPECT_FALSE(conn_->Ping());
  while (conn_->InTransaction()) EXPECT_THROW(conn_->Rollback(), EZSQLException);
  conn_->Reconnect();
  EXPECT_TRUE(conn_->Ping());
  EXPECT_EQ(Scalar(*conn_, "select 1 from rdb$database"), "1");
}

// A commit that meets a killed attachment fails cleanly, and every way of
// unwinding afterwards (the caller's rollback, the pool's loop) ends at level
// zero instead of calling into the transaction the client already dropped.
TEST_F(DbTest, CommitOnAKilledAttachmentUnwindsCleanly) {
  for (int levels : {1, 3}) {
    SCOPED_TRACE(levels);
    conn_->Reconnect();
    for (int i = 0; i < levels; ++i) conn_->StartTransaction();
    conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (" + std::to_string(levels) + ")");
    fb_.KillAttachment(*conn_);
    try {
      while (conn_->TransactionLevel() > 0) conn_->Commit();
      ADD_FAILURE() << "committed";
    } catch (const EZSQLException& e) {
      EXPECT_TRUE(e.IsConnectionLost()) << e.ErrorCode() << " " << e.what();
    }
    EXPECT_FALSE(conn_->InTransaction());
    EXPECT_EQ(conn_->TransactionLevel(), 0);
    EXPECT_THROW(conn_->Rollback(), EZSQLException) << "nothing is left to roll back";
    conn_->Reconnect();
    EXPECT_EQ(Scalar(*conn_, "select count(*) from TYPES_ROW"), "0");
  }
}

TEST_F(DbTest, QueriesWalkRowsAndLookUpNamesWithoutCase) {
  auto q = Query(*conn_,
                 "select 1 as One from rdb$database union all select 2 from rdb$database "
                 "union all select 3 from rdb$database");
  q->Open();
  EXPECT_EQ(q->RecordCount(), 3);
  std::string seen;
  for (; !q->Eof(); q->Next()) seen += q->FieldByName("one").AsString();
  EXPECT_EQ(seen, "123");
  EXPECT_EQ(q->FieldByName("ONE").AsInteger(), 3);  // Eof stays on the last row
  EXPECT_EQ(q->FindField("two"), nullptr);
  EXPECT_THROW(q->FieldByName("two"), EDatabaseError);
  EXPECT_THROW(q->Fields(1), EListError);
  EXPECT_EQ(q->FindParam("x"), nullptr);
  EXPECT_THROW(q->ParamByName("x"), EDatabaseError);

  // Parameters keep their values when the text changes around them.
  q->SetSQL("select cast(:X as integer) from rdb$database");
  q->ParamByName("x").SetAsInteger(7);
  q->SQL().Add("where 1 = :y");
  q->ParamByName("Y").SetAsInteger(1);
  q->Open();
  EXPECT_EQ(q->Fields(0).AsInteger(), 7);
  EXPECT_STREQ(q->ClassName(), "TZQuery");
  EXPECT_STREQ(TZReadOnlyQuery().ClassName(), "TZReadOnlyQuery");
}

}  // namespace
}  // namespace morvanta

namespace morvanta {
namespace {

// A connection to the test's database through relay, connected.
void ConnectThrough(const testkit::TcpRelay& relay, const testkit::FirebirdFixture& fb,
                    TZConnection& conn, int callTimeoutSeconds) {
  fb.Configure(conn);
  conn.HostName = "127.0.0.1";
  conn.Port = relay.Port();
  conn.CallTimeoutSeconds = callTimeoutSeconds;
  conn.Connect();
}

// Calls through a relay that stops forwarding, as a database server that
// stops answering: a call outlives its deadline, is cut, and the connection
// is dropped; a call waiting on a row lock is cut the same way.
TEST_F(DbTest, CallsThatOutliveTheirDeadlineAreCutAndTheConnectionDropped) {
  testkit::TcpRelay relay(testkit::FirebirdFixture::Port());
  TZConnection conn;
  ConnectThrough(relay, fb_, conn, 1);
  conn.StartTransaction();
  EXPECT_EQ(Scalar(conn, "select 1 from rdb$database"), "1");

  relay.SetMode(testkit::TcpRelay::Mode::kStall);
  try {
    Scalar(conn, "select 2 from rdb$database");
    ADD_FAILURE() << "the query came back through a stalled relay";
  } catch (const EZSQLException& e) {
    EXPECT_TRUE(e.TimedOut()) << e.what();
    EXPECT_TRUE(e.IsConnectionLost());
  }
  EXPECT_TRUE(conn.Cut());
  EXPECT_FALSE(conn.Connected());
  EXPECT_FALSE(conn.InTransaction());

  // Connecting meanwhile fails within the connect time-out.
  conn.ConnectTimeoutSeconds = 1;
  EXPECT_THROW(conn.Connect(), EZSQLException);

  relay.SetMode(testkit::TcpRelay::Mode::kForward);
  conn.Connect();
  EXPECT_FALSE(conn.Cut());
  EXPECT_EQ(Scalar(conn, "select 3 from rdb$database"), "3");

  // A row lock held by another transaction: the server answers, the call
  // waits for ever; the deadline ends it and the server frees the waiter.
  conn_->StartTransaction();
  conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (7)");
  conn.StartTransaction();
  EXPECT_THROW(conn.ExecuteDirect("insert into TYPES_ROW (ID) values (7)"), EZSQLException);
  EXPECT_TRUE(conn.Cut());
  conn_->Commit();
  EXPECT_EQ(Scalar(*conn_, "select count(*) from TYPES_ROW"), "1");
}

// A forward-only walk: every fetch has a whole deadline of its own, however
// long the walk takes; a fetch the server stops answering is cut at its own.
TEST_F(DbTest, EachFetchOfAWalkHasItsOwnDeadline) {
  testkit::TcpRelay relay(testkit::FirebirdFixture::Port());
  TZConnection conn;
  ConnectThrough(relay, fb_, conn, 1);
  testkit::FakeClock clock(45000);
  testkit::ScopedClock scoped(clock);
  auto q = Query(conn, "select a.RDB$TYPE from RDB$TYPES a cross join RDB$TYPES b");
  q->SetForwardOnly(true);
  q->Open();
  // Twenty minutes of walking, in steps shorter than the deadline.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(q->Eof());
    clock.Advance(600);
    q->Next();
  }
  EXPECT_FALSE(conn.Cut());

  relay.SetMode(testkit::TcpRelay::Mode::kStall);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    // Time runs on once the client waits for the server.
    testkit::WaitUntil([&] { return relay.HeldBytes() != 0 || done; });
    while (!done) {
      clock.Advance(100);
      std::this_thread::yield();
    }
  });
  bool timedOut = false;
  try {
    for (int i = 0; i < 1000000 && !q->Eof(); ++i) q->Next();
  } catch (const EZSQLException& e) {
    timedOut = e.TimedOut();
  }
  done = true;
  mover.join();
  EXPECT_TRUE(timedOut) << "the walk ended without a cut fetch";
  EXPECT_TRUE(conn.Cut());
  EXPECT_FALSE(conn.Connected());
  EXPECT_FALSE(q->Active());
}

// A server that accepts the connection and never answers: the connect is a
// call like the others, cut at the call deadline (shorter than the connect's
// own time-out here) with the same time-out, on a single attempt.
TEST_F(DbTest, AConnectToAServerThatNeverAnswersEndsAtTheCallDeadline) {
  testkit::SilentPeer hung;
  TZConnection conn;
  fb_.Configure(conn);
  conn.HostName = "127.0.0.1";
  conn.Port = hung.Port();
  conn.CallTimeoutSeconds = 1;
  ASSERT_GT(conn.ConnectTimeoutSeconds, conn.CallTimeoutSeconds);
  try {
    conn.Connect();
    ADD_FAILURE() << "connected to a server that never answers";
  } catch (const EZSQLException& e) {
    EXPECT_STREQ(e.what(), "The database did not answer within 1 s; the connection was dropped");
    EXPECT_TRUE(e.TimedOut());
    EXPECT_TRUE(e.IsConnectionLost());
  }
  EXPECT_FALSE(conn.Connected());
  EXPECT_TRUE(conn.Cut());
  EXPECT_EQ(hung.Accepted(), 1);
}

// A shut-down cancels calls that have no deadline of their own.
TEST_F(DbTest, RunningCallsCanBeCancelledAll) {
  testkit::TcpRelay relay(testkit::FirebirdFixture::Port());
  TZConnection conn;
  ConnectThrough(relay, fb_, conn, 0);
  relay.SetMode(testkit::TcpRelay::Mode::kStall);
  bool timedOut = false;
  std::thread caller([&] {
    try {
      Scalar(conn, "select 1 from rdb$database");
    } catch (const EZSQLException& e) {
      timedOut = e.TimedOut();
    }
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return relay.HeldBytes() != 0; }));
  int cancelled = 0;
  while (cancelled == 0) cancelled += CancelRunningDatabaseCalls();
  caller.join();
  EXPECT_TRUE(timedOut);
  EXPECT_FALSE(conn.Connected());
}

// A server that stops answering while a long BLOB is read ahead of its
// sink: a cancel ends the wait on both threads.
TEST_F(DbTest, AHungServerMidLongBlobCanBeCancelled) {
  conn_->ExecuteDirect("create table BL (ID integer, B blob sub_type 0)");
  std::string bytes(4u << 20, 'b');
  TStringStream source(bytes);
  auto ins = Query(*conn_, "insert into BL (ID, B) values (1, :B)");
  ins->ParamByName("B").SetBlobStream(source);
  ins->ExecSQL();

  testkit::TcpRelay relay(testkit::FirebirdFixture::Port());
  TZConnection conn;
  ConnectThrough(relay, fb_, conn, 0);
  auto q = Query(conn, "select B from BL");
  q->SetForwardOnly(true);
  q->Open();
  std::thread canceller([&] {
    testkit::WaitUntil([&] { return relay.HeldBytes() != 0; });
    while (CancelRunningDatabaseCalls() == 0) std::this_thread::yield();
  });
  // Stalls the relay once the reading runs ahead (past 512 KiB).
  class StallingSink : public TStringStream {
   public:
    explicit StallingSink(testkit::TcpRelay& relay) : relay_(relay) {}
    int64_t Write(const void* buffer, int64_t count) override {
      if (Size() > (1 << 20)) relay_.SetMode(testkit::TcpRelay::Mode::kStall);
      return TStringStream::Write(buffer, count);
    }

   private:
    testkit::TcpRelay& relay_;
  } sink(relay);
  try {
    q->Fields(0).WriteBlobTo(sink);
    ADD_FAILURE() << "the BLOB came back through a stalled relay";
  } catch (const EZSQLException& e) {
    EXPECT_TRUE(e.TimedOut()) << e.what();
  }
  canceller.join();
  EXPECT_FALSE(conn.Connected());
}

}  // namespace
}  // namespace morvanta
