// The exam containers written by the export services and read back: header
// fields, packed parts, media and page-image records, and the checks of the
// readers on damaged or foreign input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exams/TestExportHandlerUnit.h"
#include "exams/tests/ExamTestSupport.h"
#include "foundation/NeoXml.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/zip/ZipArchive.h"
#include "server/ServerSettings.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/SetClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

// SetUp installs this phrase as the container passphrase. The zip password of a packed part is the
// MD5 hex of it, not the phrase itself.
constexpr const char* kPhrase = testing::kExamPhrase;
// A marker compared by text in AddRows, so a row cannot carry "<null>" as a real value.
constexpr const char* kNull = "<null>";

// One node of the XML a stored procedure yields: the path names the elements below the root, split
// by ":", so "exam:obj_name" ends up as package/exam/obj_name.
struct Row {
  std::string path;
  std::string value;
};

// What the content or blank import was handed.
struct ImportCall {
  std::string xml;
  std::string testId;
  // -1 stays when the import callback never ran; the test with plain parts relies on it to tell a
  // refused read from a finished one.
  int method = -1;
  int level = -1;
};

// Each test gets its own directory, database and connection. The exports, the readers and the
// journal all work below dir_, so a test can delete a folder after an export and see what the read
// puts back.
class ExamContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    UseFixtureDatabase(db_);
    // The settings outlive the fixture object, so the phrase is set again before each test and
    // cleared after it. A test may therefore change it without restoring it.
    MutableSettings().ExamContainerPassphrase = kPhrase;
    c_ = db_.Connect();
  }
  void TearDown() override { MutableSettings().ExamContainerPassphrase.clear(); }

  // SEQ starts at 1 on each call, so a second call for the same procedure would repeat the numbers
  // of the first. Tests that need another set of rows delete the old ones from FX_ROWS first.
  void AddRows(const std::string& proc, const std::vector<Row>& rows) {
    TZQuery q;
    q.SetConnection(c_.get());
    q.SetSQL("insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values (:P, :S, :A, :V)");
    int seq = 0;
    // One query serves all rows and its parameters keep their values between runs, so V has to be
    // set or cleared on each pass.
    for (const Row& row : rows) {
      q.ParamByName("P").SetAsString(proc);
      q.ParamByName("S").SetAsInteger(++seq);
      q.ParamByName("A").SetAsString(row.path);
      // A NULL value starts a new sibling of the path's last element.
      if (row.value == kNull)
        q.ParamByName("V").Clear();
      else
        q.ParamByName("V").SetAsString(row.value);
      q.ExecSQL();
    }
  }
  // Kind 1 stands for a file in kim_files and kind 2 for one in question_media, the same numbers
  // the media records carry.
  void AddFile(int kind, int seq, const std::string& id) {
    SchoolExec(*c_, "insert into FX_EXAM_FILES values (" + std::to_string(kind) + ", " +
                        std::to_string(seq) + ", '" + id + "')");
  }
  // The media file id of kind under the program directory.
  void PutMedia(const char* folder, const std::string& id, const std::string& bytes) {
    fs::create_directories(dir_.File(folder));
    dir_.Write(std::string(folder) + "/" + id, bytes);
  }

  // A test of id 42 with two metadata items and three listed media files,
  // one of them missing on disk.
  void FillTest() {
    // The numbers differ from each other so that swapped header fields show up: h_level 3 goes to
    // byte 10, level 2 to byte 11. The angle brackets in obj_name make the export escape them.
    AddRows("UT_TEST_EXPORT_P0", {{"content:owner_id", "77"},
                                  {"content:level", "2"},
                                  {"exam:id", "42"},
                                  {"exam:h_level", "3"},
                                  {"exam:obj_name", "Контрольная <по> алгебре"}});
    SchoolExec(*c_, "insert into FX_EXAM_METADATA values (1, 501, 'question', 'Текст вопроса')");
    SchoolExec(*c_, "insert into FX_EXAM_METADATA values (2, 502, 'answer', '')");
    AddFile(1, 1, "9001");
    AddFile(1, 2, "9002");  // missing on disk
    AddFile(2, 1, "q-77");
    // The explicit length keeps the leading zero byte, at which a plain C string would end. The 11
    // bytes are 2 control bytes, 7 letters, 0xFF and the literal's own closing zero.
    PutMedia("kim_files", "9001", std::string("\x00\x01variant\xff", 11));
    // 70000 bytes do not fit a 16-bit length (65535 at most), and data that hardly shrinks keeps
    // the packed length as large.
    PutMedia("question_media", "q-77", Incompressible(70000));
  }

  // A linear congruential generator with a fixed seed, so each run gets the same bytes. Unsigned
  // overflow wraps modulo 2^32 as intended, and the top byte is taken because the low bits of such
  // a generator repeat after short periods.
  static std::string Incompressible(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& ch : s) {
      x = x * 1103515245 + 12345;
      ch = char(x >> 24);
    }
    return s;
  }

  // Runs one export request as the given user. The id goes in as text, so tests can pass forms
  // such as "00042" or "0x2A". The content type is left in contentType_ and is that of the latest
  // successful export.
  std::string Export(const std::string& id, const std::string& userId = "5") {
    TTestExportProvider p(c_.get(), true);
    TStringList params;
    params.Add("id=" + id);
    p.Params = &params;
    p.Context.UserID = userId;
    p.Execute();
    contentType_ = p.ContentType;
    // The bytes are copied out here because the provider and its content end with this call.
    return std::string(p.ContentData->View());
  }

  std::string ExportBlanks(const std::string& id) {
    TTestBlanksExportProvider p(c_.get(), true);
    TStringList params;
    params.Add("id=" + id);
    p.Params = &params;
    p.Context.UserID = "5";
    p.Execute();
    contentType_ = p.ContentType;
    return std::string(p.ContentData->View());
  }

  // Reads a test container; the import log, or the error text.
  std::string Read(const std::string& bytes, const std::string& expected,
                   ImportCall* call = nullptr, TStringList* log = nullptr) {
    TStringStream stream(bytes);
    TZReadOnlyQuery q;
    q.SetConnection(c_.get());
    TStringList own;
    // A caller that passes its own log can check single lines, and keeps those written before a
    // failure; the returned text then holds only the error.
    TStringList& importLog = log ? *log : own;
    try {
      // The fixed 1 after the expected id is what the callback receives as method. An empty
      // expected id switches the comparison with the header's test id off.
      ReadTestContainer(stream, q, "1", expected, 1, importLog,
                        [&](TStream& xml, TZReadOnlyQuery&, const std::string&,
                            const std::string& testId, int method, int level, TStringList&) {
                          if (!call) return;
                          // The callback has to take the XML while it runs; the stream is read to
                          // its end into the caller's record.
                          call->xml = xml.ReadRest();
                          call->testId = testId;
                          call->method = method;
                          call->level = level;
                        });
    } catch (const std::exception& e) {
      // The "error: " prefix lets one string carry either outcome, so tests look for "error" at
      // position 0 to tell them apart.
      return std::string("error: ") + e.what();
    }
    return importLog.Text();
  }

  // Gives an empty text when nothing has been logged, so a search for a line fails as a normal
  // expectation instead of raising on a missing file.
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions()};
  // Members are destroyed in reverse order, so the connection closes before db_ and dir_ go away.
  std::unique_ptr<TZConnection> c_;
  std::string contentType_;
};

// For test containers only: the packed length is 8 bytes at offset 256 and the part follows at
// 264. Blank containers use 4 bytes there. The container must be at least 264 bytes long; memcpy
// avoids an unaligned read.
std::string PackedXmlOf(const std::string& container) {
  int64_t n = 0;
  std::memcpy(&n, container.data() + 256, 8);
  return container.substr(264, size_t(n));
}

TEST_F(ExamContainerTest, ATestContainerReadsBackByteForByte) {
  FillTest();
  testing::SetClock clock(EncodeDateTime(2026, 3, 1, 12, 30, 5, 0));
  // The clock is a local object, so the previous one is put back right after the export, before
  // anything else can ask for the time.
  Clock* old = TEST_SetClock(&clock);
  // The leading zeros survive only in the file name, exam00042.rsx. The procedure call and the
  // header get the number 42.
  const std::string bytes = Export("00042");
  TEST_SetClock(old);
  EXPECT_EQ(contentType_, "application/octet-stream;attachment;filename=exam00042.rsx");
  EXPECT_EQ(CallLog(*c_, "UT_TEST_EXPORT_P0"),
            (std::vector<CallLogRow>{{"UT_TEST_EXPORT_P0", "42;5"}}));

  // The header, field by field.
  ASSERT_GT(bytes.size(), 264u);
  // The header is 256 bytes: magic at 0, version at 8 (low byte first), h_level at 10, level at
  // 11, XML length at 12, test id at 20, time stamp at 60, owner id at 80, and zeros from 120 on.
  // The 8-byte packed length follows it.
  EXPECT_EQ(bytes.substr(0, 8), "RSXFILE1");
  EXPECT_EQ(bytes.substr(8, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(uint8_t(bytes[10]), 3) << "h_level";
  EXPECT_EQ(uint8_t(bytes[11]), 2) << "level";
  // Ids are padded on the left with the digit "0" to 40 characters, here 38 zeros and "42".
  EXPECT_EQ(bytes.substr(20, 40), std::string(38, '0') + "42");
  EXPECT_EQ(bytes.substr(80, 40), std::string(38, '0') + "77");
  EXPECT_EQ(bytes.substr(120, 136), std::string(136, '\0'));
  // The stamp is in UTC, hence the "Z", and takes exactly 20 characters. The expected value is
  // worked out from the same local time through Unix seconds (86400 to a day), so the test holds
  // in any time zone.
  const std::string stamp = bytes.substr(60, 20);
  EXPECT_EQ(
      stamp,
      FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss\"Z\"",
                     kUnixDateDelta +
                         LocalDateTimeToUnix(EncodeDateTime(2026, 3, 1, 12, 30, 5, 0)) / 86400.0));

  // The packed XML part opens with unzip and the MD5 password.
  const std::string packed = PackedXmlOf(bytes);
  dir_.Write("part.zip", packed);
  // An outside program opens the part, which shows that it is an ordinary password-protected zip
  // and not just something our own reader accepts. With -p the entry goes to standard output, so
  // unzip.out is the XML itself.
  testkit::ProcessResult unzip = testkit::RunProgram(
      "/usr/bin/unzip", {"-p", "-P", MD5Hex(kPhrase), dir_.File("part.zip"), "content.xml"});
  ASSERT_EQ(unzip.exitCode, 0) << unzip.err;
  int64_t xmlLength = 0;
  // Offset 12 holds the length of the XML before packing; the length at 256 is that of the zip
  // around it.
  std::memcpy(&xmlLength, bytes.data() + 12, 8);
  EXPECT_EQ(int64_t(unzip.out.size()), xmlLength);
  TXmlDocument doc;
  doc.LoadFromString(unzip.out);
  EXPECT_EQ(doc.Root()->Name(), "package");
  EXPECT_EQ(doc.Root()->FindNode("exam")->FindNode("obj_name")->Value(),
            "Контрольная <по> алгебре");
  const TXmlNode* items = doc.Root()->FindNode("metadata");
  ASSERT_EQ(items->ChildCount(), 2);
  EXPECT_EQ(items->GetChild(0)->FindNode("id")->Value(), "501");
  EXPECT_EQ(items->GetChild(0)->FindNode("data")->Value(), "Текст вопроса");
  EXPECT_EQ(items->GetChild(1)->FindNode("type")->Value(), "answer");

  // Read back into an empty program directory: the XML part as written,
  // the media byte-identical, the missing one left out.
  const std::string variant = dir_.Read("kim_files/9001");
  const std::string question = dir_.Read("question_media/q-77");
  fs::remove_all(dir_.File("kim_files"));
  fs::remove_all(dir_.File("question_media"));
  ImportCall call;
  TStringList log;
  std::string result = Read(bytes, "42", &call, &log);
  ASSERT_EQ(result.rfind("error", 0), std::string::npos) << result;
  EXPECT_EQ(call.xml, unzip.out);
  EXPECT_EQ(call.testId, "42");
  EXPECT_EQ(call.method, 1);
  EXPECT_EQ(call.level, 2);
  EXPECT_EQ(dir_.Read("kim_files/9001"), variant);
  EXPECT_EQ(dir_.Read("question_media/q-77"), question);
  ASSERT_EQ(log.Count(), 2);
  // The total is 2 and not 3 because the export left 9002 out, so the container has no record for
  // it.
  EXPECT_EQ(log.Strings(1), "Всего файлов 2, из них обработано успешно 2 , не смогли обработать 0");
  // This second read finds the media files already in place and overwrites them with the same
  // outcome.
  EXPECT_EQ(Read(bytes, ""), result) << "an empty expected id takes any test";
  EXPECT_EQ(
      Read(bytes, "43").rfind("error: Файл не соответствует выбранному тестированию. Если", 0), 0u);
  // The header's id loses its padding and is then compared as text, so "0042" does not match "42"
  // although the numbers are equal.
  EXPECT_EQ(Read(bytes, "0042").rfind("error: Файл не соответствует", 0), 0u);

  std::string journal = Journal();
  for (const char* line :
       {"Экспорт файлов - Файлы к вариантам", "Экспорт файлов - Файлы к вопросам", "Файл id = 9001",
        "kim_files/9002, не найден на диске, пропускаем",
        "Файл Id = q-77, размер = 70000 байт, тип = Файлы к вопросам",
        "Файл тестирования, Id = 9001 успешно сохранен"}) {
    EXPECT_NE(journal.find(line), std::string::npos) << line;
  }
}

TEST_F(ExamContainerTest, ATestWithoutMediaEndsAfterItsXmlPart) {
  AddRows("UT_TEST_EXPORT_P0",
          {{"content:owner_id", "1"}, {"content:level", "1"}, {"exam:h_level", "0"}});
  const std::string bytes = Export("7");
  // Nothing follows the XML part, not even a record count or an end mark; the reader finds the end
  // of the records by the end of the data.
  EXPECT_EQ(bytes.size(), 264 + PackedXmlOf(bytes).size());
  EXPECT_NE(Journal().find("Файлов нет"), std::string::npos);
}

TEST_F(ExamContainerTest, TheExportRefusesWhatItCannotWrite) {
  // Returns an empty text when the export succeeds, which matches none of the expected messages.
  auto failure = [&](const std::string& id) {
    try {
      Export(id);
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(failure(""), "Не указано id тестирования");
  EXPECT_EQ(failure("0x2A"), "'0x2A' is not a valid integer value");
  EXPECT_EQ(failure("42"), "Не найден элемент content");
  // 41 characters is one more than the id field of the header holds; the export raises instead of
  // cutting the id.
  AddRows(
      "UT_TEST_EXPORT_P0",
      {{"content:owner_id", std::string(41, '7')}, {"content:level", "1"}, {"exam:h_level", "1"}});
  EXPECT_EQ(failure("42"), "Идентификатор длиннее 40 символов: " + std::string(41, '7'));
  SchoolExec(*c_, "delete from FX_ROWS");
  // The level is stored in one byte, so 256 is the first value that does not fit.
  AddRows("UT_TEST_EXPORT_P0",
          {{"content:owner_id", "1"}, {"content:level", "256"}, {"exam:h_level", "1"}});
  EXPECT_EQ(failure("42"), "'256' is not a valid integer value");
  SchoolExec(*c_, "delete from FX_ROWS");
  AddRows("UT_TEST_EXPORT_P0",
          {{"content:owner_id", "1"}, {"content:level", "1"}, {"exam:h_level", "1"}});
  // The rows added just before are valid, so only the phrase can be at fault. The last one has 25
  // characters: a phrase can be too long as well as too short.
  for (const char* phrase : {"", "too-short", "Exam-Containers-25-chars!"}) {
    MutableSettings().ExamContainerPassphrase = phrase;
    EXPECT_EQ(failure("42"), "Не задана парольная фраза контейнеров тестирования") << phrase;
  }
}

using testing::Container;
using testing::MediaRecord;

TEST_F(ExamContainerTest, TheReaderRefusesDamagedAndForeignContainers) {
  const std::string xml = "<?xml version=\"1.0\"?><package/>";
  const std::string stamp = "2026-03-01T10:00:00Z";
  const std::string good = Container("RSXFILE1", xml, int64_t(xml.size()), "42", stamp, "");
  // The unchanged container has to read well first, so that each case below fails through its one
  // change.
  ASSERT_EQ(Read(good, "42").rfind("Дата и время создания файла: ", 0), 0u) << Read(good, "42");

  std::string version = good;
  version[8] = 2;
  std::string negative = good;
  const int64_t minusOne = -1;
  // Minus one would become a huge length if it were taken as unsigned.
  std::memcpy(negative.data() + 256, &minusOne, 8);
  std::string pastEnd = good;
  // The whole container's size as the packed length runs 264 bytes past the end, since that much
  // lies before the part.
  const int64_t tooLong = int64_t(good.size());
  std::memcpy(pastEnd.data() + 256, &tooLong, 8);
  const char* notData = "error: Загруженный файл не является файлом данных тестирования";
  const char* damaged = "error: Контейнер данных поврежден";
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // 255 bytes is one short of the header. The two wrong XML lengths miss by one in either
  // direction. The 30 trailing bytes are fewer than the 49 that a media record's fixed fields
  // take.
  const std::vector<Case> cases = {
      {"255 bytes", good.substr(0, 255), notData},
      {"magic", "RSXFILE2" + good.substr(8), notData},
      {"blanks magic", "RSPFILE1" + good.substr(8), notData},
      {"version", version, "error: Версия файла не поддерживается"},
      {"another test", Container("RSXFILE1", xml, int64_t(xml.size()), "43", stamp, ""),
       "error: Файл не соответствует выбранному тестированию. Если вы хотите импортировать новое "
       "тестирование, воспользуйтесь кнопкой импорта в основном списке"},
      {"stamp", Container("RSXFILE1", xml, int64_t(xml.size()), "42", "2026-13-01T10:00:00Z", ""),
       "error: Ошибка чтения метки времени файла"},
      {"negative packed length", negative, damaged},
      {"packed length past the end", pastEnd, damaged},
      {"stated XML length shorter",
       Container("RSXFILE1", xml, int64_t(xml.size()) - 1, "42", stamp, ""), damaged},
      {"stated XML length longer",
       Container("RSXFILE1", xml, int64_t(xml.size()) + 1, "42", stamp, ""), damaged},
      {"record cut short", good + std::string(30, 'x'), damaged},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.bytes, "42"), c.expected) << c.name;

  // The phrase has an accepted length but gives another MD5 password than the one the container
  // was packed with.
  MutableSettings().ExamContainerPassphrase = "Another-Passphrase-24chr";
  EXPECT_EQ(Read(good, "42"), "error: Неверный пароль архива");
}

TEST_F(ExamContainerTest, BadMediaRecordsAreCountedAndNothingLeavesTheFolders) {
  const std::string xml = "<?xml version=\"1.0\"?><package/>";
  std::string records = MediaRecord("ok", 1, "good bytes", 10) +
                        MediaRecord("short", 1, "12345", 4) +      // stored length differs
                        MediaRecord("long", 2, "1234567890", 3) +  // more than stated
                        MediaRecord(".", 1, "x", 1) + MediaRecord("", 1, "x", 1) +
                        MediaRecord("../x", 1, "x", 1) + MediaRecord("a/b", 2, "x", 1) +
                        MediaRecord("nokind", 0, "zero", 4);
  TStringList log;
  std::string result =
      Read(Container("RSXFILE1", xml, int64_t(xml.size()), "42", "2026-03-01T10:00:00Z", records),
           "", nullptr, &log);
  ASSERT_EQ(result.rfind("error", 0), std::string::npos) << result;
  // Two records count as processed although only kim_files/ok is on disk, so this figure is not
  // the number of files written.
  EXPECT_EQ(log.Strings(log.Count() - 1),
            "Всего файлов 8, из них обработано успешно 2 , не смогли обработать 6");
  EXPECT_EQ(dir_.Read("kim_files/ok"), "good bytes");
  std::vector<std::string> written;
  // The walk covers the whole program directory because "../x" below kim_files would land beside
  // that folder, not in it. The journal's own folder is left out.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.Path())) {
    if (entry.is_regular_file() && entry.path().parent_path().filename() != "logs") {
      written.push_back(fs::relative(entry.path(), dir_.Path()).string());
    }
  }
  EXPECT_EQ(written, std::vector<std::string>{"kim_files/ok"});
  std::string journal = Journal();
  // The stated length comes first, then the unpacked one: the record says 4, and "12345" has 5
  // bytes.
  EXPECT_NE(journal.find("ожидаемый размер файла = 4, фактический размер = 5"), std::string::npos);
  EXPECT_NE(journal.find("ожидаемый размер файла = 3, фактический размер = 10"), std::string::npos);
  EXPECT_NE(journal.find("При импорте файла не удалось определить тип медиа файла к тестированию"),
            std::string::npos);
}

// Blank-scan packages: a test with two packages, the second one refused by
// the import, and three pages of which one image is missing.
TEST_F(ExamContainerTest, ABlankPackageWritesImagesOfImportedPackagesOnly) {
  // The null rows open the second file and the second package; without them 102 and 20 would have
  // no element of their own. Each page has a numeric id, which its record carries, and a file_id,
  // which names the image.
  AddRows("UT_TEST_EXPORT_B0", {{"content:owner_id", "77"},
                                {"content:level", "2"},
                                {"exam:id", "42"},
                                {"exam:h_level", "3"},
                                {"packages:package:id", "10"},
                                {"packages:package:files:file:id", "101"},
                                {"packages:package:files:file:file_id", "p1"},
                                {"packages:package:files:file", kNull},
                                {"packages:package:files:file:id", "102"},
                                {"packages:package:files:file:file_id", "p2"},
                                {"packages:package", kNull},
                                {"packages:package:id", "20"},
                                {"packages:package:files:file:id", "201"},
                                {"packages:package:files:file:file_id", "p3"}});
  const std::string image1 = Incompressible(20000), image3 = "third page";
  fs::create_directories(dir_.File("examdata/42/10"));
  fs::create_directories(dir_.File("examdata/42/20"));
  // Page images lie under examdata/<test id>/<package id>/<file_id>.png.
  dir_.Write("examdata/42/10/p1.png", image1);
  dir_.Write("examdata/42/20/p3.png", image3);
  const std::string bytes = ExportBlanks("042");
  EXPECT_EQ(contentType_, "application/octet-stream;attachment;filename=paperdata042.rsp");
  EXPECT_EQ(bytes.substr(0, 8), "RSPFILE1");
  EXPECT_EQ(bytes.substr(20, 40), std::string(38, '0') + "42");
  std::string journal = Journal();
  EXPECT_NE(journal.find("Файл бланка 102, не найден на диске, пропускаем"), std::string::npos);
  EXPECT_NE(journal.find("Формирование пакета завершено, размер " + std::to_string(bytes.size())),
            std::string::npos);

  fs::remove_all(dir_.File("examdata"));
  TStringStream stream(bytes);
  TZReadOnlyQuery q;
  q.SetConnection(c_.get());
  TStringList log;
  std::string packageSeen;
  // The callback's result steers the page records: pages maps a page id to its place below the
  // test's folder, so 101 with "10/p1" becomes examdata/42/10/p1.png. Page 201 is not in the map,
  // so its image is passed over.
  ReadBlanksContainer(
      stream, q, "1", "42", log,
      [&](const TXmlDocument& xml, TZReadOnlyQuery&, const std::string&, int level, TStringList&) {
        packageSeen = xml.Root()->FindNode("packages")->GetChild(1)->FindNode("id")->Value();
        EXPECT_EQ(level, 2);
        TBlankImportResult r;
        r.packagesMet = 2;
        r.packagesImported = 1;
        r.blankFiles = 2;
        r.pages = {{101, "10/p1"}, {102, "10/p2"}};
        return r;
      });
  EXPECT_EQ(packageSeen, "20");
  EXPECT_EQ(dir_.Read("examdata/42/10/p1.png"), image1);
  EXPECT_FALSE(dir_.Exists("examdata/42/20/p3.png")) << "its package was not imported";
  // The last five lines are the summary. Of the 2 files the import reported, 101 arrives; 102 has
  // no record because its image was missing at export, so it counts as lost.
  std::vector<std::string> tail(log.Items().end() - 5, log.Items().end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"Всего пакетов: 2", "Из них импортировано: 1",
                                      "Всего файлов изображений бланков: 2",
                                      "- из них корректных бланков: 1", "- утрачено бланков: 1"}));

  // Another test, and a record cut short.
  auto failure = [&](const std::string& b, const std::string& expected) {
    TStringStream s(b);
    TStringList l;
    try {
      // These containers are refused before the import would be called, so no handler is given.
      ReadBlanksContainer(s, q, "1", expected, l, nullptr);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(failure(bytes, "43"), "Файл не соответствует выбранному тестированию");
  // Dropping 3 bytes cuts into the last packed image, while the header and the XML part stay
  // whole.
  EXPECT_EQ(failure(bytes.substr(0, bytes.size() - 3), ""), "Контейнер данных поврежден");
  EXPECT_EQ(failure("RSXFILE1" + bytes.substr(8), ""),
            "Загруженный файл не является контейнером метаданных тестирования");
}

TEST_F(ExamContainerTest, ABlankExportWithoutPackagesEndsAfterItsXmlPart) {
  AddRows("UT_TEST_EXPORT_B0",
          {{"content:owner_id", "1"}, {"content:level", "1"}, {"exam:h_level", "0"}});
  const std::string bytes = ExportBlanks("9");
  uint32_t n = 0;
  // A blank container keeps its packed length in 4 bytes, so the part starts at 260 and not at
  // 264.
  std::memcpy(&n, bytes.data() + 256, 4);
  EXPECT_EQ(bytes.size(), 260u + n);
  EXPECT_NE(Journal().find("Пакеты данных не найдены для тестирования 9"), std::string::npos);
  EXPECT_THROW(ExportBlanks("abc"), EConvertError);
}

// A packed part whose entry states size bytes but unpacks to data.
std::string LyingPart(const std::string& data, uint32_t size) {
  std::string packed = PackContainerPart("content.bin", data);
  // A zip states the unpacked size twice: at offset 24 of the central directory header, which
  // begins with PK\1\2, and at offset 22 of the local header, here at the start of the file. Both
  // are changed so that they agree with each other.
  const size_t central = packed.find(std::string("PK\1\2", 4));
  std::memcpy(packed.data() + central + 24, &size, 4);
  std::memcpy(packed.data() + 22, &size, 4);
  return packed;
}

std::string RecordOf(const std::string& name, int kind, const std::string& packed,
                     uint32_t length) {
  // A media record is the name filled with zero bytes to 40, one kind byte, the unpacked and the
  // packed length of 4 bytes each, then the part: 49 bytes before the data. The name must not be
  // longer than 40.
  std::string r = name + std::string(40 - name.size(), '\0');
  r.push_back(char(kind));
  uint32_t p = uint32_t(packed.size());
  r.append(reinterpret_cast<const char*>(&length), 4);
  r.append(reinterpret_cast<const char*>(&p), 4);
  return r + packed;
}

// A media file whose entry states the record's length but unpacks to more
// is damaged: journalled with both lengths, not counted as processed, and
// the file already in the folder stays as it was.
TEST_F(ExamContainerTest, AMediaFileUnpackingPastItsLengthIsDamagedAndNotStored) {
  PutMedia("kim_files", "9001", "the stored variant");
  const std::string xml = "<?xml version=\"1.0\"?><package/>";
  // Both the record and the zip entry say 10, so comparing the stated sizes finds nothing; only
  // unpacking the 200000 bytes shows the difference. The good record after it shows that reading
  // goes on.
  const std::string records = RecordOf("9001", 1, LyingPart(std::string(200000, 'v'), 10), 10) +
                              MediaRecord("9002", 1, "good bytes", 10);
  TStringList log;
  const std::string result =
      Read(Container("RSXFILE1", xml, int64_t(xml.size()), "42", testing::kExamStamp, records), "",
           nullptr, &log);
  ASSERT_EQ(result.rfind("error", 0), std::string::npos) << result;
  EXPECT_EQ(log.Strings(log.Count() - 1),
            "Всего файлов 2, из них обработано успешно 1 , не смогли обработать 1");
  EXPECT_EQ(dir_.Read("kim_files/9001"), "the stored variant");
  EXPECT_EQ(dir_.Read("kim_files/9002"), "good bytes");
  const std::string journal = Journal();
  // The journal says "more than 10" and not 200000, as the true length is not reported for such a
  // part.
  EXPECT_NE(journal.find("ожидаемый размер файла = 10, фактический размер = более 10"),
            std::string::npos)
      << journal;
  EXPECT_EQ(journal.find("Id = 9001 успешно сохранен"), std::string::npos);
}

// Reads a blank package of test 42 with one page record (id 101, the packed
// image and its stated length) whose package the import took as "10/p1".
TStringList ReadOnePage(TZConnection* c, const std::string& packed, uint32_t length) {
  const std::string xml = "<?xml version=\"1.0\"?><package><exam><id>42</id></exam></package>";
  // A page record has no name or kind: an 8-byte id, the unpacked and the packed length of 4 bytes
  // each, then the part.
  int64_t id = 101;
  std::string record(reinterpret_cast<const char*>(&id), 8);
  uint32_t lengths[2] = {length, uint32_t(packed.size())};
  record.append(reinterpret_cast<const char*>(lengths), 8);
  record += packed;
  // The closing 4 is the width of the packed length field in a blank container.
  TStringStream stream(
      Container("RSPFILE1", xml, int64_t(xml.size()), "42", testing::kExamStamp, record, 4));
  TZReadOnlyQuery q;
  q.SetConnection(c);
  TStringList log;
  ReadBlanksContainer(
      stream, q, "1", "42", log,
      [](const TXmlDocument&, TZReadOnlyQuery&, const std::string&, int, TStringList&) {
        TBlankImportResult r;
        r.pages = {{101, "10/p1"}};
        return r;
      });
  return log;
}

// The same for a page image of a blank package: journalled, not written.
TEST_F(ExamContainerTest, APageImageUnpackingPastItsLengthIsJournalled) {
  const TStringList log = ReadOnePage(c_.get(), LyingPart(std::string(100000, 'p'), 4), 4);
  EXPECT_FALSE(dir_.Exists("examdata/42/10/p1.png"));
  // The summary ends with the correct and then the lost pages, so the second line from the end is
  // the count of correct ones.
  EXPECT_EQ(log.Strings(log.Count() - 2), "- из них корректных бланков: 0");
  EXPECT_NE(Journal().find("ожидаемый размер файла = 4, фактический размер = более 4"),
            std::string::npos);
}

// A container is used only when every packed part is under the container
// password: a plain part anywhere fails the read before the import runs and
// before any media file is stored.
TEST_F(ExamContainerTest, APlainPartAnywhereRefusesTheWholeContainer) {
  const std::string xml = "<?xml version=\"1.0\"?><package/>";
  ZipArchive plainXml;
  plainXml.Add("content.xml", xml);
  ZipArchive plainMedia;
  plainMedia.Add("content.bin", "plain bytes");
  // The first 256 bytes come from a regular container, whose stated XML length is still right. The
  // packed length after them has to be written anew because the plain zip differs in size.
  std::string plainHead =
      Container("RSXFILE1", xml, int64_t(xml.size()), "42", testing::kExamStamp).substr(0, 256);
  const std::string plainXmlPart = plainXml.ToBytes();
  int64_t n = int64_t(plainXmlPart.size());
  plainHead.append(reinterpret_cast<const char*>(&n), 8);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // In the second case a good record precedes the plain one. m1 must still not be stored, so the
  // passwords of all parts have to be checked before the first file is written.
  const std::vector<Case> cases = {
      {"plain XML part", plainHead + plainXmlPart + MediaRecord("m1", 1, "good", 4)},
      {"plain media record",
       Container("RSXFILE1", xml, int64_t(xml.size()), "42", testing::kExamStamp,
                 MediaRecord("m1", 1, "good", 4) + RecordOf("m2", 1, plainMedia.ToBytes(), 11))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImportCall call;
    EXPECT_EQ(Read(c.bytes, "42", &call), "error: Неверный пароль архива");
    EXPECT_EQ(call.method, -1) << "the content import did not run";
    EXPECT_FALSE(dir_.Exists("kim_files/m1"));
    EXPECT_FALSE(dir_.Exists("kim_files/m2"));
  }
}

// lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
// permission bits; if the call fails, the expectation reports it and the mode is 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The folders the exam track makes hold the school's data: private whatever
// the umask, the files in them too; a link someone put in their place is
// never written through.
TEST_F(ExamContainerTest, ExamFoldersArePrivateAndLinksInThemAreNotFollowed) {
  // With a umask of 0 the modes are exactly what the program asks for; a stricter one could make a
  // folder look private by accident.
  const mode_t oldMask = ::umask(0);
  const std::string xml = "<?xml version=\"1.0\"?><package/>";
  std::string result =
      Read(Container("RSXFILE1", xml, int64_t(xml.size()), "42", testing::kExamStamp,
                     MediaRecord("m1", 1, "bytes", 5) + MediaRecord("q1", 2, "media", 5)),
           "");
  ASSERT_EQ(result.rfind("error", 0), std::string::npos) << result;
  for (const char* folder : {"kim_files", "question_media"})
    EXPECT_EQ(ModeOf(dir_.File(folder)), 0700u) << folder;
  EXPECT_EQ(ModeOf(dir_.File("kim_files/m1")), 0600u);
  EXPECT_EQ(ModeOf(dir_.File("question_media/q1")), 0600u);

  ReadOnePage(c_.get(), PackContainerPart("content.bin", "pg"), 2);
  // All three levels are checked, since a folder made only on the way to a deeper one has to be
  // private too.
  for (const char* folder : {"examdata", "examdata/42", "examdata/42/10"})
    EXPECT_EQ(ModeOf(dir_.File(folder)), 0700u) << folder;
  EXPECT_EQ(ModeOf(dir_.File("examdata/42/10/p1.png")), 0600u);
  ::umask(oldMask);

  dir_.Write("outside", "not yours");
  // kim_files exists from the first read, so the link can take the place of the coming m2.
  ASSERT_EQ(::symlink(dir_.File("outside").c_str(), dir_.File("kim_files/m2").c_str()), 0);
  result = Read(Container("RSXFILE1", xml, int64_t(xml.size()), "42", testing::kExamStamp,
                          MediaRecord("m2", 1, "planted", 7)),
                "");
  // A file that cannot be created ends the whole read with an error, unlike a damaged record,
  // which is only counted.
  EXPECT_EQ(result.rfind("error: Cannot create file", 0), 0u) << result;
  EXPECT_EQ(dir_.Read("outside"), "not yours");
}

}  // namespace
}  // namespace morvanta
