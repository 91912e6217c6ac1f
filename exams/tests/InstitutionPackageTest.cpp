// The institution package's files: batch-row bytes checked against values
// computed by hand, round trips through a real database, the text tables,
// the refusals of the readers and the writers, and the archive as unzip
// sees it.
#include "exams/InstitutionPackage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "server/ServerSettings.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// The columns both PKG_KINDS and PKG_COPY have, so a file written from one can be read into the
// other. Only ID is mandatory, which lets a row carry nulls in all the other kinds.
const char* const kColumns =
    "ID integer not null primary key, T_VAR varchar(10), T_CHAR char(5), T_SMALL smallint, "
    "T_INT integer, T_DOUBLE double precision, T_DATE date, T_TIME time, T_STAMP timestamp, "
    "T_BIG bigint, T_FLOAT float";

// PKG_KINDS adds four kinds that the batch writer refuses, and PKG_COPY leaves them out. VAL is
// declared wider than the 4087 characters that fit in a text line, so the length limit met in the
// tests is the package code's and not the column's.
testkit::FirebirdOptions PackageOptions() {
  testkit::FirebirdOptions options;
  options.hookName = "institution-package-format-1";
  options.hook = [](TZConnection& c) {
    for (const std::string& sql : {
             std::string("create table PKG_KINDS (") + kColumns +
                 ", T_NUM numeric(15,2), T_BOOL boolean, T_BLOB blob sub_type text, "
                 "T_BIN blob sub_type binary)",
             std::string("create table PKG_COPY (") + kColumns + ")",
             std::string("create table PKG_VALS (PARAM_ID bigint, OBJ_ID bigint, USER_ID integer, "
                         "IS_REPL smallint, IS_DEL smallint, VAL varchar(5000))"),
         }) {
      TZQuery q;
      q.SetConnection(&c);
      q.SetSQL(sql);
      q.ExecSQL();
    }
  };
  return options;
}

// Files are built in memory by Write and loaded back by ReadInto. The path "/x/T.BCR" is never
// opened here; it is the name that the error messages are expected to quote.
class PackageFiles : public testing::Test {
 protected:
  void SetUp() override { conn_ = db_.Connect(); }

  void Exec(const std::string& sql) {
    TZQuery q;
    q.SetConnection(conn_.get());
    q.SetSQL(sql);
    q.ExecSQL();
  }

  // The rows of sql written as a batch-row (or text) file.
  std::string Write(const std::string& sql, bool text = false) {
    TZReadOnlyQuery q;
    q.SetConnection(conn_.get());
    q.SetSQL(sql);
    q.Open();
    // The columns are taken from the open query once and serve every row, with q.Next() moving
    // them on. A text file has no header, so only the batch-row form writes one. Flush must come
    // before DataString, or bytes still held by out would be missing from the result.
    TStringStream stream;
    TPackageOutput out(stream, "/x/T.BCR");
    const auto columns = PackageColumnsOf(q);
    if (!text) WriteBatchHeader(out, columns);
    for (; !q.Eof(); q.Next()) text ? WriteTextRow(out, columns) : WriteBatchRow(out, columns);
    out.Flush();
    return stream.DataString();
  }

  // Fills the map from column name to kind out of the field descriptions of the target table, so
  // an empty table serves as well. The two names differ when a package table is loaded into a test
  // table, as with VALS and PKG_VALS.
  void LoadKinds(TPackageReadState& state, const std::string& table, const std::string& target) {
    state.Reset(table);
    TZReadOnlyQuery q;
    q.SetConnection(conn_.get());
    q.SetSQL("select first 1 * from " + target);
    q.Open();
    for (int i = 0; i < q.FieldCount(); ++i)
      state.targetKinds[q.Fields(i).FieldName()] = q.Fields(i).DataType();
  }

  // Reads a batch-row file into PKG_COPY; returns the rows read.
  int ReadInto(const std::string& bytes, const std::string& table = "PKG_COPY") {
    // The header must be read first, because its column names build the insert: a file with ID and
    // T_VAR gives "(ID, T_VAR) values (:ID, :T_VAR)". The end of input is tested only between
    // rows, so a row that breaks off fails inside ReadBatchRow before its insert runs.
    TPackageReadState state;
    LoadKinds(state, table, table);
    TStringStream stream(bytes);
    TPackageInput in(stream, "/x/T.BCR");
    ReadBatchHeader(state, in);
    std::string names, values;
    for (const auto& c : state.fileColumns) {
      names += (names.empty() ? "" : ", ") + c.name;
      values += (values.empty() ? ":" : ", :") + c.name;
    }
    TZQuery insert;
    insert.SetConnection(conn_.get());
    insert.SetSQL("insert into " + table + " (" + names + ") values (" + values + ")");
    insert.Prepare();
    int rows = 0;
    while (!in.AtEnd()) {
      ReadBatchRow(state, in, insert);
      insert.ExecSQL();
      ++rows;
    }
    return rows;
  }

  // Gives the exception's text, or an empty string when work finishes, so expecting "" asserts
  // success.
  std::string Failure(const std::function<void()>& work) {
    try {
      work();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Members are destroyed in reverse order, so conn_ has to stay below db_ for the connection to
  // close before the database fixture goes away.
  testkit::FirebirdFixture db_{PackageOptions()};
  std::unique_ptr<TZConnection> conn_;
};

// Takes ints so that values such as 0xfe need no cast, and appends one char at a time so that zero
// bytes are kept.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

// One column entry of the header: a four-byte name length, the name, then eight bytes holding the
// type code, the sub value, three zeros and the size with its low byte first. A size of 400 is
// 0x190 and gives 0x90, 0x01. Names must be shorter than 256 bytes, since only the first length
// byte is filled.
std::string Column(const std::string& name, int codeLo, int codeHi, int sub, int size) {
  return Bytes({int(name.size()), 0, 0, 0}) + name +
         Bytes({codeLo, codeHi, sub, 0, 0, 0, size & 0xFF, size >> 8});
}

// The timestamp falls on day zero of the date encoding, so its first four bytes are zero and the
// rest repeat the bytes of the time column.
TEST_F(PackageFiles, OneRowOfEveryKindMatchesTheHandComputedBytes) {
  const std::string file = Write(
      "select cast('ab' as varchar(2)) as T, cast(-2 as smallint) as S, cast(7 as integer) as I, "
      "cast(1.5 as double precision) as D, cast('2000-01-01' as date) as DT, "
      "cast('13:45:30.123' as time) as TM, cast('1858-11-17 13:45:30.123' as timestamp) as TS, "
      "cast(-3 as bigint) as B, cast(0.25 as float) as F from rdb$database");
  // After the column entries comes the character set name with its length. In the row each value
  // follows a zero byte. Text has a two-byte length and is padded to its declared size, so 'ab'
  // takes 2 + 8 bytes. Numbers are low byte first: 2000-01-01 is day 51544, or 0xC958, and
  // 13:45:30.123 is 495301230, or 0x1D85B26E.
  const std::string expected =
      std::string("FIB$BATCH_ROW3") + Bytes({9, 0, 0, 0}) + Column("T", 0xc1, 0x01, 4, 8) +
      Column("S", 0xf5, 0x01, 0, 2) + Column("I", 0xf1, 0x01, 0, 4) +
      Column("D", 0xe1, 0x01, 0, 8) + Column("DT", 0x3b, 0x02, 0, 4) +
      Column("TM", 0x31, 0x02, 0, 4) + Column("TS", 0xff, 0x01, 0, 8) +
      Column("B", 0x45, 0x02, 0, 8) + Column("F", 0xe3, 0x01, 0, 4) + Bytes({4, 0, 0, 0}) + "UTF8" +
      // the row
      Bytes({0, 2, 0}) + "ab" + std::string(6, '\0') + Bytes({0, 0xfe, 0xff}) +
      Bytes({0, 7, 0, 0, 0}) + Bytes({0, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f}) +
      Bytes({0, 0x58, 0xc9, 0, 0}) + Bytes({0, 0x6e, 0xb2, 0x85, 0x1d}) +
      Bytes({0, 0, 0, 0, 0, 0x6e, 0xb2, 0x85, 0x1d}) +
      Bytes({0, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}) + Bytes({0, 0, 0, 0x80, 0x3e});
  EXPECT_EQ(file, expected);
}

TEST_F(PackageFiles, HeaderSizesComeFromDeclaredLengthsAndUnwritableKindsAreRefused) {
  // The table has no rows here, so the sizes can only come from the declarations. Text counts four
  // bytes a character: varchar(10) gives 40 and char(5) gives 20, both under the same type code.
  const std::string header = Write(
      "select T_VAR, T_CHAR, cast(T_VAR as varchar(7)) as C7, T_FLOAT, T_DOUBLE, "
      "cast(null as varchar(100)) as V100 from PKG_KINDS");
  const std::string expected =
      std::string("FIB$BATCH_ROW3") + Bytes({6, 0, 0, 0}) + Column("T_VAR", 0xc1, 0x01, 4, 40) +
      Column("T_CHAR", 0xc1, 0x01, 4, 20) + Column("C7", 0xc1, 0x01, 4, 28) +
      Column("T_FLOAT", 0xe3, 0x01, 0, 4) + Column("T_DOUBLE", 0xe1, 0x01, 0, 8) +
      Column("V100", 0xc1, 0x01, 4, 400) + Bytes({4, 0, 0, 0}) + "UTF8";
  EXPECT_EQ(header, expected);
  // Kinds as scripts number them: BCD 8, Boolean 5, wide memo 39, BLOB 15.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"T_NUM", "Unsupported data type 8 for field T_NUM"},
      {"T_BOOL", "Unsupported data type 5 for field T_BOOL"},
      {"T_BLOB", "Unsupported data type 39 for field T_BLOB"},
      {"T_BIN", "Unsupported data type 15 for field T_BIN"},
  };
  // PKG_KINDS is still empty, so the refusal has to come from the column's kind before any row is
  // written.
  for (const auto& [column, text] : refused)
    EXPECT_EQ(Failure([&] { Write("select ID, " + column + " from PKG_KINDS"); }), text);
}

TEST_F(PackageFiles, EveryKindSurvivesARoundTripAndEmptyTextArrivesAsNull) {
  // The ten and five four-byte characters fill the 40 and 20 bytes of their columns exactly, and
  // the integers sit at the ends of their ranges. Row 2 is null apart from ID. Row 3 has a zero
  // that must not turn into null, and dates before 1858-11-17, whose day numbers are negative.
  Exec(
      "insert into PKG_KINDS (ID, T_VAR, T_CHAR, T_SMALL, T_INT, T_DOUBLE, T_DATE, T_TIME, "
      "T_STAMP, T_BIG, T_FLOAT) values (1, '😀😀😀😀😀😀😀😀😀😀', '𝄞𝄞𝄞𝄞𝄞', -32768, 2147483647, "
      "-0.1, '1858-11-17', '23:59:59.999', '2026-12-15 17:05:09.123', -9223372036854775808, "
      "3.5)");
  Exec("insert into PKG_KINDS (ID) values (2)");
  Exec(
      "insert into PKG_KINDS (ID, T_VAR, T_SMALL, T_DATE, T_STAMP, T_DOUBLE) values (3, '', 0, "
      "'1700-02-28', '1800-01-01 06:30:00.5', 1e300)");
  // Single precision values whose seven-digit text is another value.
  int id = 10;
  // 16777217 is 2^24 + 1, which single precision cannot hold: T_FLOAT stores 16777216 while
  // T_DOUBLE keeps the exact value. These eight rows and the three above make the 11 expected
  // below.
  for (const char* single : {"16777216", "16777217", "0.1", "3.40282346e38", "-3.40282346e38",
                             "1.17549435e-38", "123456.789", "-7.0e-10"}) {
    Exec("insert into PKG_KINDS (ID, T_FLOAT, T_DOUBLE) values (" + std::to_string(id++) + ", " +
         single + ", " + single + ")");
  }
  // One column list for both tables, so that fields can be compared by index.
  const std::string select =
      "select ID, T_VAR, T_CHAR, T_SMALL, T_INT, T_DOUBLE, T_DATE, T_TIME, T_STAMP, T_BIG, "
      "T_FLOAT from ";
  const std::string file = Write(select + "PKG_KINDS order by ID");
  EXPECT_EQ(ReadInto(file), 11);
  // Compared by the database, bit for bit, apart from any text of ours.
  TZReadOnlyQuery differ;
  differ.SetConnection(conn_.get());
  // "Is distinct from" treats two nulls as equal and a null against a value as different; with
  // "<>" a lost value would give unknown and go uncounted. T_VAR is left to the loop below,
  // because empty text is expected to change there.
  differ.SetSQL(
      "select count(*) from PKG_KINDS a join PKG_COPY b on a.ID = b.ID where a.T_FLOAT is "
      "distinct from b.T_FLOAT or a.T_DOUBLE is distinct from b.T_DOUBLE or a.T_STAMP is "
      "distinct from b.T_STAMP or a.T_TIME is distinct from b.T_TIME or a.T_BIG is distinct "
      "from b.T_BIG");
  differ.Open();
  EXPECT_EQ(differ.Fields(0).AsInteger(), 0);
  differ.Close();

  TZReadOnlyQuery a, b;
  a.SetConnection(conn_.get());
  b.SetConnection(conn_.get());
  a.SetSQL(select + "PKG_KINDS order by ID");
  b.SetSQL(select + "PKG_COPY order by ID");
  a.Open();
  b.Open();
  int rows = 0;
  // Both queries run in ID order and advance together. The assertion stops the test before a
  // missing row in b could be read.
  for (; !a.Eof(); a.Next(), b.Next(), ++rows) {
    ASSERT_FALSE(b.Eof());
    for (int i = 0; i < a.FieldCount(); ++i) {
      const ZValue& x = a.Fields(i).Value();
      const ZValue& y = b.Fields(i).Value();
      // Only T_VAR of row 3 meets this: it is stored as empty text, not null, yet must arrive as
      // null.
      const bool emptyText = !x.isNull && x.s.empty() && a.Fields(i).FieldName() == "T_VAR";
      EXPECT_EQ(y.isNull, x.isNull || emptyText) << rows << " " << a.Fields(i).FieldName();
      if (!y.isNull) {
        EXPECT_EQ(b.Fields(i).AsString(), a.Fields(i).AsString())
            << rows << " " << a.Fields(i).FieldName();
      }
    }
  }
  EXPECT_EQ(rows, 11);
  EXPECT_TRUE(b.Eof());
}

TEST_F(PackageFiles, DatesAndTimesUseTheFirebirdEncodings) {
  // Dates are whole days from 1858-11-17. Times count ten-thousandths of a second: 13:45:30.123 is
  // 49530.123 seconds, hence 495301230. The decoded time is compared as text, to the millisecond.
  EXPECT_EQ(EncodePackageDate(EncodeDate(1858, 11, 17)), 0);
  EXPECT_EQ(EncodePackageDate(EncodeDate(2000, 1, 1)), 51544);
  EXPECT_EQ(EncodePackageTime(EncodeTime(13, 45, 30, 123)), 495301230u);
  const TDateTime back = DecodePackageTime(495301230);
  EXPECT_EQ(FormatDateTime("hh:nn:ss.zzz", back), "13:45:30.123");
  EXPECT_EQ(DecodePackageDate(51544), EncodeDate(2000, 1, 1));
}

TEST_F(PackageFiles, AnEmptyResultIsTheHeaderAloneAndReadsNoRows) {
  const std::string file = Write("select ID, T_VAR from PKG_KINDS");
  // 14 bytes of signature, 4 of column count, an entry each for ID and T_VAR, and 8 for the
  // character set length and name: 57 in all.
  EXPECT_EQ(file.size(), 14u + 4 + (4 + 2 + 8) + (4 + 5 + 8) + 8);
  EXPECT_EQ(ReadInto(file), 0);
}

TEST_F(PackageFiles, TheReaderRefusesBrokenHeadersAndRows) {
  Exec("insert into PKG_KINDS (ID, T_VAR) values (1, 'abc')");
  const std::string good = Write("select ID, T_VAR from PKG_KINDS");
  // Where the header ends and the only row begins. The row has 48 bytes: a leading byte and four
  // for ID, then a leading byte, a two-byte length and 40 bytes of text. The length of T_VAR is
  // therefore at rowAt + 6, and the character set name ends at rowAt - 1.
  const size_t rowAt = good.size() - (1 + 4 + 1 + 2 + 40);
  // Overwrites bytes in a copy of the good file without changing its length, so each case differs
  // in one place only.
  auto with = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::string header = "Неверный заголовок файла /x/T.BCR";
  // The file stops right after the name, so the name length has to be refused before the type
  // bytes are read; otherwise the message would be the one for a read error.
  const std::string nameOf64 =
      std::string("FIB$BATCH_ROW3") + Bytes({1, 0, 0, 0, 64, 0, 0, 0}) + std::string(64, 'A');
  struct Case {
    std::string name, file, expected;
  };
  // Column names are matched with their case, so "id" is unknown although ID exists. A bigint ID
  // is refused against the integer column instead of being converted. A cut at 20 bytes falls
  // inside the first name's length, and a text length of 41 exceeds the 40 bytes reserved.
  const std::vector<Case> cases = {
      {"signature", with(0, "G"), header},
      {"charset length", with(rowAt - 8, Bytes({5})), header},
      {"charset name", with(rowAt - 1, "9"), header},
      {"name of 64 bytes", nameOf64, "Неверный заголовок размера в заголовке файла /x/T.BCR"},
      {"unknown column", Write("select ID as NOPE from PKG_KINDS"),
       "Неизвестное поле NOPE в таблице PKG_COPY"},
      {"lower-case name", Write("select ID as \"id\" from PKG_KINDS"),
       "Неизвестное поле id в таблице PKG_COPY"},
      {"type code", Write("select cast(ID as bigint) as ID from PKG_KINDS"), header},
      {"row cut short", good.substr(0, good.size() - 1), "Ошибка чтения входного файла /x/T.BCR"},
      {"header cut short", good.substr(0, 20), "Ошибка чтения входного файла /x/T.BCR"},
      {"length above the area", with(rowAt + 6, Bytes({41, 0})),
       "Нарушение структуры файла /x/T.BCR"},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure([&] { ReadInto(c.file); }), c.expected) << c.name;
  // The version byte is not checked.
  EXPECT_EQ(ReadInto(with(13, "2")), 1);
}

TEST_F(PackageFiles, TextTablesDropSeparatorsAndRefuseWhatNoReaderWouldTake) {
  // The tab, CR and LF inside the value would split the line for a reader, so they are dropped and
  // 'abc' is left. The null becomes nothing between two tabs.
  const std::string line = Write(
      "select cast(1 as bigint), cast(2 as bigint), cast(null as integer), 0, 0, "
      "'a' || ascii_char(9) || 'b' || ascii_char(13) || ascii_char(10) || 'c' from rdb$database",
      true);
  EXPECT_EQ(line, "1\t2\t\t0\t0\tabc\r\n");
  // 10 bytes before VAL and CR LF after it: 4087 bytes of VAL make 4099.
  auto valOf = [&](int n) {
    return Write("select 1, 2, 3, 0, 0, cast(rpad('', " + std::to_string(n) +
                     ", 'x') as varchar(5000)) from rdb$database",
                 true);
  };
  EXPECT_EQ(valOf(4087).size(), 4099u);
  // One more character makes a line of 4100 bytes, the same length the reader refuses further
  // down.
  EXPECT_EQ(Failure([&] { valOf(4088); }), "Нарушение структуры файла /x/T.BCR");

  // Text files do not name their columns, so the caller must fill state.fileColumns and the target
  // kinds before this runs.
  auto read = [&](const std::string& bytes, TPackageReadState& state) {
    TStringStream stream(bytes);
    TPackageInput in(stream, "/x/VALS.TXT");
    TZQuery insert;
    insert.SetConnection(conn_.get());
    insert.SetSQL(
        "insert into PKG_VALS (PARAM_ID, OBJ_ID, USER_ID, IS_REPL, IS_DEL, VAL) values "
        "(:PARAM_ID, :OBJ_ID, :USER_ID, :IS_REPL, :IS_DEL, :VAL)");
    while (!in.AtEnd()) {
      ReadTextRow(state, in, insert);
      insert.ExecSQL();
    }
  };
  TPackageReadState state;
  LoadKinds(state, "VALS", "PKG_VALS");
  for (const auto& name : TextTableColumns("VALS")) state.fileColumns.push_back({name});
  // The last line has two values for six columns; the columns it lacks are stored as null and show
  // as -1 in the result below.
  read(line + valOf(4087) + "5\t6\r\n", state);
  TZReadOnlyQuery q;
  q.SetConnection(conn_.get());
  // The second sort key is the fifth selected column, the length of VAL, which settles the order
  // of the two rows that share PARAM_ID 1.
  q.SetSQL(
      "select PARAM_ID, OBJ_ID, coalesce(USER_ID, -1), coalesce(IS_DEL, -1), "
      "coalesce(char_length(VAL), -1) from PKG_VALS order by PARAM_ID, 5");
  q.Open();
  std::string rows;
  for (; !q.Eof(); q.Next())
    for (int i = 0; i < 5; ++i) rows += q.Fields(i).AsString() + (i == 4 ? ";" : ",");
  EXPECT_EQ(rows, "1,2,-1,0,3;1,2,3,0,4087;5,6,-1,-1,-1;");

  const std::string file = "/x/VALS.TXT";
  struct Case {
    std::string name, bytes, expected;
  };
  // The 7/6 in the first message is values found against columns expected. Text of 5000 bytes
  // without a line end is refused for its length, not as a failed read. In the fourth case the
  // first line is complete, and the error comes from the second, whose CR has no LF after it.
  const std::vector<Case> cases = {
      {"7 values", "1\t2\t3\t0\t0\tv\tw\r\n",
       "Несоответствие числа столбцов в файле " + file + " 7/6"},
      {"4100 bytes", std::string(4098, 'x') + "\r\n", "Нарушение структуры файла " + file},
      {"no line end", std::string(5000, 'x'), "Нарушение структуры файла " + file},
      {"ends inside a line", "1\t2\r\n3\t4\r", "Ошибка чтения входного файла " + file},
      {"not a number", "1x\t2\r\n", "'1x' is not a valid integer value"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Failure([&] { read(c.bytes, state); }), c.expected) << c.name;
  // With the kind of USER_ID gone, a value in that column fails, but an empty one still loads, so
  // the kind is needed only where there is something to convert. Clearing boundTo keeps the
  // earlier inserts' binding from being used after the change.
  state.targetKinds.erase("USER_ID");
  state.boundTo = nullptr;
  EXPECT_EQ(Failure([&] { read("1\t2\t3\r\n", state); }), "Item not found");
  EXPECT_EQ(Failure([&] { read("1\t2\t\t4\r\n", state); }), "");
}

TEST(PackageArchive, IsAnEncryptedZipOfTheFilesInOrderSavedPrivately) {
  testkit::TempDir dir;
  const std::string folder = dir.Path() + "/";
  dir.Write("RES.BCR", "res bytes");
  dir.Write("links.bcr", "links");
  dir.Write("metadata.xml", "<data/>");
  const std::string package =
      WritePackageArchive(folder, {"RES.BCR", "links.bcr", "metadata.xml"}, "Pass-7");
  EXPECT_EQ(package, folder + "package.exp");
  // No package.zip may be left beside the finished package.exp.
  EXPECT_FALSE(dir.Exists("package.zip"));
  struct stat st {};
  ASSERT_EQ(stat(package.c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The -Z1 option prints bare names in archive order, so this checks the order as well as the
  // content list.
  const auto list = testkit::RunProgram("/usr/bin/unzip", {"-Z1", package});
  EXPECT_EQ(list.out, "RES.BCR\nlinks.bcr\nmetadata.xml\n");
  EXPECT_EQ(testkit::RunProgram("/usr/bin/unzip", {"-l", package}).exitCode, 0);
  const auto res =
      testkit::RunProgram("/usr/bin/unzip", {"-P", "Pass-7", "-p", package, "RES.BCR"});
  EXPECT_EQ(res.out, "res bytes");
  EXPECT_NE(testkit::RunProgram("/usr/bin/unzip", {"-P", "wrong", "-p", package, "RES.BCR"}).out,
            "res bytes");

  // The reader's lower-case fallback.
  EXPECT_EQ(FindPackageFile(folder, "LINKS.BCR"), folder + "links.bcr");
  EXPECT_EQ(FindPackageFile(folder, "METADATA.XML"), folder + "metadata.xml");
  EXPECT_EQ(FindPackageFile(folder, "VALS.TXT"), folder + "VALS.TXT");
}

TEST(PackageArchive, NoPasswordNoPackage) {
  testkit::TempDir dir;
  dir.Write("RES.BCR", "x");
  // The settings are shared by the whole process, so the old value is put back before the checks
  // and also when the call throws.
  const std::string old = Settings().InstitutionPackagePassword;
  MutableSettings().InstitutionPackagePassword = "";
  std::string error;
  try {
    // Arguments are evaluated before the call, so a throw from InstitutionPackagePasswordOrFail
    // comes before the archive is begun, and neither file can appear.
    WritePackageArchive(dir.Path() + "/", {"RES.BCR"}, InstitutionPackagePasswordOrFail());
  } catch (const std::exception& e) {
    error = e.what();
  }
  MutableSettings().InstitutionPackagePassword = old;
  EXPECT_EQ(error, "Не задан пароль пакета данных учреждения");
  EXPECT_FALSE(dir.Exists("package.exp"));
  EXPECT_FALSE(dir.Exists("package.zip"));
}

TEST_F(PackageFiles, DescriptionAndMetadataFiles) {
  testkit::TempDir dir;
  const std::string folder = dir.Path() + "/";
  TZReadOnlyQuery q;
  q.SetConnection(conn_.get());
  // Each row is a name and a value. The "package::" prefix is dropped to form the attribute, in
  // row order, and reg_number also names the file. The object name is handed back unchanged, colon
  // and asterisk included.
  q.SetSQL(
      "select 'package::reg_number', '7801' from rdb$database union all "
      "select 'package::obj_name', 'Школа A:B*C' from rdb$database union all "
      "select 'package::level', '1' from rdb$database");
  q.Open();
  std::string objName;
  EXPECT_EQ(WritePackageDescription(q, folder, objName), folder + "7801.xml");
  EXPECT_EQ(objName, "Школа A:B*C");
  EXPECT_EQ(dir.Read("7801.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<package reg_number=\"7801\" obj_name=\"Школа A:B*C\" level=\"1\"/>");

  q.Close();
  // The first value checks the escaping of an ampersand, a quote and a less-than sign inside an
  // attribute; the null must come out as an empty attribute, not a missing one.
  q.SetSQL(
      "select 5 as OBJ_ID, 'n' as ATTRNAME, 'a&\"<b' as ATTRVALUE from rdb$database union all "
      "select 6, 'm', null from rdb$database");
  q.Open();
  WritePackageMetadata(q, folder);
  EXPECT_EQ(dir.Read("metadata.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<data>\r\n"
            "\t<row id=\"5\" name=\"n\" value=\"a&amp;&quot;&lt;b\" />\r\n"
            "\t<row id=\"6\" name=\"m\" value=\"\" />\r\n</data>\r\n");
  struct stat st {};
  ASSERT_EQ(stat(dir.File("metadata.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  q.Close();
  // The registration number becomes part of a path, so it must be an integer; '../7' would
  // otherwise name a file outside the folder.
  q.SetSQL("select 'package::reg_number', '../7' from rdb$database");
  q.Open();
  EXPECT_EQ(Failure([&] { WritePackageDescription(q, folder, objName); }),
            "'../7' is not a valid integer value");
}

}  // namespace
}  // namespace morvanta
