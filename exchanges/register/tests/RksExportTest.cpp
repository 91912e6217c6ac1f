// The pupil-register export on a school database with its file database:
// every package file read back by a standard JSON parser.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exchanges/register/RksHandlerUnit.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/ServerUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "server/DataTasks.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FakeClock.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

// An institution name that holds the header's end mark and a quote.
constexpr const char* kSchoolName = "Школа \"№1\" {лицей}";

// A stream of n bytes of a repeating pattern, made as it is read.
class PatternStream : public TStream {
 public:
  explicit PatternStream(int64_t size) : size_(size) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min(count, size_ - pos_);
    auto* out = static_cast<unsigned char*>(buffer);
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((pos_ + i) * 7 % 251);
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == TSeekOrigin::soBeginning) pos_ = offset;
    if (origin == TSeekOrigin::soCurrent) pos_ += offset;
    if (origin == TSeekOrigin::soEnd) pos_ = size_ + offset;
    return pos_;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

std::string Pattern(int64_t n) {
  PatternStream s(n);
  return s.ReadRest();
}

class RksExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    TEST_ResetTasks();
    db_.Configure(connection_);
    connection_.Connect();
    blobs_ = testkit::FirebirdFixture::Connect(db_.SiblingPath("BLOB.FDB"));
    task_ = std::make_unique<TRksUpdateTask>(&connection_, false);
    task_->StartTime = 46357.5;
  }
  void TearDown() override { TEST_ResetTasks(); }

  void Exec(const std::string& sql) { SchoolExec(connection_, sql); }
  void Rows(const std::string& proc, const std::vector<std::pair<std::string, std::string>>& rows) {
    int seq = 0;
    for (const auto& [path, value] : rows) {
      TZQuery q;
      q.SetConnection(&connection_);
      q.SetSQL("insert into FX_ROWS values (:P, :S, :PATH, :VAL)");
      q.ParamByName("P").SetAsString(proc);
      q.ParamByName("S").SetAsInteger(++seq);
      if (path.empty())
        q.ParamByName("PATH").Clear();
      else
        q.ParamByName("PATH").SetAsString(path);
      q.ParamByName("VAL").SetAsString(value);
      q.ExecSQL();
    }
  }
  void AddBlob(int64_t id, int64_t size) {
    PatternStream data(size);
    TZQuery q;
    q.SetConnection(blobs_.get());
    q.SetSQL("insert into BLOBS values (:ID, :VAL)");
    q.ParamByName("ID").SetAsInt64(id);
    q.ParamByName("VAL").SetBlobStream(data, TFieldType::ftBlob);
    q.ExecSQL();
  }
  std::string Export(TDateTime dt = 0) {
    testkit::ScopedClock scoped(clock_);
    try {
      task_->Export(dt, 1);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::string Journal() const { return dir_.Read("logs/0000.log"); }
  static std::string Bytes(const std::string& path) { return ReadFileBytes(path); }
  static rapidjson::Document Parse(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    EXPECT_FALSE(doc.HasParseError()) << text.substr(0, 300);
    return doc;
  }
  // The institution block of one data file: ou and a person with its scans.
  static std::vector<std::pair<std::string, std::string>> Block(const std::string& person,
                                                                const std::string& fileId) {
    return {{"ou:id", "1"},
            {"ou:name", kSchoolName},
            {"persons:person:id", person},
            {"persons:person:documents:document:file_id", fileId},
            {"profile_id", "777"}};
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}})};
  TZConnection connection_;
  std::unique_ptr<TZConnection> blobs_;
  std::unique_ptr<TRksUpdateTask> task_;
  testkit::FakeClock clock_{46357.5};  // 2026-12-01 12:00
};

TEST_F(RksExportTest, DivisionsGiveCompleteFilesAndTheHeaderSurvivesItsName) {
  std::vector<std::pair<std::string, std::string>> rows = Block("10", "901");
  for (const char* person : {"11", "12"}) {
    rows.push_back({"", "DIVIDE"});
    for (auto& r : Block(person, person == std::string("11") ? "901" : "902")) rows.push_back(r);
  }
  Rows("RKS_SERIALIZE_ALL", rows);
  Rows("RKS_SERIALIZE_GRADES", {{"grades:grade:id", "5"}});
  Rows("RKS_SERIALIZE_OODATA", {{"oo:doc:file_data", "901"}, {"oo:doc2:file_data", "999"}});
  AddBlob(901, 10);
  AddBlob(902, 0);
  ASSERT_EQ(Export(46000), "");
  const std::vector<std::string>& files = task_->PackageFiles;
  ASSERT_EQ(files.size(), 4u) << "three data files, one attachment package";
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(fs::path(files[i]).filename().string(),
              "rks-01122026120000000-" + std::to_string(i + 1) + ".json");
  std::vector<rapidjson::Document> docs;
  for (const std::string& f : files) {
    docs.push_back(Parse(Bytes(f)));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_STREQ(docs[0]["persons"]["person"]["id"].GetString(), "10");
  EXPECT_STREQ(docs[2]["persons"]["person"]["id"].GetString(), "12");
  EXPECT_TRUE(docs[2]["tasks"].IsArray());
  EXPECT_STREQ(docs[2]["grades"]["grade"]["id"].GetString(), "5");
  EXPECT_STREQ(docs[2]["oo"]["doc"]["file_data"].GetString(), "901");
  EXPECT_STREQ(docs[2]["oo"]["doc2"]["file_data"].GetString(), "lost");
  // The name's "}" and quotes do not end the header.
  EXPECT_EQ(task_->Header, "\"ou\":{\"id\":\"1\",\"name\":\"Школа \\u0022№1\\u0022 {лицей}\"}");

  // The attachments: 901 once, the empty 902 as "".
  const rapidjson::Document& package = docs[3];
  EXPECT_STREQ(package["ou"]["name"].GetString(), kSchoolName);
  ASSERT_EQ(package["files"].Size(), 2u);
  EXPECT_STREQ(package["files"][0]["file_id"].GetString(), "901");
  EXPECT_EQ(package["files"][0]["data"].GetString(), EncodeBase64(Pattern(10)));
  EXPECT_STREQ(package["files"][1]["data"].GetString(), "");
  EXPECT_NE(Journal().find("Файл РК пакет [2], успешно сформирован\r\n"), std::string::npos);
  EXPECT_NE(Journal().find("Добавляем файлы вложений (2 записей)"), std::string::npos) << Journal();
  EXPECT_EQ(CallLog(connection_, "RKS_SERIALIZE_ALL").at(0).args, "2025-12-09 00:00:00.0000");
}

// A first member that nests two levels, or holds an array, is the header
// whole: the attachment package around it is JSON, like every other file.
TEST_F(RksExportTest, AHeaderThatNestsStaysWholeInTheAttachmentPackage) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;
    std::string header;
  };
  const std::vector<Case> cases = {
      {{{"ou:org:id", "1"}, {"ou:org:name", "{x}"}, {"ou:id", "7"}, {"a:file_id", "901"}},
       "\"ou\":{\"org\":{\"id\":\"1\",\"name\":\"{x}\"},\"id\":\"7\"}"},
      {{{"ou:id", "7"}, {"a:file_id", "901"}}, "\"ou\":{\"id\":\"7\"}"},
  };
  AddBlob(901, 3);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Exec("delete from FX_ROWS");
    Rows("RKS_SERIALIZE_ALL", cases[i].rows);
    task_ = std::make_unique<TRksUpdateTask>(&connection_, false);
    task_->StartTime = 46357.5 + static_cast<double>(i) / 24;
    ASSERT_EQ(Export(), "");
    EXPECT_EQ(task_->Header, cases[i].header);
    ASSERT_EQ(task_->PackageFiles.size(), 2u);
    const rapidjson::Document data = Parse(Bytes(task_->PackageFiles[0]));
    const rapidjson::Document package = Parse(Bytes(task_->PackageFiles[1]));
    ASSERT_TRUE(package.IsObject() && package.HasMember("ou") && package.HasMember("files"));
    EXPECT_TRUE(package["ou"] == data["ou"]) << Bytes(task_->PackageFiles[1]);
    EXPECT_EQ(package.MemberCount(), 2u);
  }
}

TEST_F(RksExportTest, TheTaskListGoesWithoutItsSecrets) {
  const std::vector<std::string> secrets = {"Pa55-word",   "Pr0xy-pass",  "D4ta-pass",
                                            "K3y-value",   "T0ken-value", "us3r:pa55",
                                            "Qu3ry-token", "Qu3ry-pass",  "Pr0xy-us3r"};
  {
    TLockGuard guard(TaskListLock());
    TMorvantaTask& t = TaskList().Add();
    t.ID = 7;
    t.Name = "Синхронизация Ostrevan";
    t.TaskRef = "velistra.rks:update";
    t.Params.SetText(
        "uri=https://us3r:pa55@rks.example/\nlogin=school\npassword=Pa55-word\n"
        "proxy_password=Pr0xy-pass\ndata_password=D4ta-pass\nkey=K3y-value\n"
        "access_token=T0ken-value\n"
        "callback=http://relay.example/hook?ou=1&token=Qu3ry-token&Password=Qu3ry-pass\n"
        "proxy_server=http://Pr0xy-us3r@proxy.example:3128");
    TMorvantaTask& news = TaskList().Add();
    news.ID = -10000;
    news.TaskRef = "app.news:get";
  }
  Rows("RKS_SERIALIZE_ALL", {{"ou:id", "1"}});
  ASSERT_EQ(Export(), "");
  for (const std::string& f : task_->PackageFiles) {
    const std::string bytes = Bytes(f);
    for (const std::string& secret : secrets)
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << f;
  }
  rapidjson::Document doc = Parse(Bytes(task_->PackageFiles[0]));
  const auto& tasks = doc["tasks"];
  ASSERT_EQ(tasks.Size(), 2u);
  EXPECT_STREQ(tasks[0]["params"].GetString(),
               "uri=https://**********@rks.example/\nlogin=school\npassword=**********\n"
               "proxy_password=**********\ndata_password=**********\nkey=**********\n"
               "access_token=**********\n"
               "callback=http://relay.example/hook?ou=1&token=**********&Password=**********\n"
               "proxy_server=http://**********@proxy.example:3128");
  EXPECT_STREQ(tasks[0]["type"].GetString(), "velistra.rks:update");
  EXPECT_STREQ(tasks[1]["id"].GetString(), "-10000");
  EXPECT_STREQ(tasks[0]["la"].GetString(), "1899-12-30 00:00:00");
  EXPECT_EQ(task_->Header, "\"ou\":{\"id\":\"1\"}");
}

TEST_F(RksExportTest, RatingsOfTheLastMonth) {
  for (const char* sql :
       {"insert into STAT_QUERIES values (1, null)",
        "insert into STAT_QUERIES values (2, current_timestamp)",
        "insert into STAT_FIELDS values (5, 1, null)",
        "insert into STAT_FIELDS values (6, 2, null)",
        "insert into CJ2_STUDENT_RATING values (1, 5, 3, '2026-11-20', 4.5, null)",
        "insert into CJ2_STUDENT_RATING values (1, null, 7, '2026-11-21', null, null)",
        "insert into CJ2_STUDENT_RATING values (1, null, 1007, '2026-11-21', 1, null)",
        "insert into CJ2_STUDENT_RATING values (1, 6, 3, '2026-11-21', 1, null)",
        "insert into CJ2_STUDENT_RATING values (1, 5, 3, '2026-10-01', 1, null)",
        "insert into CJ2_STUDENT_RATING values (2, 5, 3, '2026-11-21', 1, null)"})
    Exec(sql);
  ASSERT_EQ(Export(), "");
  rapidjson::Document doc = Parse(Bytes(task_->PackageFiles[0]));
  const auto& cv = doc["cv"];
  ASSERT_EQ(cv.Size(), 2u) << Bytes(task_->PackageFiles[0]);
  EXPECT_STREQ(cv[0]["field_id"].GetString(), "5");
  EXPECT_STREQ(cv[0]["detail_id"].GetString(), "3");
  EXPECT_STREQ(cv[0]["date"].GetString(), "2026-11-20");
  EXPECT_STREQ(cv[0]["value"].GetString(), "4.500");
  EXPECT_STREQ(cv[1]["field_id"].GetString(), "S7");
  EXPECT_STREQ(cv[1]["ref_id"].GetString(), "1");
  EXPECT_STREQ(cv[1]["detail_id"].GetString(), "");
  EXPECT_STREQ(cv[1]["value"].GetString(), "");

  // No institution rows: no header, and no comma before the files.
  EXPECT_EQ(task_->Header, "");
  AddBlob(901, 5);
  task_->AttachmentIds = {"901"};
  EXPECT_FALSE(task_->WriteAttachmentPackage());
  EXPECT_EQ(Bytes(task_->PackageFiles.back()),
            "{\"files\":[{\"file_id\":\"901\",\"data\":\"" + EncodeBase64(Pattern(5)) + "\"}]}");
}

TEST_F(RksExportTest, FurtherEducationStartsItsOwnFileWhichGoesWhenEmpty) {
  Exec("update OU_LICENCE_TYPE set STATUS = 'P'");
  Rows("RKS_SERIALIZE_ALL", {{"ou:id", "1"}});
  Rows("RKS_SERIALIZE_DPO", {{"dpo:course:id", "3"}});
  ASSERT_EQ(Export(), "");
  ASSERT_EQ(task_->PackageFiles.size(), 2u);
  rapidjson::Document dpo = Parse(Bytes(task_->PackageFiles[1]));
  EXPECT_STREQ(dpo["dpo"]["course"]["id"].GetString(), "3");

  Exec("delete from FX_ROWS where PROC_NAME = 'RKS_SERIALIZE_DPO'");
  task_ = std::make_unique<TRksUpdateTask>(&connection_, false);
  task_->StartTime = 46357.6;
  ASSERT_EQ(Export(), "");
  ASSERT_EQ(task_->PackageFiles.size(), 1u);
  EXPECT_NE(Journal().find("Файл РК пакет [2], остался пустым - удаляем последний пакет"),
            std::string::npos);
  EXPECT_FALSE(
      fs::exists(dir_.File("htdata-out/velistra.rks/update/rks-01122026142400000-2.json")));
}

// 10, 8 and 20 million bytes: the first two share a package, the third
// needs another; a BLOB above the limit gets one of its own.
TEST_F(RksExportTest, AttachmentPackagesStayNearTheirLimit) {
  Rows("RKS_SERIALIZE_ALL", {{"a:file_id", "1"},
                             {"b:file_id", "2"},
                             {"c:file_id", "3"},
                             {"d:file_id", "4"},
                             {"e:file_id", "404"},
                             {"f:file_id", "2"}});
  AddBlob(1, 10000000);
  AddBlob(2, 8000000);
  AddBlob(3, 20000000);
  AddBlob(4, 33000000);
  ASSERT_EQ(Export(), "");
  ASSERT_EQ(task_->PackageFiles.size(), 4u);
  std::vector<std::vector<std::string>> packages;
  for (size_t i = 1; i < task_->PackageFiles.size(); ++i) {
    rapidjson::Document doc = Parse(Bytes(task_->PackageFiles[i]));
    std::vector<std::string> ids;
    for (const auto& f : doc["files"].GetArray()) ids.push_back(f["file_id"].GetString());
    packages.push_back(ids);
    EXPECT_EQ(doc["files"][0]["data"].GetStringLength() % 4, 0u);
  }
  EXPECT_EQ(packages, (std::vector<std::vector<std::string>>{{"1", "2"}, {"3"}, {"4"}}));
  EXPECT_NE(Journal().find("Файл id 404 утрачен в базе BLOB"), std::string::npos);
  EXPECT_NE(Journal().find("Файл id 3 в следующий пакет"), std::string::npos);
  const std::string second = Bytes(task_->PackageFiles[2]);
  EXPECT_EQ(second.substr(0, second.find("\"data\":\"") + 8 + 12),
            "{\"a\":{\"file_id\":\"1\"},\"files\":[{\"file_id\":\"3\",\"data\":\"" +
                EncodeBase64(Pattern(9)));
}

TEST_F(RksExportTest, BadNamesOtherWritersAndStopsEndTheExport) {
  Rows("RKS_SERIALIZE_ALL", {{"ou:id", "1"}, {"", "DIVIDE"}, {"ou:id", "2"}});
  task_->StopPending = true;
  try {
    testkit::ScopedClock scoped(clock_);
    task_->Export(0, 1);
    ADD_FAILURE() << "a stop during a division ends the export";
  } catch (const EAbort&) {
  }
  task_.reset();  // the writer goes: every file written so far is complete
  for (const auto& entry : fs::directory_iterator(dir_.File("htdata-out/velistra.rks/update")))
    Parse(Bytes(entry.path().string()));

  task_ = std::make_unique<TRksUpdateTask>(&connection_, false);
  TStringStream other;
  TJSONWriter writer(&other);
  EXPECT_EQ(
      [&] {
        try {
          task_->StartNextPackageFile(writer);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::string();
      }(),
      "Функция разбивки на пакеты файлов поддерживается только для TJSONWriter");

  testkit::FirebirdFixture main(SchoolOptions("MAIN.FDB"));
  TZConnection c;
  main.Configure(c);
  c.Connect();
  task_ = std::make_unique<TRksUpdateTask>(&c, false);
  EXPECT_EQ(Export(), "Имя базы данных не является BASE.FDB, формирование выгрузки невозможно");
}

}  // namespace
}  // namespace morvanta
