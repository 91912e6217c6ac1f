// The import service and its job: a package exported from one school
// database read into another whose root lies above the institution, the
// import log, refused rows, the clean-up, and packages that must be refused
// without changing what the target holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "exams/InstitutionPackage.h"
#include "exams/tests/PackageJobFixture.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/zip/ZipArchive.h"
#include "server/ServiceQueues.h"
#include "server/testing/SetClock.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// The tables a package fills, as the comparison reads them (DATE_MODIFY is
// never written; the defaults of the import applied on both sides).
const std::vector<std::pair<std::string, std::string>> kCompared = {
    {"RES", "OBJ_ID, NAME"},
    {"LISTVALS", "LISTVAL_ID, LIST_ID, VAL, IS_DEL"},
    {"OBJECTS", "OBJ_ID, TYPE_ID, OBJ_NAME"},
    {"LINKS where OBJ_ID <> 9000", "OBJ_ID, EXT_OBJ_ID"},
    {"VALDT", "OBJ_ID, PARAM_ID, VAL, IS_DEL"},
    {"VALD", "OBJ_ID, PARAM_ID, VAL, IS_DEL"},
    {"VALF", "OBJ_ID, PARAM_ID, VAL, IS_DEL"},
    {"VALI", "OBJ_ID, PARAM_ID, VAL, IS_DEL"},
    {"VALL", "OBJ_ID, PARAM_ID, LISTVAL_ID, IS_DEL"},
    {"VALR", "OBJ_ID, PARAM_ID, VAL, IS_DEL"},
    {"VALS", "OBJ_ID, PARAM_ID, USER_ID, IS_REPL, IS_DEL, coalesce(VAL, '')"},
    {"VALT", "OBJ_ID, PARAM_ID, VAL, IS_DEL"},
    {"VALA", "OBJ_ID, PARAM_ID, coalesce(REGION, ''), TOWN, STREET, coalesce(HOUSE, ''), RAW_TEXT"},
    {"VALM", "OBJ_ID, PARAM_ID, SEQ_INDEX, VAL, IS_EXT, IS_IND"},
    {"ORDERS", "OBJ_ID, NUM, ORDER_DATE"},
    {"ORDER_DATA", "OBJ_ID, ORDER_ID, NAME"},
    {"PERSON_MOVEMENTS", "OBJ_ID, NAME, MOVE_DATE"},
    {"PLAN_SUBJECTS", "OBJ_ID, NAME, HOURS_WEEK"},
    {"PLAN_LOADS", "OBJ_ID, SUBJECT_ID, LOAD_HOURS"},
    {"PLAN_RESOURCES", "OBJ_ID, LOAD_ID, NAME"},
    {"CJ2_JOURNAL", "OBJ_ID, LESSON_DATE, LESSON_TIME, VK_ENABLED"},
    {"SCHEDULE_ITEMS", "OBJ_ID, START_AT, ROOM"},
};

// The table text may bring its own where clause, as the LINKS entry of kCompared does, because it
// is put between "from" and "order by". Sorting goes by the first two columns, so the list needs
// at least two, and rows equal in both have no fixed order. NULL is written as <null>, apart from
// an empty string.
std::string Rows(TZConnection& c, const std::string& table, const std::string& columns) {
  TZReadOnlyQuery q;
  q.SetConnection(&c);
  q.SetSQL("select " + columns + " from " + table + " order by 1, 2");
  q.Open();
  std::string rows;
  for (; !q.Eof(); q.Next()) {
    for (int i = 0; i < q.FieldCount(); ++i)
      rows += (q.Fields(i).IsNull() ? "<null>" : q.Fields(i).AsString()) + "|";
    rows += "\n";
  }
  return rows;
}

// Reads the first field of the first row without testing for the end, so the SQL must yield a row.
// A count(*) does, even over an empty table.
int64_t Count(TZConnection& c, const std::string& sql) {
  TZReadOnlyQuery q;
  q.SetConnection(&c);
  q.SetSQL(sql);
  q.Open();
  return q.Fields(0).AsInt64();
}

// Works with two databases: the base fixture's school as the source and targetDb_ as the region.
// ExportPackage() points the server at the first and Upload() at the second, so a test can call
// them in turn. Both sides are read directly through conn_ and target_ for the comparison.
class ImportJobTest : public PackageJobTest {
 protected:
  void SetUp() override {
    // The base part comes first: Exec below writes to the source database it sets up.
    PackageJobTest::SetUp();
    target_ = targetDb_.Connect();
    // The region's database: a root of type 111 that is not the school's,
    // the package's tables empty but for an old row the clean-up removes.
    SchoolExec(*target_, "delete from LINKS");
    SchoolExec(*target_,
               "insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID) values (9000, null, 111)");
    // LINKS is passed over because it was emptied above and already holds the region's root.
    for (const auto& [table, columns] : kCompared)
      if (table.rfind("LINKS", 0) != 0) SchoolExec(*target_, "delete from " + table);
    // The old order with OBJ_ID -1 tells whether the clean-up ran: it is gone afterwards if it
    // did.
    SchoolExec(*target_, "insert into ORDERS (OBJ_ID, NUM) values (-1, 'старый')");
    // Calls logged by the preparation must not count as calls of the import.
    SchoolExec(*target_, "delete from CALL_LOG");
    // The source's one value with a TAB would arrive without it.
    Exec("update VALS set VAL = 'Иванов Иван' where OBJ_ID = 100 and PARAM_ID = 7");
  }
  void TearDown() override {
    // Closes the test's own connection before the base fixture is taken down and before targetDb_
    // is destroyed.
    target_.reset();
    PackageJobTest::TearDown();
  }

  // Exports the source database (level 3) and returns the package.
  std::string ExportPackage() {
    UseFixtureDatabase(db_);
    // After the switch of database the pool is reset, so that no pooled connection to the other
    // one serves the job.
    TEST_ResetDatabasePool();
    SetLevel("3");
    const std::string done =
        Finish(ProcessId(Request(ContentProviderClass<TExportDataProvider>())));
    EXPECT_EQ(done.rfind("{\"progress\":\"done\"", 0), 0u) << done;
    return ReadFileBytes(ExportFolder() + "package.exp");
  }

  // A plain field stands ahead of the file, so the handler has to pick the file part and not
  // simply the first one. With withFile false that plain field is all there is.
  static std::string Multipart(const std::string& package, bool withFile = true) {
    std::string body =
        "--B0undary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nпакет\r\n";
    if (withFile)
      body +=
          "--B0undary\r\nContent-Disposition: form-data; name=\"file\"; "
          "filename=\"package.exp\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" +
          package + "\r\n";
    return body + "--B0undary--\r\n";
  }

  // The body may be anything, since the refusals are tried with "x" and with nothing. The user
  // defaults to the administrator, so other callers have to be named.
  testing::RequestResult Upload(const std::string& body,
                                const std::string& user = GetWebAdminId()) {
    UseFixtureDatabase(targetDb_);
    TEST_ResetDatabasePool();
    return Request(ContentProviderClass<TImportDataProvider>(), {}, user, body);
  }

  // Uploads the package and runs the import to its end; the last message.
  std::string Import(const std::string& package) {
    return Finish(ProcessId(Upload(Multipart(package))));
  }

  // The package's entries, decrypted, in order.
  static std::vector<std::pair<std::string, std::string>> Entries(const std::string& package) {
    ZipArchive zip(package);
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < zip.Count(); ++i)
      entries.emplace_back(zip.EntryName(i), zip.Extract(i, kPackagePassword));
    return entries;
  }
  // Keeps the order of the list and puts each entry under the package password, so
  // Pack(Entries(p)) holds the same files as p.
  static std::string Pack(const std::vector<std::pair<std::string, std::string>>& entries) {
    ZipArchive zip;
    for (const auto& [name, data] : entries) zip.Add(name, data, kPackagePassword);
    return zip.ToBytes();
  }

  // The package with the unpacked size its central directory states for
  // the entry changed; the data stay as they are.
  static std::string StatedSize(std::string package, const std::string& name, uint32_t size) {
    // Walks the central directory records by their signature. In such a record the unpacked size
    // is at offset 24, the length of the name at 28 and the name itself at 46.
    for (size_t at = package.find("PK\1\2"); at != std::string::npos;
         at = package.find("PK\1\2", at + 4)) {
      uint16_t length = 0;
      std::memcpy(&length, package.data() + at + 28, 2);
      // Compares over the length the record states, so an entry whose name merely begins with the
      // wanted one does not match.
      if (package.compare(at + 46, length, name) != 0) continue;
      std::memcpy(package.data() + at + 24, &size, 4);
      return package;
    }
    // A name that is not found ends the test with an error; otherwise an unchanged package would
    // be tried by mistake.
    throw std::runtime_error("no entry " + name);
  }

  // Lies apart from ImportFolder(), which is emptied after an import while the log stays.
  std::string ImportLogFolder() const { return WorkingPath() + "htdata-in/gexport/"; }

  testkit::FirebirdFixture targetDb_{InstitutionOptions("TARGET.FDB")};
  std::unique_ptr<TZConnection> target_;
};

TEST_F(ImportJobTest, RefusalsComeBeforeAnyJob) {
  // The body "x" is no package, yet the caller's refusal is what comes back: the request is turned
  // down before the contents matter.
  EXPECT_EQ(Upload(Multipart("x"), "5").error, "Импорт разрешен только Веб-администратору");
  EXPECT_EQ(Upload("").error, "Нет данных POST");
  // An import waits for neither kind of job: it is refused while another import runs and also
  // while an export does.
  WhileRunning("gimport",
               [&] { EXPECT_EQ(Upload(Multipart("x")).error, "Процесс импорта уже выполняется"); });
  WhileRunning("gexport", [&] {
    EXPECT_EQ(Upload(Multipart("x")).error, "Процесс экспорта уже выполняется");
  });
}

TEST_F(ImportJobTest, APackageTravelsWholeAndTheImportLogTellsWhatHappened) {
  const std::string package = ExportPackage();
  // A fixed time makes the name of the log file and its time stamps predictable.
  testing::SetClock clock(EncodeDateTime(2026, 12, 15, 17, 5, 9, 0));
  Clock* old = TEST_SetClock(&clock);
  const std::string done = Import(package);
  // Put back before the checks, because the replacement clock is a local of this test.
  TEST_SetClock(old);
  // The last two numbers are the rows loaded and the rows refused. One refused order in a later
  // test turns 29/0 into 28/1.
  EXPECT_EQ(done,
            "{\"progress\":\"done\",\"result\":\"6/29/0\",\"target\":\"Школа \\u0022№1\\u0022\"}");
  // Both sides are read with the same query, so the target is measured against the source itself
  // and not against a copied list.
  for (const auto& [table, columns] : kCompared)
    EXPECT_EQ(Rows(*target_, table, columns), Rows(*conn_, table, columns)) << table;
  // The school's root hangs below the region's now; the old order went with the clean-up.
  EXPECT_EQ(Rows(*target_, "LINKS", "OBJ_ID, PARENT_ID, OBJ_TYPE_ID"),
            "1|9000|0|\n100|1|0|\n101|1|0|\n9000|<null>|111|\n");
  EXPECT_NE(inst_.Journal().find("Устанавливаем PARENT_ID на 9000 у объекта 1"), std::string::npos);
  // The clean-up is the one logged call on the target, and it gets the registration number from
  // the package as its first argument.
  const std::vector<CallLogRow> calls = {{"IMPORT_CLEAR_LINKS", "7801;1"}};
  EXPECT_EQ(CallLog(*target_), calls);

  // The name joins the registration number with the time as day, month, year, hour, minute and
  // second, each divided by an underscore.
  const std::string log = ImportLogFolder() + "7801_15_12_2026_17_05_09.log";
  const std::string text = ReadFileBytes(log);
  // Checks the beginning of the log: the clean-up is reported ahead of the first table, with the
  // one old order as its count of rows.
  EXPECT_EQ(text.rfind("[15.12.2026 17:05:09.000] Начинаем обработку\r\n"
                       "[15.12.2026 17:05:09.000] Старые данные удалены, удалено строк: 1\r\n"
                       "[15.12.2026 17:05:09.000] Загружаем таблицу: RES\r\n"
                       "[15.12.2026 17:05:09.000] Таблица RES: загружено 2 строк\r\n",
                       0),
            0u)
      << text;
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The log can be read and written by its owner alone, and the folder around it is closed to
  // others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(ImportLogFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The work folder is emptied once the import is done.
  EXPECT_TRUE(PlainFilesOf(ImportFolder()).empty());
}

// The exported package opens with the unzip tool under its password; the
// same files stored (not deflated) by that tool, as another writer may store
// them, import all the same.
TEST_F(ImportJobTest, APackageRepackedStoredByTheZipToolImports) {
  const std::string package = ExportPackage();
  testkit::TempDir work;
  work.Write("package.exp", package);
  // -t decrypts and unpacks each entry and checks it against its checksum without writing files.
  const auto tested = testkit::RunProgram("/usr/bin/unzip",
                                          {"-t", "-P", kPackagePassword, work.File("package.exp")});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
  ASSERT_EQ(testkit::RunProgram("/usr/bin/unzip", {"-q", "-P", kPackagePassword,
                                                   work.File("package.exp"), "-d", work.File("x")})
                .exitCode,
            0);
  std::vector<std::string> args = {"-q", "-0", "-P", kPackagePassword, work.File("stored.zip")};
  // Passes the names in package order, so the repacked archive lists its entries as the exported
  // one does.
  for (const auto& [name, data] : Entries(package)) args.push_back(name);
  testkit::RunOptions inFolder;
  // Zip runs inside the folder so that the entries are stored under bare names; the import refuses
  // an entry that has a folder in its name.
  inFolder.workingDir = work.File("x");
  ASSERT_EQ(testkit::RunProgram("/usr/bin/zip", args, inFolder).exitCode, 0);
  const std::string done = Import(ReadFileBytes(work.File("stored.zip")));
  EXPECT_EQ(done.rfind("{\"progress\":\"done\"", 0), 0u) << done;
  for (const auto& [table, columns] : kCompared)
    EXPECT_EQ(Rows(*target_, table, columns), Rows(*conn_, table, columns)) << table;
}

TEST_F(ImportJobTest, ARefusedRowIsLoggedWithItsParametersAndCounted) {
  const std::string package = ExportPackage();
  // Makes the insert of order 16-у fail with this message, while order 15-у of the same table goes
  // through.
  SchoolExec(*target_,
             "insert into FX_FAIL (PROC_NAME, ARG, MSG) values ('ORDERS', '16-у', "
             "'Приказ закрыт')");
  EXPECT_EQ(Import(package),
            "{\"progress\":\"done\",\"result\":\"6/28/1\",\"target\":\"Школа \\u0022№1\\u0022\"}");
  // A refused row does not end the import: the other order is stored, and the job still reports
  // done.
  EXPECT_EQ(Rows(*target_, "ORDERS", "OBJ_ID, NUM"), "1|15-у|\n");
  // The database's message, then the row.
  const std::string head = "Таблица ORDERS: ошибка Приказ закрыт";
  // The row is logged as name=value pairs in the order of its columns, with the date written day
  // first.
  const std::string row = " OBJ_ID=2, NUM=16-у, ORDER_DATE=02.09.2026\r\n";
  const std::vector<std::string> logs = PlainFilesOf(ImportLogFolder());
  // The file name holds the time of the import, which is not fixed in this test, so the single log
  // is found by listing the folder.
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadFileBytes(ImportLogFolder() + logs[0]);
  // The message alone: where Firebird raised it is not the user's business.
  EXPECT_NE(log.find("] " + head + row), std::string::npos) << log;
  // The message also goes to the server's journal, where the test looks for the text without the
  // row's values.
  EXPECT_NE(inst_.Journal().find(head), std::string::npos);
}

// Alters the description that the source exports and watches two signs on the target: the logged
// clean-up call and the old order. Both must agree in each case.
TEST_F(ImportJobTest, TheCleanUpRunsOnlyForFullUpwardPackagesOfLevelsOneAndTwo) {
  struct Case {
    const char* type;
    const char* repl;
    const char* level;
    bool cleans;
  };
  // The first case meets all three conditions. Each of the others breaks one: the level is 3, the
  // type is down, or the package is partial.
  for (const Case& c : std::vector<Case>{{"up", "full", "2", true},
                                         {"up", "full", "3", false},
                                         {"down", "full", "1", false},
                                         {"up", "part", "1", false}}) {
    Exec(std::string("update FX_ROWS set VAL = '") + c.type +
         "' where SEQ = 4 and PROC_NAME = 'EXPORT_DESC'");
    Exec(std::string("update FX_ROWS set VAL = '") + c.repl +
         "' where SEQ = 5 and PROC_NAME = 'EXPORT_DESC'");
    // The level in the package comes from this row of the description. ExportPackage() sets the
    // database's own level to 3 each time and does not change it.
    Exec(std::string("update FX_ROWS set VAL = '") + c.level +
         "' where SEQ = 3 and PROC_NAME = 'EXPORT_DESC'");
    SchoolExec(*target_, "delete from CALL_LOG");
    // The old order may or may not have survived the previous case, so the statement has to work
    // both ways.
    SchoolExec(*target_, "update or insert into ORDERS (OBJ_ID, NUM) values (-1, 'старый')");
    // The package is made anew in each turn, because the description just changed travels inside
    // it.
    const std::string done = Import(ExportPackage());
    EXPECT_EQ(done.rfind("{\"progress\":\"done\"", 0), 0u) << done;
    EXPECT_EQ(CallLog(*target_).size(), c.cleans ? 1u : 0u) << c.type << c.repl << c.level;
    EXPECT_EQ(Count(*target_, "select count(*) from ORDERS where OBJ_ID = -1"), c.cleans ? 0 : 1);
  }
}

TEST_F(ImportJobTest, AFailureLeavesTheTargetAsItWasCleanUpIncluded) {
  const auto entries = Entries(ExportPackage());
  // Holds the old order, so comparing with this text later shows whether the clean-up was rolled
  // back along with the rest.
  const std::string before = Rows(*target_, "ORDERS", "OBJ_ID, NUM");
  // Works on a copy of the entries, so one damaged package does not spill over into the next case.
  auto changed =
      [&](const std::function<void(std::vector<std::pair<std::string, std::string>>&)>& f) {
        auto copy = entries;
        f(copy);
        return Pack(copy);
      };
  // Returns a reference into the list, so the caller changes the entry in place. A wrong name
  // throws and does not pass unnoticed.
  auto named = [](auto& list, const std::string& name) -> std::string& {
    for (auto& [n, data] : list)
      if (n == name) return data;
    throw std::runtime_error("no entry " + name);
  };
  // Some of the errors name the full path of the extracted file, so the expected texts need the
  // job's folder.
  const std::string folder = ImportFolder();
  struct Case {
    std::string name, package, error;
  };
  const std::vector<Case> cases = {
      {"truncated last table",
       changed([&](auto& list) { named(list, "SCHEDULE_ITEMS.BCR").pop_back(); }),
       "SCHEDULE_ITEMS: Ошибка чтения входного файла " + folder + "SCHEDULE_ITEMS.BCR"},
      {"missing table", changed([&](auto& list) {
         // With the entry gone, the job fails when it comes to open that table's file, which is
         // why the error starts with the table and not with PREPARE.
         std::erase_if(list, [](const auto& e) { return e.first == "VALT.BCR"; });
       }),
       "VALT: Cannot open file \"" + folder + "VALT.BCR\". No such file or directory"},
      {"entry with a path", changed([&](auto& list) { list.emplace_back("../x.bcr", "x"); }),
       "PREPARE: Недопустимый файл в пакете: ../x.bcr"},
      {"entry in a folder", changed([&](auto& list) { list.emplace_back("dir/x.bcr", "x"); }),
       "PREPARE: Недопустимый файл в пакете: dir/x.bcr"},
      // Every entry is under the package password, or nothing is used.
      {"a plain entry",
       [&] {
         // Starts from a full encrypted package and replaces a single entry, so one plain entry
         // among encrypted ones is enough for the refusal.
         ZipArchive zip(changed([](auto&) {}));
         for (const auto& [name, data] : entries)
           if (name == "VALI.BCR") zip.Add(name, data);  // in place of the encrypted one
         return zip.ToBytes();
       }(),
       "PREPARE: Неверный пароль архива"},
      // Each would be inflated in memory up to what it states.
      {"description stating 2 GiB", StatedSize(changed([](auto&) {}), "7801.xml", 1u << 31),
       "PREPARE: Распакованные данные превышают допустимый размер (1 ГиБ)"},
      {"table stating 2 GiB", StatedSize(changed([](auto&) {}), "VALI.BCR", 1u << 31),
       "PREPARE: Распакованные данные превышают допустимый размер (1 ГиБ)"},
      {"reg_number not a number", changed([&](auto& list) {
         // The first 7801 in the description is the value of reg_number. Swapping in four
         // characters for four leaves the rest as it was.
         std::string& desc = named(list, "7801.xml");
         desc.replace(desc.find("7801"), 4, "78x1");
       }),
       "PREPARE: '78x1' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    SchoolExec(*target_, "delete from CALL_LOG");
    // The final message is JSON, so the quotes in an error such as the one for VALT.BCR have to be
    // escaped in the expected text too.
    EXPECT_EQ(Import(c.package), "{\"error\":\"" + EscapeJson(c.error) + "\"}") << c.name;
    // For the truncated last table this matters most: the tables ahead of it have been loaded by
    // then, and that must be undone as well.
    EXPECT_EQ(Rows(*target_, "ORDERS", "OBJ_ID, NUM"), before) << c.name;
    EXPECT_EQ(Count(*target_, "select count(*) from VALI"), 0) << c.name;
  }
  // A column the package lacks is left as it was on matched rows.
  SchoolExec(*target_,
             "insert into PLAN_SUBJECTS (OBJ_ID, NAME, HOURS_WEEK) values (1, 'Старое', 9)");
  EXPECT_EQ(Import(changed([&](auto& list) {
              // PLAN_SUBJECTS without HOURS_WEEK: OBJ_ID (bigint) and NAME (varchar(100)).
              std::string bcr = std::string("FIB$BATCH_ROW3") + std::string("\2\0\0\0", 4);
              // Writes one column of the header: the length of the name in four bytes, the name
              // without a terminator, then four 16-bit numbers with the code first and the size
              // last.
              auto column = [&](const std::string& name, int code, int sub, int size) {
                const int32_t n = int32_t(name.size());
                bcr.append(reinterpret_cast<const char*>(&n), 4) += name;
                const int16_t fields[4] = {int16_t(code), int16_t(sub), 0, int16_t(size)};
                bcr.append(reinterpret_cast<const char*>(fields), 8);
              };
              column("OBJ_ID", 581, 0, 8);
              // 400 bytes are room for 100 characters of up to four bytes each in UTF-8.
              column("NAME", 449, 4, 400);
              // The character set's name follows its length of 4. The explicit size of 8 is needed
              // because the literal contains zero bytes, at which a plain conversion would stop.
              bcr += std::string("\4\0\0\0UTF8", 8);
              const int64_t id = 1;
              bcr += '\0';
              bcr.append(reinterpret_cast<const char*>(&id), 8);
              const std::string name = "Математика";
              // The length counts bytes, not letters: the ten Cyrillic letters make 20.
              const uint16_t length = uint16_t(name.size());
              bcr += '\0';
              bcr.append(reinterpret_cast<const char*>(&length), 2) += name;
              // The text is filled up to the column's full size: 20 bytes of name and 380 zero
              // bytes.
              bcr += std::string(400 - name.size(), '\0');
              named(list, "PLAN_SUBJECTS.BCR") = bcr;
            })).rfind("{\"progress\":\"done\"", 0),
            0u);
  // The name comes from the package, while the 9 hours of the row already there are kept, since no
  // value for them arrived.
  EXPECT_EQ(Rows(*target_, "PLAN_SUBJECTS", "OBJ_ID, NAME, HOURS_WEEK"), "1|Математика|9|\n");
}

TEST_F(ImportJobTest, OnlyARegionalRootTakesPackages) {
  // One package serves all the cases; just the root of the target changes between them.
  const std::string package = ExportPackage();
  struct Case {
    std::string root, error;
  };
  // The cases build on each other: the two updates need the root 9000 in place, so its deletion
  // comes last.
  for (const Case& c :
       std::vector<Case>{{"update LINKS set OBJ_TYPE_ID = 124 where OBJ_ID = 9000",
                          "PREPARE: Импорт данных в базу уровня организации не предусмотрен"},
                         {"update LINKS set OBJ_TYPE_ID = 2 where OBJ_ID = 9000",
                          "PREPARE: Импорт данных в базу уровня организации не предусмотрен"},
                         {"delete from LINKS", "PREPARE: Не найден корневой объект дерева"}}) {
    SchoolExec(*target_, c.root);
    EXPECT_EQ(Import(package), "{\"error\":\"" + c.error + "\"}") << c.root;
    // Nothing was extracted.
    EXPECT_EQ(PlainFilesOf(ImportFolder()), std::vector<std::string>{"package.exp"});
  }
  // Puts a root back, this time of type 112, so that the next refusal is not for want of one.
  SchoolExec(*target_,
             "insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID) values (9000, null, 112)");
  // An upload without a file part leaves an empty package, which the job refuses.
  const std::string empty = Finish(ProcessId(Upload(Multipart("", false))));
  // Fixes the step at which the job fails and leaves the rest of the message open.
  EXPECT_EQ(empty.rfind("{\"error\":\"PREPARE: ", 0), 0u) << empty;
}

}  // namespace
}  // namespace morvanta
