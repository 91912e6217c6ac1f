// The same core round trips on PostgreSQL, on testkit's throw-away cluster
// (skipped when the server is not installed).
#include <gtest/gtest.h>

#include <functional>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "testkit/DbQueries.h"
#include "testkit/PostgresCluster.h"

namespace morvanta {
namespace {

using testkit::Query;
using testkit::Scalar;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::PostgresCluster::Get()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    conn_ = Connect();
    conn_->ExecuteDirect(
        "drop table if exists TYPES_ROW;"
        "create table TYPES_ROW (ID integer primary key, S_VARCHAR varchar(100), "
        "I_SMALL smallint, I_INT integer, I_BIG bigint, F_DOUBLE double precision, "
        "N_NUMERIC numeric(18,4), D_DATE date, D_TIME time, D_STAMP timestamp, "
        "B_BOOL boolean, B_BIN bytea, B_TEXT text)");
  }
  std::unique_ptr<TZConnection> Connect() { return testkit::PostgresCluster::Get()->Connect(); }

  std::unique_ptr<TZConnection> conn_;
};

TEST_F(PostgresTest, ColumnTypesRoundTrip) {
  const TDateTime stamp = EncodeDateTime(2024, 2, 29, 23, 59, 58, 125);
  const std::string bytes(
      "\x00\x01\xff"
      "a",
      4);
  struct Case {
    const char* column;
    std::function<void(TZParam&)> set;
    const char* fieldClass;
    std::string text;
  };
  const Case cases[] = {
      {"S_VARCHAR", [](TZParam& p) { p.SetAsString("Привет"); }, "TZUnicodeStringField", "Привет"},
      {"I_SMALL", [](TZParam& p) { p.SetAsInteger(-5); }, "TZSmallIntField", "-5"},
      {"I_INT", [](TZParam& p) { p.SetAsInteger(-2147483647); }, "TZIntegerField", "-2147483647"},
      {"I_BIG", [](TZParam& p) { p.SetAsInt64(-9007199254740993LL); }, "TZInt64Field",
       "-9007199254740993"},
      {"F_DOUBLE", [](TZParam& p) { p.SetAsFloat(0.1); }, "TZDoubleField", "0.1"},
      {"N_NUMERIC", [](TZParam& p) { p.SetAsFloat(12.5); }, "TZBCDField", "12.5"},
      {"D_DATE", [&](TZParam& p) { p.SetAsDate(stamp); }, "TZDateField", "29.02.2024"},
      {"D_TIME", [&](TZParam& p) { p.SetAsTime(stamp); }, "TZTimeField", "23:59:58"},
      {"D_STAMP", [&](TZParam& p) { p.SetAsDateTime(stamp); }, "TZDateTimeField",
       "29.02.2024 23:59:58"},
      {"B_BOOL", [](TZParam& p) { p.SetAsBoolean(false); }, "TZBooleanField", "False"},
      {"B_BIN", [&](TZParam& p) { p.SetAsBlob(bytes); }, "TZBlobField", bytes},
      {"B_TEXT", [](TZParam& p) { p.SetAsMemo("текст"); }, "TZUnicodeCLobField", "текст"},
  };
  conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (0)");
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto ins =
        Query(*conn_, std::string("insert into TYPES_ROW (ID, ") + c.column + ") values (:ID, :V)");
    ins->ParamByName("ID").SetAsInteger(++id);
    c.set(ins->ParamByName("V"));
    ins->ExecSQL();
    auto sel = Query(*conn_, std::string("select ") + c.column +
                                 " from TYPES_ROW where ID = :ID or ID = 0 order by ID desc");
    sel->ParamByName("ID").SetAsInteger(id);
    sel->Open();
    EXPECT_STREQ(sel->Fields(0).ClassName(), c.fieldClass);
    EXPECT_EQ(sel->Fields(0).AsString(), c.text);
    sel->Next();
    EXPECT_TRUE(sel->Fields(0).IsNull());
  }
  EXPECT_EQ(DecodeDateTime(ValueAsDateTime([&] {
              auto q = Query(*conn_, "select D_STAMP from TYPES_ROW where ID = 9");
              q->Open();
              return q->Fields(0).Value();
            }()))
                .msec,
            125);
}

TEST_F(PostgresTest, BlobsReturningTransactionsAndErrors) {
  std::string text;
  while (text.size() < (1u << 20)) text += "Строка " + std::to_string(text.size()) + "\n";
  auto ins = Query(*conn_, "insert into TYPES_ROW (ID, B_TEXT) values (:ID, :T) returning ID");
  ins->ParamByName("ID").SetAsInteger(1);
  ins->ParamByName("T").SetAsMemo(text);
  ins->ExecSQL();
  EXPECT_EQ(ins->FieldByName("id").AsInteger(), 1);
  EXPECT_TRUE(Scalar(*conn_, "select B_TEXT from TYPES_ROW where ID = 1") == text);

  EXPECT_EQ(conn_->StartTransaction(), 1);
  conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (2)");
  EXPECT_EQ(conn_->StartTransaction(), 2);
  conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (3)");
  conn_->Rollback();
  auto other = Connect();
  EXPECT_EQ(Scalar(*other, "select count(*) from TYPES_ROW"), "1");
  conn_->Commit();
  EXPECT_EQ(Scalar(*other, "select string_agg(ID::text, ',' order by ID) from TYPES_ROW"), "1,2");

  try {
    conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (1)");
    ADD_FAILURE() << "no error";
  } catch (const EZSQLException& e) {
    EXPECT_EQ(e.SQLState(), "23505");
    EXPECT_FALSE(e.IsConnectionLost());
  }
}

TEST_F(PostgresTest, TerminatedBackendIsALostConnectionUntilReconnect) {
  const std::string pid = Scalar(*conn_, "select pg_backend_pid()");
  auto other = Connect();
  other->ExecuteDirect("select pg_terminate_backend(" + pid + ")");
  try {
    Scalar(*conn_, "select 1");
    ADD_FAILURE() << "query ran";
  } catch (const EZSQLException& e) {
    EXPECT_TRUE(e.IsConnectionLost()) << e.SQLState() << " " << e.what();
  }
  EXPECT_FALSE(conn_->Ping());
  conn_->Reconnect();
  EXPECT_EQ(Scalar(*conn_, "select 1"), "1");

  // A commit on a terminated backend ends every level with it.
  conn_->StartTransaction();
  conn_->StartTransaction();
  conn_->ExecuteDirect("insert into TYPES_ROW (ID) values (1)");
  other->ExecuteDirect("select pg_terminate_backend(" + Scalar(*conn_, "select pg_backend_pid()") +
                       ")");
  EXPECT_THROW(while (conn_->TransactionLevel() > 0) conn_->Commit(), EZSQLException);
  EXPECT_FALSE(conn_->InTransaction());
  conn_->Reconnect();
  EXPECT_EQ(Scalar(*conn_, "select count(*) from TYPES_ROW"), "0");
}

}  // namespace
}  // namespace morvanta
