// The state final exam files: an export of one school database imported by
// another through the handlers as the server runs them, the archive read by
// the unzip program, the refusals, and the regional selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exams/GiaExportProviderUnit.h"
#include "exams/tests/ExamTestSupport.h"
#include "foundation/ZipKit.h"
#include "foundation/qvLogs.h"
#include "platform/rtl/Streams.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// Carries exam year and exam date rows from one school database to another by calling the export
// and import handlers in one process. Export() and Select() point the server at the source
// database and Import() at the target before each request, so the two act as separate
// installations that share a settings file. Hand-made archives from Archive() and Dataset() supply
// the cases an export would not produce. Results are read as text through TableText(), from
// CALL_LOG and from the journal in the temporary folder.
constexpr const char* kAdmin = "Веб-администратор";
constexpr const char* kPassword = "Gia-Pass-12!";
// Export and import share this refusal; the selection has its own text for a caller who is not
// signed in.
constexpr const char* kAdminOnly = "Работа с файлами экзамен разрешена только веб-администратору";

// Rows of the exporting school: NULLs, dates with milliseconds.
void FillExamTables(TZConnection& c) {
  SchoolExec(c,
             "insert into FX_GIA_YEAR values (11, 101, '2024-05-06 08:15:00.000', null, 7, "
             "'2023/2024', null)");
  SchoolExec(c,
             "insert into FX_GIA_YEAR values (12, 102, '2024-05-07 09:00:00.125', "
             "'2024-06-01 10:00:00', null, 'Учебный год \"2024\"', 555)");
  SchoolExec(c,
             "insert into FX_GIA_DATE values (21, 11, 201, '2024-05-06 08:15:00.000', null, 3, "
             "1, 2, null, '2024-06-10')");
  SchoolExec(c,
             "insert into FX_GIA_DATE values (22, 11, 202, '2024-05-06 08:15:00.500', null, null, "
             "1, 2, 4, '2024-06-11')");
  SchoolExec(c,
             "insert into FX_GIA_DATE values (23, 12, 203, null, '2024-05-09 00:00:00', 7, 1, "
             "3, 4, null)");
}

// Writes NULL as <null>, so it differs from an empty string, which leaves nothing before the bar.
// A row of 1 and NULL reads "1|<null>|", and a query without rows gives an empty text. The
// caller's SQL has to fix the order if two results are to be compared.
std::string TableText(TZConnection& c, const std::string& sql) {
  TZReadOnlyQuery q;
  q.SetConnection(&c);
  q.SetSQL(sql);
  q.Open();
  std::string text;
  for (; !q.Eof(); q.Next()) {
    for (int i = 0; i < q.FieldCount(); ++i)
      text += (q.Fields(i).IsNull() ? "<null>" : q.Fields(i).AsString()) + "|";
    text += "\n";
  }
  return text;
}

// An archive of the two entries under password.
std::string Archive(const std::string& password, const std::string& yearName,
                    const std::string& year, const std::string& dateName, const std::string& date) {
  TMemoryStream stream;
  {
    // The inner block ends the zip stream before the bytes of the memory stream are copied out.
    TZipStream zip(&stream, "");
    zip.SetPassword(password);
    // Both sources live in the same block as Save(), so they are still there when the archive is
    // written.
    TStringStream a(year), b(date);
    // An empty name leaves its entry out, which is how the case of a missing entry is made.
    if (!yearName.empty()) zip.AddFromStream(yearName, a);
    if (!dateName.empty()) zip.AddFromStream(dateName, b);
    zip.Save();
  }
  return std::string(stream.View());
}

// The list of fields stays empty and the import still accepts it, so a test needs to write just
// the attributes it is about.
std::string Dataset(const std::string& records) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><dataset><fields/><data>" + records +
         "</data></dataset>";
}

// Holds the two databases and the runner that passes requests to the handlers. The settings and
// the log live in a temporary folder of the test's own, and both connections are open before a
// test body starts.
class GiaFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends the log to the test's folder, where Journal() looks for it.
    TEST_ResetLog(dir_.Path() + "/");
    SetPassword(kPassword);
    source_.Configure(a_);
    a_.Connect();
    target_.Configure(b_);
    b_.Connect();
  }
  // Replaces the whole settings file. A test may call it between requests: once an empty password
  // is written, the next import and export are refused for want of one.
  void SetPassword(const std::string& password) {
    dir_.Write("settings.ini", "[System]\nGiaArchivePassword=" + password + "\n");
  }
  testing::RequestResult Export(const std::string& user = kAdmin) {
    // Has to come before the request, since the import points the server at the other database.
    UseFixtureDatabase(source_);
    return runner_.RunRequest(
        {.cls = &ContentProviderClass<TGiaFileExportProvider>(), .userId = user});
  }
  testing::RequestResult Import(const std::string& body, const std::string& user = kAdmin) {
    UseFixtureDatabase(target_);
    return runner_.RunRequest(
        {.cls = &ContentProviderClass<TGiaFileImportProvider>(), .body = body, .userId = user});
  }
  // The zone stands for where the request comes from. It defaults to white, so that the test of
  // the black zone alone has to name one.
  testing::RequestResult Select(std::vector<std::string> params, const std::string& user = kAdmin,
                                TIpZoneType zone = ztWhite) {
    UseFixtureDatabase(source_);
    return runner_.RunRequest({.cls = &ContentProviderClass<TGiaSelectionProvider>(),
                               .params = std::move(params),
                               .userId = user,
                               .zone = zone});
  }
  std::string Journal() const {
    // Before anything is logged the file may not exist; that reads as an empty journal.
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }
  // Both tables sorted by LINK_ID, so the order in which the rows were stored does not matter. An
  // empty result means neither table holds a row.
  std::string Imported() {
    return TableText(b_, "select * from FX_GIA_YEAR order by LINK_ID") +
           TableText(b_, "select * from FX_GIA_DATE order by LINK_ID");
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture source_{SchoolOptions()};
  // Its own file name keeps the target apart from the source.
  testkit::FirebirdFixture target_{SchoolOptions("BASE2.FDB")};
  // Declared after the fixtures and therefore destroyed before them, so the connections close
  // while their databases still exist.
  TZConnection a_, b_;
  testing::HandlerRunner runner_;
};

// One installation's export imports on another with the same password:
// the same rows, NULLs and milliseconds included; the reply counts the
// date records only. The unzip program lists and decrypts the archive.
TEST_F(GiaFilesTest, AnExportImportsOnAnotherInstallation) {
  FillExamTables(a_);
  const testing::RequestResult exported = Export();
  // The later steps work on the body, so a failed export ends the test here.
  ASSERT_EQ(exported.error, "");
  EXPECT_EQ(exported.contentType, "application/octet-stream");
  dir_.Write("gia.zip", exported.body);

  const testkit::ProcessResult list =
      testkit::RunProgram("/usr/bin/unzip", {"-l", "-P", kPassword, dir_.File("gia.zip")});
  EXPECT_NE(list.out.find("GIA_EXAM_YEAR.XML"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("GIA_EXAM_DATE.XML"), std::string::npos);
  const testkit::ProcessResult year = testkit::RunProgram(
      "/usr/bin/unzip", {"-p", "-P", kPassword, dir_.File("gia.zip"), "GIA_EXAM_YEAR.XML"});
  // Searching backwards from position 0 can match at the very start alone, so this tests a prefix.
  EXPECT_EQ(year.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<dataset><fields>"
                           "<field name=\"link_id\" type=\"8\"/><field name=\"obj_id\" type=\"8\"/>"
                           "<field name=\"data_ins\" type=\"11\"/>",
                           0),
            0u)
      << year.out;
  // NULLs become empty attributes, and the date is written day first with its milliseconds kept.
  EXPECT_NE(year.out.find("<record link_id=\"11\" obj_id=\"101\" date_ins=\"06.05.2024 "
                          "08:15:00.000\" date_del=\"\" listval_id=\"7\" val=\"2023/2024\" "
                          "file_id=\"\"/>"),
            std::string::npos)
      << year.out;
  // A wrong password must make unzip fail; otherwise the entry would not be encrypted under it.
  EXPECT_NE(testkit::RunProgram("/usr/bin/unzip", {"-p", "-P", "wrong-pass-00",
                                                   dir_.File("gia.zip"), "GIA_EXAM_YEAR.XML"})
                .exitCode,
            0);

  // A plain field first, the file in the second part.
  const testing::RequestResult imported = Import(testing::Multipart(exported.body, "gia.zip"));
  ASSERT_EQ(imported.error, "");
  // Three date records came in; the two year records are not part of this number.
  EXPECT_EQ(imported.body, R"({"count": "3"})");
  EXPECT_EQ(Imported(), TableText(a_, "select * from FX_GIA_YEAR order by LINK_ID") +
                            TableText(a_, "select * from FX_GIA_DATE order by LINK_ID"));
  const std::vector<CallLogRow> calls = CallLog(b_, "GIA_EXAM_YEAR_IMPORT");
  // One call for each of the two year rows; the test stops here if there are fewer, because
  // calls[0] is read next.
  ASSERT_EQ(calls.size(), 2u);
  // The empty date_del and file_id of the file arrive as NULL, not as empty strings. The log
  // prints the fraction of a second with four digits.
  EXPECT_EQ(calls[0].args, "11;101;2024-05-06 08:15:00.0000;<null>;7;2023/2024;<null>");
  const std::string journal = Journal();
  EXPECT_NE(journal.find("Загружаем учебные годы экзаменов"), std::string::npos);
  EXPECT_NE(journal.find("Загружено 2 записей"), std::string::npos);
  EXPECT_NE(journal.find("Загружено 3 записей"), std::string::npos);
}

// Another writer's archive: the entries stored (not deflated) under the
// password, as `zip -0 -P` makes them, import all the same.
TEST_F(GiaFilesTest, AnArchiveRepackedStoredImports) {
  FillExamTables(a_);
  const testing::RequestResult exported = Export();
  ASSERT_EQ(exported.error, "");
  dir_.Write("gia.zip", exported.body);
  ASSERT_EQ(testkit::RunProgram("/usr/bin/unzip", {"-q", "-P", kPassword, dir_.File("gia.zip"),
                                                   "-d", dir_.File("unpacked")})
                .exitCode,
            0);
  testkit::RunOptions inUnpacked;
  // Running zip inside the folder keeps the folder's name out of the entry names.
  inUnpacked.workingDir = dir_.File("unpacked");
  ASSERT_EQ(testkit::RunProgram("/usr/bin/zip",
                                {"-q", "-0", "-P", kPassword, dir_.File("stored.zip"),
                                 "GIA_EXAM_YEAR.XML", "GIA_EXAM_DATE.XML"},
                                inUnpacked)
                .exitCode,
            0);
  const testing::RequestResult imported =
      Import(testing::Multipart(dir_.Read("stored.zip"), "gia.zip"));
  ASSERT_EQ(imported.error, "");
  EXPECT_EQ(Imported(), TableText(a_, "select * from FX_GIA_YEAR order by LINK_ID") +
                            TableText(a_, "select * from FX_GIA_DATE order by LINK_ID"));
}

// Refusals: callers, bodies, passwords, entries and values; nothing of a
// refused archive stays in the database.
TEST_F(GiaFilesTest, RefusedImportsChangeNothing) {
  const std::string year =
      Dataset("<record link_id=\"1\" obj_id=\"2\" date_ins=\"06.05.2024 08:15:00.000\"/>");
  const std::string date = Dataset("<record link_id=\"5\" exam_date=\"10.06.2024\"/>");
  const std::string good = Archive(kPassword, "gia_exam_year.xml", year, "gia_exam_date.xml", date);
  struct Case {
    std::string name;
    std::string body;
    std::string user;
    // An empty prefix fits any text: it marks cases where some error must come but its wording is
    // left open.
    std::string error;  // a prefix
  };
  // The last cases carry a sound year entry and a bad date entry, so they also try whether year
  // records stay behind.
  const std::vector<Case> cases = {
      {"another user", testing::Multipart(good), "1", kAdminOnly},
      {"no sign-in", testing::Multipart(good), "", kAdminOnly},
      {"no body", "", kAdmin, "Нет файла с данными во входном потоке"},
      {"no file part", testing::Multipart(good, ""), kAdmin,
       "Нет файла с данными во входном потоке"},
      {"wrong password",
       testing::Multipart(
           Archive("Other-Pass-1", "GIA_EXAM_YEAR.XML", year, "GIA_EXAM_DATE.XML", date)),
       kAdmin, "Неверный пароль архива"},
      {"not an archive", testing::Multipart("plain text"), kAdmin, ""},
      {"entries without a password",
       testing::Multipart(Archive("", "gia_exam_year.xml", year, "gia_exam_date.xml", date)),
       kAdmin, "Неверный пароль архива"},
      {"a missing entry", testing::Multipart(Archive(kPassword, "GIA_EXAM_YEAR.XML", year, "", "")),
       kAdmin, "В архиве не найден файл gia_exam_date.xml"},
      {"a non-numeric id",
       testing::Multipart(Archive(kPassword, "gia_exam_year.xml", year, "gia_exam_date.xml",
                                  Dataset("<record link_id=\"x5\"/>"))),
       kAdmin, "'x5' is not a valid integer value"},
      {"an unreadable date",
       testing::Multipart(Archive(kPassword, "gia_exam_year.xml", year, "gia_exam_date.xml",
                                  Dataset("<record link_id=\"5\" exam_date=\"31.02.2024\"/>"))),
       kAdmin, ""},
  };
  for (const Case& c : cases) {
    const testing::RequestResult r = Import(c.body, c.user);
    // Needed beside the prefix check, because an empty prefix would match an empty error as well.
    EXPECT_NE(r.error, "") << c.name;
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.name << ": " << r.error;
  }
  // One look after all the cases is enough: a row left by any of them would still be there.
  EXPECT_EQ(Imported(), "");

  // Lower-case entry names import like the exported ones; an empty
  // attribute is NULL.
  const testing::RequestResult r = Import(testing::Multipart(good));
  ASSERT_EQ(r.error, "");
  // The record gives two of the ten values. The eight attributes it lacks arrive as NULL, and the
  // date without a time becomes midnight.
  EXPECT_EQ(CallLog(b_, "GIA_EXAM_DATE_IMPORT").at(0).args,
            "5;<null>;<null>;<null>;<null>;<null>;<null>;<null>;<null>;2024-06-10 00:00:00.0000");

  // No password: neither way works.
  SetPassword("");
  EXPECT_EQ(Import(testing::Multipart(good)).error, "Не задан пароль архива файлов ГИА");
  EXPECT_EQ(Export().error, "Не задан пароль архива файлов ГИА");
  // The caller is checked before the password: this user gets the refusal for non-administrators
  // although no password is set.
  EXPECT_EQ(Export("1").error, kAdminOnly);
}

// A failure in the date records rolls the year records back too.
TEST_F(GiaFilesTest, AnImportIsAppliedWholeOrNotAtAll) {
  // Makes the import procedure fail for the argument 6, which is the second date record. By then
  // both year records and date record 5 have been passed on.
  SchoolExec(b_,
             "insert into FX_FAIL (PROC_NAME, ARG, MSG) values ('GIA_EXAM_DATE_IMPORT', '6', "
             "'Дата не найдена')");
  const std::string body = testing::Multipart(Archive(
      kPassword, "GIA_EXAM_YEAR.XML", Dataset("<record link_id=\"1\"/><record link_id=\"2\"/>"),
      "GIA_EXAM_DATE.XML", Dataset("<record link_id=\"5\"/><record link_id=\"6\"/>")));
  const testing::RequestResult r = Import(body);
  // Looks for the text anywhere in the error, since more may stand around the database's own
  // message.
  EXPECT_NE(r.error.find("Дата не найдена"), std::string::npos) << r.error;
  EXPECT_EQ(Imported(), "");
}

// The regional selection: its journal lines, its refusals, its arguments.
TEST_F(GiaFilesTest, TheSelectionDescribesChecksAndSerialises) {
  // The part of the field name after the colon turns up as the key "code" in the reply.
  SchoolExec(a_, "insert into FX_ROWS values ('GIA_EXPORT_DATA', 1, 'exam:code', '3')");
  testing::RequestResult r = Select({});
  ASSERT_EQ(r.error, "");
  // Without parameters both arguments of the procedure are NULL.
  EXPECT_EQ(r.body, R"({"code":"3","args":"<null>;<null>"})");
  r = Select({"year=2024", "from=01.09.2024"});
  ASSERT_EQ(r.error, "");
  // The date from the request reaches the procedure as a timestamp at midnight.
  EXPECT_NE(r.body.find("2024;2024-09-01 00:00:00.0000"), std::string::npos) << r.body;
  const std::string journal = Journal();
  EXPECT_NE(journal.find("Входящий запрос данных РИС ГИА: Без параметров (текущий учебный год, "
                         "все данные)"),
            std::string::npos);
  EXPECT_NE(journal.find("Входящий запрос данных РИС ГИА: за учебный год 2024, начиная с даты "
                         "01.09.2024"),
            std::string::npos);
  EXPECT_NE(journal.find("Обработка запроса РИС ГИА завершенна"), std::string::npos);

  EXPECT_EQ(Select({}, "1").error, "Отказано в доступе, сеанс не авторизован");
  // The zone counts even for the administrator.
  EXPECT_EQ(Select({}, kAdmin, ztBlack).error, "Отказано в доступе из черной зоны");
  EXPECT_EQ(Select({"year=20x4"}).error, "'20x4' is not a valid integer value");
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold, so it is refused and not
  // cut down to 0.
  EXPECT_EQ(Select({"year=4294967296"}).errorClass, "EConvertError");
  EXPECT_EQ(Select({"from=завтра"}).errorClass, "EConvertError");
  // The journal quotes the parameter as it was sent, so a request whose date cannot be read still
  // leaves its line.
  EXPECT_NE(Journal().find("Входящий запрос данных РИС ГИА: начиная с даты завтра"),
            std::string::npos);
}

}  // namespace
}  // namespace morvanta
