// The school database of the exchange tests: its SQL conventions, the
// template hook, siblings and the failure of a broken SQL file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "server/qvDataConnections.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::FirebirdFixture;
using testkit::FirebirdOptions;

// Returns the first column of the first row as text. A query without rows gives "", so the caller
// cannot tell that from an empty text; the tests therefore ask for counts or for rows they know to
// exist.
std::string Scalar(TZConnection& c, const std::string& sql) {
  TZQuery q;
  q.SetConnection(&c);
  q.SetSQL(sql);
  q.Open();
  return q.Eof() ? "" : q.Fields(0).AsString();
}

// A reading and a writing procedure made the way an exchange's SQL file
// makes them.
void AddConventionProcedures(TZConnection& c) {
  // The procedure returns just the FX_ROWS rows stored under its own name, one suspend for each,
  // sorted by SEQ. A test feeds it by inserting rows and need not insert them in order.
  SchoolExec(c,
             "create procedure FX_TEST_READ returns (PATH varchar(250), VAL varchar(8000)) as "
             "begin for select PATH, VAL from FX_ROWS where PROC_NAME = 'FX_TEST_READ' "
             "order by SEQ into :PATH, :VAL do suspend; end");
  // The raw :A goes along beside the joined text and is what a row in FX_FAIL is matched against.
  // In Firebird a null operand makes the whole || result null, so each argument passes through
  // FX_ARG, which writes a null as <null>.
  SchoolExec(c,
             "create procedure FX_TEST_WRITE (A varchar(100), B integer, C varchar(100) = null) "
             "as begin execute procedure FX_CALL('FX_TEST_WRITE', :A, "
             "FX_ARG(:A) || ';' || FX_ARG(:B) || ';' || FX_ARG(:C)); end");
}

TEST(SchoolFixture, ProceduresFollowTheSetsConventions) {
  FirebirdFixture db(SchoolOptions());
  auto c = db.Connect();
  AddConventionProcedures(*c);
  // SEQ 2 goes in before SEQ 1, so the expected order a, b can come only from the sort in the
  // procedure. The row for OTHER must not show up at all.
  SchoolExec(*c,
             "insert into FX_ROWS values ('FX_TEST_READ', 2, 'b', 'второй');"
             "");
  SchoolExec(*c, "insert into FX_ROWS values ('FX_TEST_READ', 1, 'a', null)");
  SchoolExec(*c, "insert into FX_ROWS values ('OTHER', 1, 'x', 'y')");
  TZQuery read;
  read.SetConnection(c.get());
  read.SetSQL("select PATH, VAL from FX_TEST_READ");
  read.Open();
  std::vector<std::string> rows;
  // IsNull is asked before the text is taken, so that a null VAL that turned into an empty text on
  // its way through the procedure would show.
  for (; !read.Eof(); read.Next())
    rows.push_back(read.Fields(0).AsString() + "=" +
                   (read.Fields(1).IsNull() ? "NULL" : read.Fields(1).AsString()));
  EXPECT_EQ(rows, (std::vector<std::string>{"a=NULL", "b=второй"}));

  // Only two arguments are given: C falls back to its default, and the log must still hold three
  // parts, x;<null>;<null>.
  SchoolExec(*c, "execute procedure FX_TEST_WRITE('x', null)");
  SchoolExec(*c, "execute procedure FX_TEST_WRITE(null, 5, 'z')");
  EXPECT_EQ(CallLog(*c, "FX_TEST_WRITE"),
            (std::vector<CallLogRow>{{"FX_TEST_WRITE", "x;<null>;<null>"},
                                     {"FX_TEST_WRITE", "<null>;5;z"}}));

  // The failure is tied to both the procedure and its first argument: the call with 'good' must
  // still pass, and only 'bad' raises MSG.
  SchoolExec(*c,
             "insert into FX_FAIL (PROC_NAME, ARG, MSG) values "
             "('FX_TEST_WRITE', 'bad', 'Ученик не найден')");
  SchoolExec(*c, "execute procedure FX_TEST_WRITE('good', 1)");
  try {
    SchoolExec(*c, "execute procedure FX_TEST_WRITE('bad', 1)");
    FAIL() << "FX_FAIL did not fail the call";
  } catch (const std::exception& e) {
    // The comparison is exact, so DatabaseErrorText has to strip whatever the server and the
    // library put around the message.
    EXPECT_EQ(DatabaseErrorText(e), "Ученик не найден");
  }
}

TEST(SchoolFixture, SharedObjectsAndTheTaskTable) {
  FirebirdFixture db(SchoolOptions());
  auto c = db.Connect();
  EXPECT_EQ(Scalar(*c,
                   "select VER_MAJOR || '.' || VER_MINOR || '.' || VER_RELEASE || '.' || "
                   "VER_BUILD from VER"),
            "3.12.1.457");
  EXPECT_EQ(Scalar(*c,
                   "select OBJ_ID from LINKS where PARENT_ID is null and OBJ_TYPE_ID = 2 "
                   "and DATE_DEL is null"),
            "1");
  EXPECT_EQ(Scalar(*c, "select count(*) from KEYS"), "0");
  // The hook made the task table; a task row gets its id from GEN.
  SetGen(*c, 7);
  // With 7 in GEN the id is built as 7 * 1000000 plus a generator value. The test asks only for
  // more than 7000000, so it does not depend on how many values were drawn before.
  const int64_t id = AddTaskRow(*c, "velistra.region:update", "a=1");
  EXPECT_GT(id, 7000000);
  EXPECT_EQ(Scalar(*c, "select TASKPARAMS from DC_TASKS where ID = " + std::to_string(id)), "a=1");
  // "/BASE.FDB" is 9 characters long; the slash makes sure that the whole file name is compared
  // and not just its end.
  EXPECT_EQ(db.DatabasePath().substr(db.DatabasePath().size() - 9), "/BASE.FDB");
}

TEST(SchoolFixture, SiblingsLieBesideTheMainDatabase) {
  // The first argument names the main file; each pair after it gives a sibling's file name and the
  // SQL set it is built from.
  FirebirdFixture db(
      SchoolOptions("MAIN.FDB", {{"BLOB.FDB", "school-blob"}, {"DOU.FDB", "school-dou"}}));
  auto blob = FirebirdFixture::Connect(db.SiblingPath("BLOB.FDB"));
  SchoolExec(*blob, "insert into BLOBS values (1, 'abc')");
  EXPECT_EQ(Scalar(*blob, "select count(*) from BLOBS"), "1");
  // Siblings have their own set without the school objects.
  EXPECT_EQ(Scalar(*blob, "select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'VER'"),
            "0");
  auto dou = FirebirdFixture::Connect(db.SiblingPath("DOU.FDB"));
  // This count also proves that CALL_LOG exists in the second sibling, since a missing table would
  // make the query throw.
  EXPECT_EQ(Scalar(*dou, "select count(*) from CALL_LOG"), "0");
  auto main = db.Connect();
  EXPECT_EQ(Scalar(*main, "select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'BLOBS'"),
            "0");
}

TEST(SchoolFixture, TwoSetsInOneProcess) {
  // Both fixtures live at the same time with different options, so a template kept for one set
  // must not be handed out for the other.
  FirebirdFixture plain;
  FirebirdFixture school(SchoolOptions());
  auto p = plain.Connect();
  auto s = school.Connect();
  // Firebird stores unquoted names in upper case, so the table name has to be passed that way.
  auto has = [](TZConnection& c, const std::string& table) {
    return Scalar(c,
                  "select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = '" + table + "'");
  };
  EXPECT_EQ(has(*p, "VER"), "0");
  EXPECT_EQ(has(*p, "DC_TASKS"), "0");
  EXPECT_EQ(has(*s, "VER"), "1");
  EXPECT_EQ(has(*s, "DC_TASKS"), "1");
  EXPECT_EQ(plain.DatabasePath().substr(plain.DatabasePath().size() - 9), "/test.fdb");
}

TEST(SchoolFixture, ABrokenFileIsNamedWithItsLine) {
  // A statement the server refuses is named by its first line; a syntax
  // error by the line that holds it.
  struct Case {
    std::string text;
    int line;
  };
  const std::vector<Case> cases = {
      {"-- a comment\ncreate table FINE (A integer);\n\ncreate table BROKEN (\n  A integer,\n"
       "  B no_such_type\n);\n",
       4},
      {"create table FINE (A integer);\ncreate table OTHER (\n  A integer,\n  B integer,,\n);\n",
       4},
  };
  for (const Case& c : cases) {
    testkit::TempDir sql;
    // A file that runs without error stands beside the broken one, so the message has to pick the
    // right name.
    sql.Write("010_good.sql", "create table GOOD_ONE (A integer);\n");
    sql.Write("020_bad.sql", c.text);
    FirebirdOptions options;
    options.sqlSet = "scratch";
    try {
      FirebirdFixture::TemplateFor(options, sql.Path());
      ADD_FAILURE() << "a broken file built a template";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      // The colon after the number ends the match, so an expected 4 is not satisfied by 40.
      EXPECT_NE(text.find(sql.File("020_bad.sql") + ":" + std::to_string(c.line) + ":"),
                std::string::npos)
          << text;
    }
  }
  FirebirdOptions unknown;
  unknown.sqlSet = "school-nothing";
  EXPECT_THROW(FirebirdFixture fixture(unknown), std::runtime_error);
}

}  // namespace
}  // namespace morvanta
