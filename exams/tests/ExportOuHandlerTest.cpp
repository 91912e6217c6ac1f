// The export and verification services and their jobs against the school
// database of the "school-ou" set: refusals, each level's path as the
// procedures record it, the package as unzip reads it, the snapshot, and
// every polled message as JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "exams/InstitutionPackage.h"
#include "exams/tests/PackageJobFixture.h"
#include "foundation/qvLogs.h"
#include "server/ServiceQueues.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// Drives the export and verification providers through the job fixture and compares the final job
// message, the procedure calls logged in CALL_LOG and the package left on disk with what is
// expected. A test first shapes the school database (level, findings, hashes, rows of
// EXPORT_DESC), because the job reads it as it stands when it runs. Export() then sends the
// request and follows the job to its end, and Entry() reads the finished package back through the
// unzip program. The call lists are compared whole and in order, so an extra or moved procedure
// call fails a test too.
class ExportJobTest : public PackageJobTest {
 protected:
  // The params go into the request as name=value strings. With none given, the job passes NULL
  // flags on, which EXPORT_LINKS logs as <null>; flags=a,b arrives there as a,b.
  std::string Export(std::vector<std::string> params = {}) {
    return Finish(ProcessId(Request(ContentProviderClass<TExportDataProvider>(), params)));
  }
  std::string PackagePath() const { return ExportFolder() + "package.exp"; }
  bool PackageExists() const { return access(PackagePath().c_str(), F_OK) == 0; }
  // Unzip's -p writes the decrypted bytes to its output, so the check does not lean on the
  // server's own zip code. The exit code is dropped; a failed read shows as text that does not
  // match.
  std::string Entry(const std::string& name) {
    return Unzip({"-P", kPackagePassword, "-p", PackagePath(), name}).out;
  }
  // Inserts from the highest number down, so a message that reads 01, 02, 03 must come from
  // sorting by the number and not from the order of insertion. The text takes 15 bytes in UTF-8
  // plus the terminator, well within the 32.
  void AddFindings(const std::string& proc, int count, int type = 3) {
    for (int i = count; i >= 1; --i) {
      char text[32];
      std::snprintf(text, sizeof text, "Ошибка %02d", i);
      Exec("insert into PKG_FINDINGS values ('" + proc + "', " + std::to_string(i) + ", " +
           std::to_string(type) + ", 'Задача', '" + text + "', 'Параметр')");
    }
  }
};

TEST_F(ExportJobTest, RefusalsComeBeforeAnyJob) {
  const auto& exportCls = ContentProviderClass<TExportDataProvider>();
  const auto& verifyCls = ContentProviderClass<TVerifyDataProvider>();
  EXPECT_EQ(Request(exportCls, {}, "5").error, "Экспорт разрешен только Веб-администратору");
  // The same request from the administrator is answered with the missing package below, so the
  // caller is checked before the package is looked for.
  EXPECT_EQ(Request(exportCls, {"output=1"}, "5").error,
            "Экспорт разрешен только Веб-администратору");
  EXPECT_EQ(Request(verifyCls, {}, "5").error, "Верификация разрешена только Веб-администратору");
  EXPECT_EQ(Request(exportCls, {"flags=a'b"}).error, "Недопустимые символы в параметрах");
  EXPECT_EQ(Request(exportCls, {"id=1'"}).error, "Недопустимые символы в параметрах");
  EXPECT_EQ(Request(exportCls, {"output=1"}).error, "Не найден сформированный пакет");

  // An export is held back by a running import as well as by another export, hence two rows for
  // the export class.
  const struct {
    const char* job;
    const TContentProviderClass* cls;
    const char* refusal;
  } running[] = {
      {"gexport", &exportCls, "Процесс экспорта уже выполняется"},
      {"gimport", &exportCls, "Процесс импорта уже выполняется"},
      {"gverify", &verifyCls, "Процесс верификации уже выполняется"},
  };
  for (const auto& r : running)
    WhileRunning(r.job, [&] { EXPECT_EQ(Request(*r.cls).error, r.refusal) << r.job; });
  // An empty call log shows that none of these requests got as far as a logging procedure.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ExportJobTest, Level3WritesEveryTableInOrderIntoTheEncryptedPackage) {
  SetLevel("3");
  // The description holds "Школа A:B*C"; in the message the colon and the asterisk have become
  // spaces.
  EXPECT_EQ(Export({"flags=a,b"}), "{\"progress\":\"done\",\"name\":\"Школа A B C\"}");
  // Level 3 goes straight to the description and the links: no verification and no recalculation
  // is logged, unlike level 1 below.
  const std::vector<CallLogRow> calls = {
      {"EXPORT_DESC", "<null>;" + GetWebAdminId()},
      {"EXPORT_LINKS", "a,b"},
  };
  EXPECT_EQ(Calls(), calls);

  const testing::RequestResult download =
      Request(ContentProviderClass<TExportDataProvider>(), {"output=file"});
  EXPECT_EQ(download.error, "");
  EXPECT_EQ(download.contentType, "application/octet-stream");
  testkit::TempDir dir;
  dir.Write("got.exp", download.body);
  std::string expected = "7801.xml\n";
  // Skips the first and the last table of the list, whose places are taken by 7801.xml and
  // metadata.xml. With five tables, i would run over 1, 2 and 3.
  for (size_t i = 1; i + 1 < PackageTables.size(); ++i)
    expected += PackageTableFileName(PackageTableName(PackageTables[i])) + "\n";
  expected += "metadata.xml\n";
  // -Z1 prints one name per line in archive order, so this fixes the order of the entries as well
  // as their names.
  EXPECT_EQ(Unzip({"-Z1", dir.File("got.exp")}).out, expected);
  EXPECT_EQ(Unzip({"-l", "-P", kPackagePassword, dir.File("got.exp")}).exitCode, 0);

  // A TAB separates the columns here, so the one inside the stored name is dropped and the two
  // words run together.
  EXPECT_EQ(Entry("VALS.TXT"),
            "7\t100\t\t0\t0\tИвановИван\r\n8\t100\t3\t0\t0\t\r\n7\t101\t\t1\t0\tПетрова\r\n");
  EXPECT_EQ(Entry("7801.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<package reg_number=\"7801\" "
            "obj_name=\"Школа A:B*C\" level=\"1\" packet_type=\"up\" packet_repl_type=\"full\" "
            "organization_short_name=\"Школа &quot;№1&quot;\"/>");
  EXPECT_NE(Entry("metadata.xml").find("value=\"red &amp; &quot;blue&quot;\""), std::string::npos);

  // Only the package stays, private to the server.
  struct stat st {};
  ASSERT_EQ(stat(PackagePath().c_str(), &st), 0);
  // The mask leaves the permission bits and cuts off the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(ExportFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(PlainFilesOf(ExportFolder()), std::vector<std::string>{"package.exp"});

  // The description alone, as the reply document.
  const testing::RequestResult describe =
      Request(ContentProviderClass<TExportDataProvider>(), {"output=describe"});
  EXPECT_EQ(describe.error, "");
  EXPECT_NE(describe.body.find("\"reg_number\": \"7801\""), std::string::npos) << describe.body;
}

TEST_F(ExportJobTest, Level1VerifiesStoresComputedValuesAndRewritesOnlyStaleHashes) {
  SetLevel("1");
  // 'abc' with its own SHA-256; the other's hash is stale.
  Exec(
      "insert into PKG_HASHES values (100, 20, 'abc', "
      "'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad')");
  // The hash of row 20 fits its text and causes no VAL_ADD, while this one does not fit and is
  // written anew under parameter 21.
  Exec("insert into PKG_HASHES values (100, 21, 'новое значение', 'stale')");
  Exec("insert into PKG_LOCAL_DO values (1, 100, 30, 'x', 'a~b')");
  // An empty text is stored as "нет данных" with a last argument of 1; the filled one above keeps
  // its text and gets 0.
  Exec("insert into PKG_LOCAL_DO values (2, 101, 31, 'x', '')");
  Exec(
      "update FX_ROWS set VAL = 'Школа \"A\"' || ascii_char(10) || 'B?C''D\\E' "
      "where PROC_NAME = 'EXPORT_DESC' and SEQ = 2");
  EXPECT_EQ(Export(), "{\"progress\":\"done\",\"name\":\"Школа  A \\u000AB C D E\"}");

  testkit::RunOptions input;
  input.input = "новое значение";
  // With -r openssl prints the digest first and the input's name after it; 64 hex digits are the
  // 32 bytes of a SHA-256.
  const std::string sha =
      testkit::RunProgram("/usr/bin/openssl", {"dgst", "-sha256", "-r"}, input).out.substr(0, 64);
  const std::vector<CallLogRow> calls = {
      {"VERIFY_ALL", "1;1"},
      {"EXPORT_CONTINGENT_CALC", ""},
      {"EXPORT_POST_AS_WORK_FUNC", ""},
      {"VELISTRA_RECALC_EMPLOYEES", "1"},
      {"EXPORT_HASHES", "1"},
      {"VAL_ADD", "21;100;" + sha + ";<null>;<null>"},
      {"VAL_ADD", "30;100;a~b;1;0"},
      {"VAL_ADD", "31;101;нет данных;1;1"},
      {"EXPORT_DESC", "<null>;" + GetWebAdminId()},
      {"EXPORT_LINKS", "<null>"},
  };
  EXPECT_EQ(Calls(), calls);
  EXPECT_TRUE(PackageExists());
}

TEST_F(ExportJobTest, VerificationFindingsStopTheExportWithoutAPackage) {
  struct Case {
    const char* level;
    const char* status;
    const char* proc;
    int findings;
    std::string args;
    // How many texts the error may carry: of 25 findings the first 20 are joined.
    int joined;
  };
  const std::vector<Case> cases = {
      {"1", "D", "DOU_VERIFY_ALL", 3, "1;1", 3},
      {"1", "C", "COLLEGE_VERIFY_ALL", 25, "1;1", 20},
      {"2", "S", "VERIFY_GIA", 3, "1;1", 3},
  };
  for (const Case& c : cases) {
    // The cases share one database, so calls and findings of the previous case have to go first.
    Exec("delete from CALL_LOG");
    Exec("delete from PKG_FINDINGS");
    SetLevel(c.level);
    Exec(std::string("update OU_LICENCE_TYPE set STATUS = '") + c.status + "'");
    AddFindings(c.proc, c.findings);
    // Only errors of type 3 count in the institution's own verification.
    if (std::string(c.level) == "1") AddFindings(c.proc, 1, 2);
    std::string joined;
    for (int i = 1; i <= c.joined; ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "%sОшибка %02d", i > 1 ? "|" : "", i);
      joined += text;
    }
    EXPECT_EQ(Export(), "{\"error\":\"" + joined + "\"}") << c.proc;
    const std::vector<CallLogRow> calls = {{c.proc, c.args}};
    EXPECT_EQ(Calls(), calls) << c.proc;
    // The verification is the one call logged, so the job stopped before the description and wrote
    // no package.
    EXPECT_FALSE(PackageExists());
  }
}

TEST_F(ExportJobTest, FailuresEndTheJobWithTheirTextAndNoPackage) {
  SetLevel("");
  EXPECT_EQ(Export(), "{\"error\":\"Не загружен ключ базы\"}");
  SetLevel("3");
  Exec(
      "create or alter procedure UPDATE_4RES (A bigint) returns (AMOUNT numeric(15, 2)) as "
      "begin AMOUNT = 1.5; suspend; end");
  EXPECT_EQ(Export(), "{\"error\":\"Unsupported data type 8 for field AMOUNT\"}");
  EXPECT_FALSE(PackageExists());
  // The altered procedure is still in place, so getting this error instead of the one about AMOUNT
  // shows that the password is checked before that table is read.
  MutableSettings().InstitutionPackagePassword.clear();
  EXPECT_EQ(Export(), "{\"error\":\"Не задан пароль пакета данных учреждения\"}");
}

TEST_F(ExportJobTest, RowsWrittenWhileTheJobRunsStayOutOfThePackage) {
  SetLevel("3");
  std::unique_ptr<TZConnection> other = db_.Connect();
  bool inserted = false;
  TEST_SetLogObserver([&](std::string_view line) {
    // The flag keeps it to one insert, made while the job is already at its tables.
    if (inserted || line.find("Выгружаем таблицу RES") == std::string_view::npos) return;
    inserted = true;
    SchoolExec(*other, "insert into VALI (OBJ_ID, PARAM_ID, VAL) values (102, 4, 99)");
  });
  const std::string done = Export();
  // The observer refers to locals of this test and must be gone before they are.
  TEST_SetLogObserver(nullptr);
  // Without this check the test would also pass if the log line never came and nothing was
  // inserted.
  EXPECT_TRUE(inserted);
  EXPECT_EQ(done, "{\"progress\":\"done\",\"name\":\"Школа A B C\"}");

  TPackageReadState state;
  state.Reset("VALI");
  for (const char* name : {"OBJ_ID", "PARAM_ID", "VAL", "IS_DEL", "DATE_MODIFY"})
    state.targetKinds[name] = std::string(name) == "DATE_MODIFY" ? TFieldType::ftDateTime
                              : std::string(name) == "OBJ_ID"    ? TFieldType::ftLargeint
                              : std::string(name) == "IS_DEL"    ? TFieldType::ftSmallint
                                                                 : TFieldType::ftInteger;
  TStringStream bytes(Entry("VALI.BCR"));
  TPackageInput in(bytes, "VALI.BCR");
  ReadBatchHeader(state, in);
  TZQuery sink;
  // This query is not opened; it serves as the set of named parameters that ReadBatchRow fills.
  sink.SetSQL("select :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL from rdb$database");
  std::vector<int64_t> objects;
  while (!in.AtEnd()) {
    ReadBatchRow(state, in, sink);
    objects.push_back(sink.ParamByName("OBJ_ID").AsInt64());
  }
  EXPECT_EQ(objects, (std::vector<int64_t>{100, 101}));
}

TEST_F(ExportJobTest, VerificationReportsItsFindingsAsAJsonArray) {
  const auto& verify = ContentProviderClass<TVerifyDataProvider>();
  EXPECT_EQ(Finish(ProcessId(Request(verify))), "[]");
  Exec(
      "insert into PKG_FINDINGS values ('VERIFY_ALL', 1, 3, 'Ученики', 'Нет \"даты\"', "
      "'Дата\\рождения')");
  Exec("insert into PKG_FINDINGS values ('VERIFY_ALL', 2, 2, 'Классы', 'Нет класса', '')");
  EXPECT_EQ(Finish(ProcessId(Request(verify))),
            "[{\"lv\":3,\"t\":\"Ученики\",\"x\":\"Нет \\u0022даты\\u0022\",\"p\":\"Дата\\u005c"
            "рождения\"},{\"lv\":2,\"t\":\"Классы\",\"x\":\"Нет класса\",\"p\":\"\"}]");
  Exec("update OU_LICENCE_TYPE set STATUS = 'D'");
  // Status D switches to DOU_VERIFY_ALL, under whose name no finding is stored; the two rows of
  // VERIFY_ALL are still there.
  EXPECT_EQ(Finish(ProcessId(Request(verify))), "[]");
  const std::vector<CallLogRow> calls = {
      {"VERIFY_ALL", "1;<null>"}, {"VERIFY_ALL", "1;<null>"}, {"DOU_VERIFY_ALL", "1;<null>"}};
  EXPECT_EQ(Calls(), calls);
}

}  // namespace
}  // namespace morvanta
