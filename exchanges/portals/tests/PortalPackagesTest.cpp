// The city portal's packages against a school database and a fake portal on
// 127.0.0.1: forming (order, division, hashes, lesson files), the files and
// their modes, what the portal receives and how its replies are judged, the
// social-network codes and the move to htdata-sent. Waits run on a fake clock.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/common/ServiceNamespace.h"
#include "exchanges/portals/TavrinolPortalDnevnik2018HandlerUnit.h"
#include "exchanges/portals/tests/FakePortal.h"
#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "foundation/ZipKit.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/DataTasks.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/HttpPeer.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using portaltest::Between;
using portaltest::Envelope;
using portaltest::ErrorOf;
using portaltest::FakePortal;
using portaltest::Queued;
using portaltest::ZipEntry;
using testkit::HttpReply;
using testkit::HttpRequest;

// The same id goes into the task list in SetUp and into the task's Context in MakeTask, so the
// task under test refers to an entry that really stands in the list.
constexpr int64_t kTaskId = 52;
// Short: an envelope without rows stays below the 350 bytes of an empty package.
constexpr const char* kPassword = "p&<ш>";
// The run's database time and its form in file names.
const TDateTime kRunTime = EncodeDateTime(2024, 3, 5, 10, 20, 30, 456);
// The parts are day, month, year, hour, minute, second and milliseconds without separators: 05 03
// 2024 10 20 30 456. The leading ~ divides them from the package name, and PackageText cuts the
// name at that sign.
constexpr const char* kStamp = "~05032024102030456";

// Only the permission bits are kept, so a file and a folder compare alike. A path that cannot be
// read gives -1, which equals no mode, so a missing file fails a mode check instead of passing it.
int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Googletest builds a new fixture for each test, so the folder, databases, portal and task start
// afresh. A test puts rows into the fixture tables, runs the task's steps through Form, and then
// compares the queue of names, the files on disk, the journal and the log of procedure calls.
class PackagesTest : public ::testing::Test {
 protected:
  PackagesTest()
      : db_(SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}})),
        clock_(46000.5),
        scoped_(clock_) {}

  // The order matters: the task list is emptied before the entry is added, and the connection is
  // opened before MakeTask, which hands its raw pointer to the task. The inner block ends the lock
  // on the list before anything else runs.
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    LogMessage("--");
    TEST_ResetTasks();
    {
      TLockGuard guard(TaskListLock());
      TaskList().Add().ID = kTaskId;
    }
    connection_ = db_.Connect();
    MakeTask<TDnevnik2018Task>();
  }
  // The task list is shared by the whole process, so the entry with kTaskId is cleared here and
  // does not reach the next test.
  void TearDown() override { TEST_ResetTasks(); }

  // Builds the task of the wanted variant and may be called again within a test to replace the one
  // from SetUp. PeriodStart stays unset, which means a full export; a test that wants an
  // incremental one sets it after this call, as a new task loses earlier settings.
  template <class T>
  void MakeTask() {
    task_ = std::make_unique<T>(connection_.get(), false);
    task_->Context.TaskID = kTaskId;
    params_.SetText("uri=" + portal_.Uri() + "\nlogin=school1\npassword=" + kPassword + "\n");
    // The task keeps a pointer to params_, so a later change to the list, such as another uri,
    // reaches the task without building it again.
    task_->Params = &params_;
    task_->Login = "school1";
    task_->Password = kPassword;
    task_->IdentityId = "11";
    task_->OrganizationId = "22";
    task_->AppVersion = "3.12.1.457";
    task_->RunTime = kRunTime;
    // Outgoing asks task_ for its ModuleId, so this works only once task_ holds the new object,
    // and the folder follows the variant.
    task_->OutgoingFolder = Outgoing();
  }
  std::string Outgoing() const {
    return dir_.Path() + "/htdata-out/" + task_->ModuleId() + "/portal/";
  }

  // FX_ROWS of a procedure; a null path is written as NULL.
  void Rows(const std::string& proc, const std::vector<std::pair<const char*, std::string>>& rows) {
    // SEQ starts at 1 in every call, so all rows of one procedure belong in a single call; a
    // second call for the same procedure would number its rows from 1 again and blur their order.
    TZQuery q;
    q.SetConnection(connection_.get());
    q.SetSQL("insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values (:P, :S, :PATH, :V)");
    int seq = 0;
    for (auto& [path, value] : rows) {
      q.ParamByName("P").SetAsString(proc);
      q.ParamByName("S").SetAsInteger(++seq);
      if (path) {
        q.ParamByName("PATH").SetAsString(path);
      } else {
        // The text is set and then cleared, so the parameter ends as NULL and not as an empty
        // path. The difference counts, because a row without a path carries a command such as
        // DIVIDE and no element.
        q.ParamByName("PATH").SetAsString("");
        q.ParamByName("PATH").Clear();
      }
      q.ParamByName("V").SetAsString(value);
      q.ExecSQL();
    }
  }
  // Rows of n persons, each about 60 bytes of package.
  static std::vector<std::pair<const char*, std::string>> Persons(int from, int n) {
    std::vector<std::pair<const char*, std::string>> rows;
    for (int i = from; i < from + n; ++i) {
      // A colon parts the steps of a path, so the colon inside an element name is written as
      // &colon;. This path therefore leads to wsdl:PersonInput, then identity, then external_id,
      // and each external_id row is followed by the last_name of the same person.
      rows.push_back({"wsdl&colon;PersonInput:identity:external_id", "p" + std::to_string(i)});
      rows.push_back({"wsdl&colon;PersonInput:last_name", "Иванов-" + std::to_string(i)});
    }
    return rows;
  }

  // Forms as the run does: in one transaction.
  void Form(const std::function<void()>& steps) {
    // The exception is passed on after the rollback, so ErrorOf and EXPECT_THROW see the one the
    // step raised. The rollback concerns the database alone: package files already written stay on
    // disk.
    connection_->StartTransaction();
    try {
      steps();
    } catch (...) {
      connection_->Rollback();
      throw;
    }
    connection_->Commit();
  }
  // The calls of the portal's procedures, in order.
  std::vector<CallLogRow> PortalCalls() const {
    std::vector<CallLogRow> calls;
    // The call log also holds other procedures, such as DC_SOCIAL_SAVE, so the prefix picks out
    // the calls made while forming tables.
    for (auto& row : CallLog(*connection_))
      if (row.proc.starts_with("DC_PORTAL_")) calls.push_back(row);
    return calls;
  }
  std::vector<std::string> Names() const { return task_->Packages.Items(); }
  std::string Journal() const { return dir_.Read("logs/0000.log"); }
  // Matches a whole journal message, from the bracket that closes the line's prefix to the line
  // end, so a message with more text at either end does not count. Lines with a changing part are
  // searched in Journal directly.
  bool Logged(const std::string& line) const {
    return Journal().find("] " + line + "\r\n") != std::string::npos;
  }
  std::string FileBytes(const std::string& name) const {
    TMemoryStream m;
    m.LoadFromFile(Outgoing() + name);
    return std::string(m.View());
  }
  // The package document of a written file.
  std::string PackageText(const std::string& name) const {
    // The social-network request is plain XML and is returned as it lies. In a zip the entry is
    // named after the file without its stamp: PERSONS+0~05032024102030456.zip must hold
    // PERSONS+0.xml. A wrong entry name is reported, but the text is still returned for the checks
    // that follow.
    if (name.ends_with(".xml")) return FileBytes(name);
    auto [entry, text] = ZipEntry(FileBytes(name));
    EXPECT_EQ(entry, name.substr(0, name.find('~')) + ".xml");
    return text;
  }

  // Members are destroyed from the last to the first, and the order here relies on it: task_ goes
  // before params_ and connection_, whose addresses it was given, and scoped_ goes before clock_.
  // Keep new members that the task uses above task_.
  testkit::TempDir dir_;
  testkit::FirebirdFixture db_;
  testkit::FakeClock clock_;
  testkit::ScopedClock scoped_;
  FakePortal portal_;
  std::unique_ptr<TZConnection> connection_;
  TStringList params_;
  std::unique_ptr<TDnevnik2018Task> task_;
};

// The short name serves in the procedure's name, while the package file keeps the long one. With
// the prefix DC_PORTAL_, EDUCATION_GROUPS_DELETE would have 33 characters, over the 31 that
// Firebird long allowed, and its short form has 29. The last two cases show that short names and
// names without _DELETE pass through unchanged.
TEST(PortalPackageNames, LongDeletedNamesAreShortened) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EDUCATION_GROUPS_DELETE", "EDUCATION_GR_DELETE"},
      {"MEETING_MEMBERS_DELETE", "MEETING_MM_DELETE"},
      {"REPRESENTATIVES_DELETE", "REPS__DELETE"},
      {"TEACHER_TO_SUBJECTS_DELETE", "TTS__DELETE"},
      {"SCHEDULES_SUBJECTS_DELETE", "SCHEDULES_SUBJ_DEL"},
      {"SCHEDULES_GROUPS_DELETE", "SCHEDULES_GROUPS_DEL"},
      {"SCHEDULES_TEACHERS_DELETE", "SCHEDULES_TEACH_DEL"},
      {"EDUCATION_GROUPS", "EDUCATION_GROUPS"},
      {"LESSONS_DELETE", "LESSONS_DELETE"},
  };
  for (auto& [name, expected] : cases) EXPECT_EQ(ShortDeleteName(name), expected);
}

// The hash of a text as an independent library computes it: libgcrypt reads
// the message with its first byte least significant, so the text goes in
// reversed and the digest comes out reversed back.
std::string GcryptGostHex(std::string text) {
  std::reverse(text.begin(), text.end());
  // The digest has 512 bits, so 64 bytes here and 128 hex digits in the result. The text is taken
  // by value because it is reversed in place; an empty text stays empty and gives the hash of the
  // empty message.
  unsigned char digest[64];
  gcry_md_hash_buffer(GCRY_MD_STRIBOG512, digest, text.data(), text.size());
  std::string bytes(reinterpret_cast<char*>(digest), 64);
  std::reverse(bytes.begin(), bytes.end());
  return HexOf(bytes);
}

TEST_F(PackagesTest, TablesAreFormedInOrderDividedNumberedAndDroppedWhenEmpty) {
  // PERSONS: two full packages, then a division with nothing after it.
  auto persons = Persons(1, 5);
  // A DIVIDE row closes the current package and opens the next, so p1 to p5 land in PERSONS+0 and
  // p6 to p10 in PERSONS+1. The DIVIDE at the very end opens package 2, which gets no rows, is too
  // small and must leave neither a file nor a name.
  persons.push_back({nullptr, "DIVIDE"});
  auto more = Persons(6, 5);
  persons.insert(persons.end(), more.begin(), more.end());
  persons.push_back({nullptr, "DIVIDE"});
  Rows("DC_PORTAL_PERSONS", persons);
  // A value under a hash path and one beside it.
  Rows("DC_PORTAL_REPS__DELETE", {{"wsdl&colon;RepInput:identity:external_id", "r1"},
                                  {"wsdl&colon;RepInput:snils_hash_gost2012", "123-456-789 00"},
                                  {"wsdl&colon;RepInput:snils", "123-456-789 00"},
                                  {"wsdl&colon;RepInput:pin_hash_gost2012", ""}});
  // Only an envelope: dropped.
  Rows("DC_PORTAL_JOB", {{nullptr, "DIVIDE"}});
  // Three persons are already enough to lift a package over the size at which empty ones are
  // dropped.
  Rows("DC_PORTAL_LESSONS_DELETE", Persons(20, 3));

  Form([&] {
    // This request is formed first and so heads the queue; it is also the one file here that stays
    // plain XML instead of a zip.
    task_->FormSocialNetworkRequest();
    task_->FormTablePackages();
  });
  const std::vector<std::string> expected = {
      std::string("SOCIAL_NETWORK+0") + kStamp + ".xml",
      std::string("PERSONS+0") + kStamp + ".zip",
      std::string("PERSONS+1") + kStamp + ".zip",
      std::string("REPRESENTATIVES_DELETE+0") + kStamp + ".zip",
      std::string("LESSONS_DELETE+0") + kStamp + ".zip",
  };
  EXPECT_EQ(Names(), expected);
  std::vector<std::string> onDisk;
  // The folder is compared as a whole with the expected names, so a dropped package that left its
  // file behind would show up.
  for (auto& entry : std::filesystem::directory_iterator(Outgoing())) {
    onDisk.push_back(entry.path().filename().string());
    EXPECT_EQ(ModeOf(entry.path().string()), 0600) << entry.path();
  }
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  // The order of sending is checked on Names above.
  std::sort(onDisk.begin(), onDisk.end());
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(onDisk, sorted);
  EXPECT_EQ(ModeOf(Outgoing()), 0700);

  // Every package is a whole envelope with the header, its rows in the body.
  std::string first = PackageText(expected[1]);
  EXPECT_TRUE(first.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<soapenv:Envelope"))
      << first;
  TXmlDocument doc;
  doc.LoadFromString(first);
  EXPECT_EQ(doc.Root()->GetAttribute("xmlns:wsdl"), kServiceNamespace);
  // The password holds &, < and >, so reading it back unchanged after parsing shows that it was
  // escaped when the header was written.
  EXPECT_EQ(doc.Root()->FindNodeRecursive("wsdl:password")->Value(), kPassword);
  // The signs around the id keep p1 from being found inside p10 or in other text.
  EXPECT_NE(first.find(">p1<"), std::string::npos);
  EXPECT_NE(first.find(">p5<"), std::string::npos);
  std::string second = PackageText(expected[2]);
  EXPECT_TRUE(
      second.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<soapenv:Envelope"));
  EXPECT_NE(second.find("p6"), std::string::npos);
  EXPECT_EQ(second.find("p5<"), std::string::npos);

  // The hash replaces the value; the plain path keeps it; empty text is hashed too.
  TXmlDocument reps;
  reps.LoadFromString(PackageText(expected[3]));
  const TXmlNode* input = reps.Root()->FindNodeRecursive("wsdl:RepInput");
  ASSERT_NE(input, nullptr) << PackageText(expected[3]);
  EXPECT_EQ(input->FindNode("snils_hash_gost2012")->Value(), GcryptGostHex("123-456-789 00"));
  EXPECT_EQ(input->FindNode("snils")->Value(), "123-456-789 00");
  EXPECT_EQ(input->FindNode("pin_hash_gost2012")->Value(), GcryptGostHex(""));
  EXPECT_EQ(input->FindNode("pin_hash_gost2012")->Value().size(), 128u);

  // All 43 procedures, in order, with the period and the portal's ids.
  auto calls = PortalCalls();
  // A procedure is called whether or not it has rows, so the count covers the whole list of
  // tables, and adding or removing a table moves the indexes below. Call 3 carries the shortened
  // name although its file is REPRESENTATIVES_DELETE.
  ASSERT_EQ(calls.size(), 43u);
  EXPECT_EQ(calls[0].proc, "DC_PORTAL_PERSONS");
  EXPECT_EQ(calls[3].proc, "DC_PORTAL_REPS__DELETE");
  EXPECT_EQ(calls[24].proc, "DC_PORTAL_LESSONS_DELETE");
  EXPECT_EQ(calls[42].proc, "DC_PORTAL_PORTFOLIO_DELETE");
  // The arguments are the period's start, NULL in a full export, then its end, which is the run
  // time, then IdentityId, OrganizationId and a flag that is 0 for this variant and 1 for the COPP
  // one.
  EXPECT_EQ(calls[0].args, "<null>;2024-03-05 10:20:30.4560;11;22;0");

  // The star in the brackets marks the last package of a table. SOCIAL_NETWORK has just one and is
  // [0*], JOB ends with [1*] after one division, and PERSONS with [2*] after two.
  EXPECT_TRUE(Logged("Файл SOCIAL_NETWORK пакет [0*], переносим в очередь отправки, размер " +
                     std::to_string(FileBytes(expected[0]).size())));
  // The size is read out of the journal itself, so the check fixes the wording around it and not a
  // number that shifts with every change to the envelope.
  EXPECT_TRUE(Logged("Файл JOB пакет [0], размер " +
                     Between(Journal(), "Файл JOB пакет [0], размер ", " ") +
                     " слишком маленький, удаляем"));
  EXPECT_TRUE(Logged("Файл JOB пакет [1*], размер " +
                     Between(Journal(), "Файл JOB пакет [1*], размер ", " ") +
                     " слишком маленький, удаляем"));
  EXPECT_NE(Journal().find("] Файл JOB - пустой или ошибка при формировании, "), std::string::npos);
  EXPECT_NE(Journal().find("] Файл PERSONS пакет [0], переносим в очередь отправки, размер "),
            std::string::npos);
  EXPECT_NE(Journal().find("] Файл PERSONS пакет [2*], размер "), std::string::npos);
  // A procedure that returns no rows is reported in other words than JOB above, which did return a
  // row but nothing to put into the package.
  EXPECT_NE(Journal().find("] Файл EDUCATION не содержит данных и будет пропущен, время "
                           "обработки 0.0сек"),
            std::string::npos);
  // The space after the name keeps this from matching DC_PORTAL_LESSONS_DELETE, which does run
  // here; the next check uses the line end for the same purpose.
  EXPECT_EQ(Journal().find("DC_PORTAL_LESSONS "), std::string::npos);
  EXPECT_EQ(Journal().find("для файла LESSONS\r\n"), std::string::npos) << "no changed LESSONS";
}

TEST_F(PackagesTest, TheCoppVariantPassesItsFifthArgumentAndAnIncrementalPeriod) {
  MakeTask<TDnevnikCoppTask>();
  // Set after MakeTask, which has just replaced the task. The period's start then appears as the
  // first argument where a full export has NULL.
  task_->PeriodStart = EncodeDateTime(2024, 3, 4, 7, 0, 0, 0);
  Form([&] { task_->FormTablePackages(); });
  auto calls = CallLog(*connection_, "DC_PORTAL_PORTFOLIO");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, "2024-03-04 07:00:00.0000;2024-03-05 10:20:30.4560;11;22;1");
}

// The row in FX_FAIL makes DC_PORTAL_JOB raise its text. The error names the table, goes into the
// journal and leaves Form after the rollback. PERSONS comes before JOB, so its package is already
// on disk by then.
TEST_F(PackagesTest, AFailingProcedureEndsTheFormingWithItsText) {
  Rows("DC_PORTAL_PERSONS", Persons(1, 5));
  SchoolExec(*connection_,
             "insert into FX_FAIL (PROC_NAME, MSG) values ('DC_PORTAL_JOB', 'Нет ставок')");
  std::string error = ErrorOf([&] { Form([&] { task_->FormTablePackages(); }); });
  EXPECT_EQ(error, "Ошибка при формировании JOB, Нет ставок");
  EXPECT_TRUE(Logged("Ошибка при формировании JOB, Нет ставок"));
  // What was written stays for the next run to clear.
  EXPECT_TRUE(dir_.Exists("htdata-out/velistra.dnevnik2018/portal/PERSONS+0" + std::string(kStamp) +
                          ".zip"));
}

TEST_F(PackagesTest, AStopEndsTheFormingQuietly) {
  Rows("DC_PORTAL_PERSONS", Persons(1, 5));
  task_->StopPending = true;
  // EAbort is the silent exception of the Delphi library: it ends the work without reporting an
  // error. StopPending is set before the forming begins, and Form rolls back and passes the
  // exception on.
  EXPECT_THROW(Form([&] { task_->FormTablePackages(); }), EAbort);
  EXPECT_TRUE(PortalCalls().empty());
}

// Lesson files live in two databases: the list of files comes from the school database and their
// bytes from BLOBS in the sibling BLOB.FDB, which has its own connection. Listed and Blob fill the
// two sides separately, so a test can list a file without bytes or store bytes that nothing lists.
class LessonFilesTest : public PackagesTest {
 protected:
  void SetUp() override {
    PackagesTest::SetUp();
    blobs_ = testkit::FirebirdFixture::Connect(db_.SiblingPath("BLOB.FDB"));
  }
  // An empty string is stored as an empty blob, while no value at all is stored as NULL; the two
  // are different cases.
  void Blob(int64_t id, std::optional<std::string> bytes) {
    TZQuery q;
    q.SetConnection(blobs_.get());
    q.SetSQL("insert into BLOBS (BLOB_ID, VAL) values (:ID, :VAL)");
    q.ParamByName("ID").SetAsInt64(id);
    if (bytes) {
      q.ParamByName("VAL").SetAsBlob(*bytes);
    } else {
      q.ParamByName("VAL").SetAsBlob("");
      q.ParamByName("VAL").Clear();
    }
    q.ExecSQL();
  }
  // Type 1 comes out as classwork and type 2 as homework in CONTENT_TASKS. A row with deleted set
  // to 1 belongs to the deleted files, which only an incremental export sends.
  void Listed(int64_t lesson, int64_t blob, const std::string& name, int type, int deleted = 0) {
    TZQuery q;
    q.SetConnection(connection_.get());
    q.SetSQL(
        "insert into FX_LESSON_FILES (LESSON_ID, BLOB_ID, FILE_NAME, FILE_TYPE, DELETED) "
        "values (:L, :B, :N, :T, :D)");
    q.ParamByName("L").SetAsInt64(lesson);
    q.ParamByName("B").SetAsInt64(blob);
    q.ParamByName("N").SetAsString(name);
    q.ParamByName("T").SetAsInteger(type);
    q.ParamByName("D").SetAsInteger(deleted);
    q.ExecSQL();
  }
  // The TaskInput items of a TASKS package: file id -> decoded body.
  std::map<std::string, std::string> TaskFiles(const std::string& name) {
    TXmlDocument doc;
    doc.LoadFromString(PackageText(name));
    // Keyed by file id, so the order within the package is lost and a repeated id would overwrite
    // the earlier one. Callers check the number of files as well as the bytes.
    std::map<std::string, std::string> files;
    for (const TXmlNode* input : doc.Root()->FindNode("soapenv:Body")->Children()) {
      EXPECT_EQ(input->Name(), "wsdl:TaskInput");
      const TXmlNode* file = input->FindNode("files")->FindNode("file");
      files[std::string(file->FindNode("identity")->FindNode("external_id")->Value())] =
          DecodeBase64(file->FindNode("file_body")->Value());
    }
    return files;
  }
  std::unique_ptr<TZConnection> blobs_;
};

TEST_F(LessonFilesTest, FilesAreSplitAtTenMebibytesAndSentInBothPackages) {
  // Table packages TASKS (two) and CONTENT_TASKS (one) come first.
  auto tasks = Persons(1, 5);
  tasks.push_back({nullptr, "DIVIDE"});
  auto more = Persons(6, 5);
  tasks.insert(tasks.end(), more.begin(), more.end());
  Rows("DC_PORTAL_TASKS", tasks);
  Rows("DC_PORTAL_CONTENT_TASKS", Persons(1, 5));

  std::string small = "Домашнее задание\n";
  std::string big(11 * 1024 * 1024, '\0');
  // The bytes vary along the file, so a lost, repeated or shifted piece breaks the comparison,
  // which it might not do in a file of equal bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) >> 7);
  Blob(100, small);
  Blob(200, big);
  Blob(300, std::string());  // empty
  Blob(400, "не в списке");
  Listed(7001, 100, "задание.txt", 2);
  Listed(7002, 200, "большой.bin", 1);
  Listed(7003, 300, "пустой.txt", 2);
  Listed(7004, 500, "нет в базе файлов.pdf", 1);  // no BLOBS row

  int pauses = 0;
  // The observer is told of each sleep on the fake clock and counts only those of exactly 250 ms,
  // so other waits do not disturb the count. Forming these three files must pause once.
  clock_.SetSleepObserver([&](int, int64_t ms) { pauses += ms == 250; });
  Form([&] {
    // The tables come first because the file packages carry on their numbering: TASKS has 0 and 1
    // from the table, so the files go into 2 and 3, and CONTENT_TASKS has 0, so the links to the
    // files go into 1.
    task_->FormTablePackages();
    task_->FormLessonFiles();
  });
  const std::string stamp = kStamp;
  const std::vector<std::string> expected = {
      "TASKS+0" + stamp + ".zip", "TASKS+1" + stamp + ".zip", "CONTENT_TASKS+0" + stamp + ".zip",
      "TASKS+2" + stamp + ".zip", "TASKS+3" + stamp + ".zip", "CONTENT_TASKS+1" + stamp + ".zip",
  };
  EXPECT_EQ(Names(), expected);
  EXPECT_EQ(pauses, 1);

  // The limit closes a package after the file that crosses it and never cuts a file. The small
  // text and the 11 MiB file together pass 10 MiB and share package 2, and file300 opens package
  // 3. Blob 500 is listed but has no bytes, so it appears in neither.
  auto first = TaskFiles(expected[3]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first["file100"], small);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 11 MiB strings when it fails.
  EXPECT_TRUE(first["file200"] == big) << "the 11 MiB file arrives whole";
  auto second = TaskFiles(expected[4]);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second["file300"], std::string(1, '\0')) << "an empty file is one zero byte";

  // The body is the stream encoding of the bytes, 76 characters a line.
  std::string text = PackageText(expected[4]);
  // One zero byte is eight zero bits: the first six give A, the other two, filled up with zeros,
  // give A again, and two = signs complete the group of four.
  EXPECT_NE(text.find("<file_body>AA==</file_body>"), std::string::npos);
  TStringStream source(small), encoded;
  StreamToBase64(source, encoded, 76);
  EXPECT_NE(PackageText(expected[3]).find(">" + encoded.DataString() + "</file_body>"),
            std::string::npos);

  TXmlDocument content;
  content.LoadFromString(PackageText(expected[5]));
  std::vector<std::string> links;
  // Each item ties a file to its lesson. Its own id and its task_id are both the file's id,
  // content_id is the lesson, and kind follows from the file type, so blob 100 of lesson 7001 with
  // type 2 reads file100|file100|7001|homework.
  for (const TXmlNode* item : content.Root()->FindNode("soapenv:Body")->Children()) {
    links.push_back(std::string(item->FindNode("identity")->FindNode("external_id")->Value()) +
                    "|" + std::string(item->FindNode("task_id")->FindNode("external_id")->Value()) +
                    "|" +
                    std::string(item->FindNode("content_id")->FindNode("external_id")->Value()) +
                    "|" + std::string(item->FindNode("kind")->FindNode("code")->Value()));
  }
  EXPECT_EQ(links, (std::vector<std::string>{"file100|file100|7001|homework",
                                             "file200|file200|7002|classwork",
                                             "file300|file300|7003|homework"}));
  EXPECT_TRUE(Logged("Добавляем файл домашнего задания 200"));
  // Blob 400 has bytes but no row in the list, so it must never be picked up: the list decides
  // what is sent, not the contents of BLOBS.
  EXPECT_EQ(Journal().find("домашнего задания 400"), std::string::npos);
  EXPECT_NE(Journal().find("] Файл TASKS пакет [2], переносим в очередь отправки, размер "),
            std::string::npos);
  EXPECT_TRUE(Logged("Файл TASKS:FILES пакет [+3] сформирован, переносим в очередь отправки"));
  EXPECT_TRUE(
      Logged("Файл CONTENT_TASKS:FILES пакет [+1] сформирован, переносим в очередь отправки"));
  // A full export forms no deleted lesson files.
  EXPECT_TRUE(CallLog(*connection_, "DC_PORTAL_LESSON_FILES_DELETE").empty());
}

TEST_F(LessonFilesTest, AnIncrementalExportSendsDeletedFilesAndSkipsEmptyPackages) {
  task_->PeriodStart = EncodeDateTime(2024, 3, 4, 7, 0, 0, 0);
  Rows("DC_PORTAL_TASKS_DELETE", Persons(1, 5));
  Listed(1, 901, "", 1, 1);
  Listed(1, 902, "", 1, 1);
  // The only file that is not deleted has no bytes in BLOBS, so the TASKS and CONTENT_TASKS file
  // packages both come out empty and are skipped. The names that remain are TASKS_DELETE+0 from
  // the table and TASKS_DELETE+1 from the deleted files.
  Listed(7001, 500, "нет в базе файлов.pdf", 1);
  Form([&] {
    task_->FormTablePackages();
    task_->FormLessonFiles();
  });
  const std::string stamp = kStamp;
  EXPECT_EQ(Names(), (std::vector<std::string>{"TASKS_DELETE+0" + stamp + ".zip",
                                               "TASKS_DELETE+1" + stamp + ".zip"}));
  TXmlDocument doc;
  doc.LoadFromString(PackageText(Names()[1]));
  std::vector<std::string> ids;
  for (const TXmlNode* item : doc.Root()->FindNode("soapenv:Body")->Children()) {
    EXPECT_EQ(item->Name(), "wsdl:IdentityElementInput");
    ids.emplace_back(item->FindNode("identity")->FindNode("external_id")->Value());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"file901", "file902"}));
  EXPECT_TRUE(Logged("Файл TASKS_DELETE:FILES сформирован, переносим в очередь отправки"));
  EXPECT_TRUE(Logged("Файл TASKS:FILES пустой, пропускаем"));
  EXPECT_TRUE(Logged("Файл CONTENT_TASKS:FILES пустой, пропускаем"));
}

// Two lessons list the same blob, and the forming refuses the second id rather than send one file
// under two lessons. The table named in the message is the last one that FormTablePackages goes
// through, so the expected text depends on the table order.
TEST_F(LessonFilesTest, ADuplicateBlobIdFailsTheStep) {
  Listed(1, 100, "a", 1);
  Listed(2, 100, "b", 1);
  std::string error = ErrorOf([&] {
    Form([&] {
      task_->FormTablePackages();
      task_->FormLessonFiles();
    });
  });
  EXPECT_EQ(error, "Ошибка при формировании PORTFOLIO_DELETE, Duplicates not allowed");
}

// Tests compare these bytes with what unzip gives back, so they must pass through the zip
// unchanged, the line break after the declaration included.
const char kSmallPackage[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<soapenv:Envelope><soapenv:Header><wsdl:login>"
    "school1</wsdl:login></soapenv:Header></soapenv:Envelope>";

// Package files as the forming writes them, for the send tests.
class SendTest : public PackagesTest {
 protected:
  // The same table and number give the same path, so a second call in one test writes that file
  // anew. The stream is handed over for good, and the full path is returned because
  // SendPackageFile and MoveToSent take it.
  std::string Package(const std::string& table, int number = 0) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteString(kSmallPackage);
    std::string path = Outgoing() + table + "+" + std::to_string(number) + kStamp +
                       (table == "SOCIAL_NETWORK" ? ".xml" : ".zip");
    task_->WritePackageFile(std::move(stream), path);
    return path;
  }
  // An empty result means that nothing was thrown and the package was accepted or its error passed
  // over. The index and count reach the portal as X-Global-Index and X-Global-Cnt.
  std::string Send(const std::string& path, int index = 0, int count = 1) {
    return ErrorOf([&] { task_->SendPackageFile(path, index, count); });
  }
};

TEST_F(SendTest, EachTableGoesToItsEntityAndOperation) {
  struct Case {
    std::string table;
    std::string path;  // after the portal's address
    std::string action;
    std::string check;  // the queue check's path
  };
  // Where a check is expected, its path is the sending path with -zipped turned into -check. Most
  // tables stay under the uri's own /eduws, but MEETINGS, CONTENT_TASKS_DELETE and ESTIMATES go to
  // /ws, and MEETINGS changes its entity to meeting-lesson while its deletion stays with meeting.
  const std::vector<Case> cases = {
      {"PERSONS", "/eduws/person/save-zipped", "pushZippedBinding", "/eduws/person/save-check"},
      {"PERSONS_DELETE", "/eduws/person/delete-zipped", "deleteZippedBinding",
       "/eduws/person/delete-check"},
      {"TEACHER_TO_SUBJECTS", "/eduws/teacher-subject/save-zipped", "pushZippedBinding",
       "/eduws/teacher-subject/save-check"},
      {"EDUCATION_GROUPS_DELETE", "/eduws/education-group/delete-zipped", "deleteZippedBinding",
       "/eduws/education-group/delete-check"},
      {"MEETINGS", "/ws/meeting-lesson/save-zipped", "pushZippedBinding",
       "/ws/meeting-lesson/save-check"},
      {"MEETINGS_DELETE", "/eduws/meeting/delete-zipped", "deleteZippedBinding",
       "/eduws/meeting/delete-check"},
      {"MEETING_MEMBERS", "/eduws/meeting-member/save-zipped", "pushZippedBinding",
       "/eduws/meeting-member/save-check"},
      {"LESSONS_DELETE", "/eduws/lesson/delete-zipped", "deleteZippedBinding",
       "/eduws/lesson/delete-check"},
      {"CONTENT_TASKS_DELETE", "/ws/content-task/delete-zipped", "deleteZippedBinding",
       "/ws/content-task/delete-check"},
      {"ESTIMATES", "/ws/estimate/save-zipped", "pushZippedBinding", "/ws/estimate/save-check"},
      {"SCHEDULES", "/eduws/schedule/save-schedule-zipped", "pushZippedBinding",
       "/eduws/schedule/save-schedule-check"},
      {"SCHEDULES_DELETE", "/eduws/schedule/delete-zipped", "deleteZippedBinding",
       "/eduws/schedule/delete-check"},
      {"SCHEDULES_SUBJECTS", "/eduws/schedule/save-schedule-subject-zipped", "pushZippedBinding",
       "/eduws/schedule/save-schedule-subject-check"},
      {"SCHEDULES_GROUPS_DELETE", "/eduws/schedule/delete-group-zipped", "deleteZippedBinding",
       "/eduws/schedule/delete-group-check"},
      {"SCHEDULES_TEACHERS", "/eduws/schedule/save-schedule-teacher-zipped", "pushZippedBinding",
       "/eduws/schedule/save-schedule-teacher-check"},
      {"SOCIAL_NETWORK", "/eduws/person-social-network/list", "listBinding", ""},
  };
  for (const Case& c : cases) {
    // The portal gathers requests over all cases, so the count taken beforehand cuts out those of
    // the current one. Comparing the whole slice also catches a request too many.
    size_t before = portal_.Paths().size();
    std::string path = Package(c.table);
    EXPECT_EQ(Send(path), "") << c.table;
    auto paths = portal_.Paths();
    std::vector<std::string> seen(paths.begin() + long(before), paths.end());
    std::vector<std::string> expected = {c.path};
    if (!c.check.empty()) expected.push_back(c.check);
    EXPECT_EQ(seen, expected) << c.table;
    EXPECT_EQ(portal_.Packages().back().action, c.action) << c.table;
  }
  EXPECT_TRUE(portal_.Problems().empty());
}

// The same table goes to /ws/estimate in the ordinary variant; here the address from the uri
// parameter is left as it is.
TEST_F(SendTest, TheCoppVariantKeepsItsUri) {
  MakeTask<TDnevnikCoppTask>();
  EXPECT_EQ(Send(Package("ESTIMATES")), "");
  EXPECT_EQ(portal_.Paths().front(), "/eduws/estimate/save-zipped");
}

TEST_F(SendTest, TheZippedBodyIsWrittenByteForByteWithTheRunsHeaders) {
  task_->PeriodStart = EncodeDateTime(2024, 3, 4, 7, 8, 9, 0);
  std::string path = Package("PERSONS", 3);
  EXPECT_EQ(Send(path, 4, 9), "");
  ASSERT_EQ(portal_.Packages().size(), 1u);
  const HttpRequest r = portal_.Packages()[0].request;

  TMemoryStream zip;
  zip.LoadFromFile(path);
  std::string expected = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
                         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/"
                         "envelope/\" xmlns:wsdl=\"" +
                         kServiceNamespace +
                         "\">\r\n<soapenv:Header>\r\n<wsdl:login>school1</wsdl:login>\r\n"
                         "<wsdl:password>p&amp;&lt;ш&gt;</wsdl:password>\r\n"
                         "</soapenv:Header>\r\n<soapenv:Body>\r\n"
                         "<wsdl:SoapZippedContentInput>\r\n<SoapZippedContent>";
  // Rewound so that the encoding begins with the first byte of the zip.
  zip.SetPosition(0);
  TStringStream base64;
  StreamToBase64(zip, base64, 76);
  expected += base64.DataString() +
              "</SoapZippedContent>\r\n</wsdl:SoapZippedContentInput>\r\n</soapenv:Body>\r\n"
              "</soapenv:Envelope>";
  // The whole body is compared as text, not parsed, so a change in a line break, an escape or the
  // 76-character lines of the base64 fails here.
  EXPECT_EQ(r.body, expected);

  EXPECT_EQ(r.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(r.Header("Authorization"), "") << "no HTTP login";
  EXPECT_EQ(r.Header("X-Date-From"), "2024-03-04 07:08:09");
  EXPECT_EQ(r.Header("X-Date-To"), "2024-03-05 10:20:30");
  EXPECT_EQ(r.Header("X-App-Version"), "3.12.1.457");
  // The sequence index is the number in the file name, PERSONS+3, and does not depend on the place
  // in the whole sending, which is 4 of 9 in the headers below.
  EXPECT_EQ(r.Header("X-Seq-Index"), "3");
  EXPECT_EQ(r.Header("X-Global-Index"), "4");
  EXPECT_EQ(r.Header("X-Global-Cnt"), "9");
  EXPECT_EQ(r.Header("X-Integration-Full-Reload"), "");
  // The queue check carries no period.
  auto checks = portal_.Paths();
  ASSERT_EQ(checks.size(), 2u);

  // The file is a zip that unzip reads, its entry named after the package.
  testkit::ProcessResult listing = testkit::RunProgram("/usr/bin/unzip", {"-Z1", path});
  EXPECT_EQ(listing.out, "PERSONS+3.xml\n");
  // With -Z1 unzip lists only the entry names, and with -p it writes only the entry's bytes, so
  // both outputs can be compared whole. The test needs unzip at this path.
  testkit::ProcessResult content = testkit::RunProgram("/usr/bin/unzip", {"-p", path});
  EXPECT_EQ(content.out, kSmallPackage);
}

TEST_F(SendTest, AFullExportMarksEveryRequest) {
  EXPECT_EQ(Send(Package("PERSONS")), "");
  ASSERT_EQ(portal_.Packages().size(), 1u);
  const HttpRequest r = portal_.Packages()[0].request;
  EXPECT_EQ(r.Header("X-Integration-Full-Reload"), "yes");
  // A full export has no period start: the header comes, with nothing in it.
  EXPECT_TRUE(r.HasHeader("X-Date-From"));
  EXPECT_EQ(r.Header("X-Date-From"), "");
  EXPECT_EQ(r.Header("X-Date-To"), "2024-03-05 10:20:30");
  // Its queue check carries no period at all.
  const auto checks = portal_.Requests();
  ASSERT_EQ(checks.size(), 2u);
  // Header returns an empty string for a header that came with nothing in it, so only HasHeader
  // can show that the header is absent.
  EXPECT_FALSE(checks[1].HasHeader("X-Date-From"));
  EXPECT_FALSE(checks[1].HasHeader("X-Date-To"));
  EXPECT_EQ(checks[1].Header("X-Integration-Full-Reload"), "yes");
}

TEST_F(SendTest, RepliesAreJudgedByThePortalsRules) {
  const std::string wrong = "Портал -> Велистра: несоответствующий формат ответа сервера";
  struct Case {
    std::string table;
    HttpReply reply;
    std::string error;
  };
  const std::string save = "wsdl:SaveResponseOutput";
  // The first replies get one step further each time before they fail: not XML, a wrong envelope,
  // no body, no expected element. Then come a fault, a missing queued or status, the statuses and
  // the HTTP codes. A lower-case error counts as ERROR, which stops a save but is passed over for
  // a DELETE package, and SOCIAL_NETWORK outlives even a 500.
  const std::vector<Case> cases = {
      {"PERSONS", {200, {}, "<html/>"}, "Портал -> Велистра: ответ сервера не в формате XML"},
      {"PERSONS", {200, {}, "<?xml version=\"1.0\"?><S:Envelope/>"}, wrong},
      {"PERSONS",
       {200, {}, "<?xml version=\"1.0\"?><soap:Envelope><x/></soap:Envelope>"},
       wrong + ", отсутствует soap:Body"},
      {"PERSONS",
       {200, {}, Envelope("wsdl:Other", "")},
       wrong + ", отсутствует wsdl:SaveResponseOutput"},
      {"PERSONS",
       {200,
        {},
        Envelope("soap:Fault",
                 "<faultcode>soap:Server</faultcode><faultstring>Сбой</faultstring>")},
       "Портал -> Велистра: ошибка при отправке пакета, код ответа soap:Server, сообщение Сбой"},
      {"PERSONS",
       {200, {}, Envelope(save, "<status>SUCCESS</status>")},
       wrong + ", отсутствует элемент queued"},
      {"PERSONS",
       {200, {}, Envelope(save, "<queued><queueId>1</queueId></queued>")},
       wrong + ", отсутствует элемент queued.status"},
      {"PERSONS",
       {200, {}, Envelope(save, Queued("error"))},
       "Статус ERROR при отправке PERSONS+0" + std::string(kStamp) + ", смотри лог выгрузки"},
      {"PERSONS_DELETE", {200, {}, Envelope(save, Queued("ERROR"))}, ""},
      {"PERSONS", {200, {}, Envelope(save, Queued("DUPLICATE"))}, ""},
      {"PERSONS", {200, {}, Envelope(save, Queued("NEW"))}, ""},
      {"PERSONS",
       {400, {}, "bad"},
       "Останов в процессе отправки полных выгрузок, вероятно изменение статуса сервера. Повтор в "
       "следующем цикле"},
      {"PERSONS",
       {412, {}, ""},
       "Останов в процессе отправки полных выгрузок, вероятно изменение статуса сервера. Повтор в "
       "следующем цикле"},
      {"PERSONS",
       {503, {}, ""},
       "Останов в процессе отправки данных, вероятно выполняются технические работы на Портале"},
      {"PERSONS",
       {500, {}, "oops"},
       "Системная ошибка сервера, см. логи. Отправка данных остановлена"},
      {"SOCIAL_NETWORK", {500, {}, "oops"}, ""},
  };
  for (const Case& c : cases) {
    std::string path = Package(c.table);
    // Knows just the tables used in the cases: whatever is neither SOCIAL_NETWORK nor PERSONS gets
    // the deletion route, so a case with another table needs its own branch.
    std::string route = c.table == "SOCIAL_NETWORK" ? "/eduws/person-social-network/list"
                        : c.table == "PERSONS"      ? "/eduws/person/save-zipped"
                                                    : "/eduws/person/delete-zipped";
    portal_.Reply(route, c.reply);
    EXPECT_EQ(Send(path), c.error) << c.reply.body;
  }
  EXPECT_TRUE(
      Logged("Портал -> Велистра: статус ERROR, но статус будет проигнорирован для "
             "пакета DELETE"));
  EXPECT_TRUE(
      Logged("Вернулась ошибка в пакете social_network, игнорируем и продолжаем обмена данными"));
}

// A WARNING does not stop the sending: its validation texts go to the journal, and the package is
// then polled by its queue id like any accepted one. The minute between polls passes on the fake
// clock.
TEST_F(SendTest, AWarningIsAcceptedAndTheQueuePolled) {
  portal_.Reply("/eduws/person/save-zipped",
                {200,
                 {},
                 Envelope("wsdl:SaveResponseOutput",
                          "<queued><status>WARNING</status><queueId>q-77</queueId>"
                          "<validation><field>snils</field><message>Нет</message>"
                          "</validation></queued>")});
  EXPECT_EQ(Send(Package("PERSONS")), "");
  EXPECT_EQ(portal_.Paths(),
            (std::vector<std::string>{"/eduws/person/save-zipped", "/eduws/person/save-check"}));
  EXPECT_TRUE(Logged("Портал -> Велистра: пакет поставлен в очередь с идентификатором q-77"));
  EXPECT_TRUE(
      Logged("Портал -> Велистра: будем повторять запрос готовности через каждые 60 секунд"));
  EXPECT_TRUE(Logged("Ошибка валидации, поле: snils, текст: Нет"));
  EXPECT_TRUE(Logged("Портал -> Велистра: пакет успешно обработан, продолжаем отправку"));
}

TEST_F(SendTest, TheSendingEndsWhenThePortalBreaksOffOrTheFileIsGone) {
  std::string path = Package("PERSONS");
  // The file vanishes between forming and sending, and the error names the package without its
  // extension.
  std::filesystem::remove(path);
  EXPECT_EQ(Send(path), "Файл PERSONS+0" + std::string(kStamp) + " утрачен, прерываем отправку");

  // A separate peer is used so that the check can answer 412 after the package itself was
  // accepted. A 412 to the package would give another message, the one about full exports.
  testkit::HttpPeer busy;
  busy.On("POST", "/eduws/person/save-zipped",
          {200, {}, Envelope("wsdl:SaveResponseOutput", Queued("SUCCESS", "q1"))});
  busy.On("POST", "/eduws/person/save-check", {412, {}, ""});
  params_.SetValues("uri", busy.BaseUrl() + "/eduws");
  // The name is put into the queue by hand so that its removal can be seen: when the portal breaks
  // off during the check, the package leaves both the queue and the disk.
  task_->Packages.Add("PERSONS+0" + std::string(kStamp) + ".zip");
  EXPECT_EQ(Send(Package("PERSONS")), "Отправка прервана со стороны Портала");
  EXPECT_EQ(task_->Packages.Count(), 0);
  EXPECT_FALSE(dir_.Exists("htdata-out/velistra.dnevnik2018/portal/PERSONS+0" +
                           std::string(kStamp) + ".zip"));
}

TEST_F(SendTest, SocialNetworkCodesComeBackIntoVals) {
  // Four stored codes: vk-10 comes back from the portal, ok-20 and tg-30 do not and must be
  // deleted, and the last row is already marked deleted, so no deletion may be called for it.
  SchoolExec(*connection_,
             "insert into VALS (OBJ_ID, PARAM_ID, VAL, IS_DEL) values (10, 3354, 'vk-10', 0)");
  SchoolExec(*connection_,
             "insert into VALS (OBJ_ID, PARAM_ID, VAL, IS_DEL) values (20, 3355, 'ok-20', 0)");
  SchoolExec(*connection_,
             "insert into VALS (OBJ_ID, PARAM_ID, VAL, IS_DEL) values (30, 3356, 'tg-30', 0)");
  SchoolExec(*connection_,
             "insert into VALS (OBJ_ID, PARAM_ID, VAL, IS_DEL) values (40, 3354, 'gone', 1)");
  // The values go into the XML without escaping, so the arguments must not hold markup signs.
  auto item = [](const std::string& person, const std::string& code, const std::string& sn) {
    return "<person_social_network><person_external_id>" + person + "</person_external_id><value>" +
           code + "</value><social_network>" + sn + "</social_network></person_social_network>";
  };
  portal_.Reply("/eduws/person-social-network/list",
                {200,
                 {},
                 Envelope("wsdl:ResponseListOutput",
                          Queued("SUCCESS", "ignored") + item("10", "vk-10", "vk") +
                              item("50", "same", "ok") + item("60", "same", "vk") +
                              item("70", "tg-70", "Telegram"))});
  EXPECT_EQ(Send(Package("SOCIAL_NETWORK")), "");
  EXPECT_EQ(portal_.Paths(), (std::vector<std::string>{"/eduws/person-social-network/list"}))
      << "the list is not polled";
  // Person 10 is saved although the code is already stored, and 70 is new. The code same came for
  // both 50 and 60, so neither is saved, even though their networks differ. The network name is
  // passed in capitals.
  EXPECT_EQ(CallLog(*connection_, "DC_SOCIAL_SAVE"),
            (std::vector<CallLogRow>{{"DC_SOCIAL_SAVE", "10;vk-10;VK"},
                                     {"DC_SOCIAL_SAVE", "70;tg-70;TELEGRAM"}}));
  // What the portal no longer knows goes, last first.
  EXPECT_EQ(CallLog(*connection_, "DC_SOCIAL_DELETE"),
            (std::vector<CallLogRow>{{"DC_SOCIAL_DELETE", "30"}, {"DC_SOCIAL_DELETE", "20"}}));
  EXPECT_TRUE(Logged("Код same для 50 повторяется, будут заблокированы все ссылки"));
  EXPECT_TRUE(Logged("Удаляем утраченный код [tg-30] для 30"));
  EXPECT_FALSE(connection_->InTransaction()) << "its own transaction is committed";

  portal_.Reply(
      "/eduws/person-social-network/list",
      {200, {}, Envelope("wsdl:ResponseListOutput", Queued("SUCCESS") + item("x1", "c", "vk"))});
  // The person's id must be a number. The conversion error leaves SendPackageFile with its own
  // text, and the check below shows that the transaction opened for the codes does not stay open
  // after the failure.
  EXPECT_EQ(Send(Package("SOCIAL_NETWORK")), "'x1' is not a valid integer value");
  EXPECT_FALSE(connection_->InTransaction());
}

TEST_F(SendTest, SentFilesMoveToHtdataSent) {
  std::string path = Package("PERSONS");
  // The file keeps its name and its module and portal folders, and only htdata-out turns into
  // htdata-sent. The move must also keep the narrow rights: 0600 for the file and 0700 for the
  // folder it lands in.
  task_->MoveToSent(path);
  std::string sent =
      "htdata-sent/velistra.dnevnik2018/portal/PERSONS+0" + std::string(kStamp) + ".zip";
  EXPECT_TRUE(dir_.Exists(sent));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ModeOf(dir_.File(sent)), 0600);
  EXPECT_EQ(ModeOf(dir_.File("htdata-sent/velistra.dnevnik2018/portal")), 0700);
}

}  // namespace
}  // namespace morvanta
