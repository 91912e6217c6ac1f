// Exam synchronisation, regional side: the list and container requests, the
// uploads of participants, experts and blanks, and the jobs that import
// them one after another.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exams/TestExportHandlerUnit.h"
#include "exams/TestSyncHandlers.h"
#include "exams/tests/ExamTestSupport.h"
#include "exchanges/common/ServiceNamespace.h"
#include "foundation/NeoXml.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/zip/ZipArchive.h"
#include "server/BackgroundProcessManagerUnit.h"
#include "server/ServerSettings.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/SetClock.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"
#include "testkit/ZipCraft.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

// Both ids go into the envelope as they are, unescaped and unchecked, so a test can send a word
// such as "all" or "abc" where a number is expected. The list request and the container request
// take the same envelope.
std::string SyncRequest(const std::string& ouId, const std::string& examId) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope xmlns:soap=\"") +
         kSoap11Namespace + "\" xmlns:wsdl=\"" + kServiceNamespace +
         "\"><soap:Header><login/><password/></soap:Header><soap:Body><wsdl:syncRequest>"
         "<exam_id>" +
         examId + "</exam_id><ou_id>" + ouId +
         "</ou_id></wsdl:syncRequest></soap:Body></soap:Envelope>";
}

// Builds one participant whose person_id is the id with a zero appended, so "1" gives 10 and "-4"
// gives -40; the journal checks rely on those pairs. Passing an empty extra drops local_id, which
// makes the element incomplete for the import.
std::string Member(const std::string& id, const std::string& extra = "<local_id>L1</local_id>") {
  return "<member><exam_id>42</exam_id><id>" + id +
         "</id><date_add>2026-03-01T10:00:00</date_add><date_modify>2026-03-01T12:00:00+02:00"
         "</date_modify><date_del></date_del><person_id>" +
         id + "0</person_id>" + extra +
         "<blanks_printed>1</blanks_printed><level_id></level_id></member>";
}

// Derives the person and the user name from the id: "2" gives person_id 20 and username u2. The
// elements left empty are deliberate, since the import test expects them to reach the procedure as
// null and not as empty text.
std::string Expert(const std::string& id) {
  return "<expert><EXAM_ID>42</EXAM_ID><id>" + id +
         "</id><date_add>2026-03-01T10:00:00Z</date_add><date_modify>2026-03-01T10:00:00Z"
         "</date_modify><date_del></date_del><person_id>" +
         id +
         "0</person_id><role_id>2</role_id><second_check>0</second_check><teacher_id></teacher_id>"
         "<organization_id>77</organization_id><username>u" +
         id +
         "</username><password></password><is_active>1</is_active><name_last>Иванова</name_last>"
         "<name_first></name_first><name_mid></name_mid><date_add2>2026-03-01T10:00:00Z"
         "</date_add2><date_modify2>2026-03-01T10:00:00Z</date_modify2><date_del2></date_del2>"
         "</expert>";
}

// The upload of sync_post: a zip with content.xml under the container password.
std::string Assignments(const std::string& items) {
  // The items are wrapped without any check, so malformed or unknown elements can be passed in.
  // The password comes from the settings at the moment of the call: changing the passphrase first
  // yields an archive under another password.
  return PackContainerPart(
      "content.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package>" + items + "</package>");
}

// Time stands still, so no database deadline ever passes; sleeps return at
// once and are counted.
class CountingClock : public Clock {
 public:
  TDateTime Now() override { return EncodeDateTime(2026, 3, 1, 12, 0, 0, 0); }
  int64_t MonotonicMs() override { return 0; }
  // The requested time is ignored. Yielding gives the other threads a chance to run, because a
  // waiting loop that gets its sleep back at once would otherwise spin.
  void SleepMs(int64_t) override {
    ++sleeps;
    std::this_thread::yield();
  }
  // Atomic because job threads increment it while the test thread polls it.
  std::atomic<int> sleeps{0};
};

// Gives each test its own temporary directory, database and log, and offers helpers that run a
// provider directly, without a web server. Jobs run on their own threads, so a test has to wait
// for a job before it reads the job's messages, files or calls.
class ExamSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    UseFixtureDatabase(db_);
    MutableSettings().ExamContainerPassphrase = testing::kExamPhrase;
    // This connection serves the test's own inserts and its reading of the call log. The providers
    // get separate ones from Call.
    c_ = db_.Connect();
  }
  // The settings outlive the fixture object, so the passphrase is taken back lest it leak into
  // tests that run later in the same process.
  void TearDown() override { MutableSettings().ExamContainerPassphrase.clear(); }

  // Either error is set or the other two are: contentType and body are filled only after Execute
  // and the commit have succeeded, so a failed call leaves them empty.
  struct Reply {
    std::string error;
    std::string contentType;
    std::string body;
  };
  // Runs one provider from construction to reply on a fresh connection. Each entry of params is a
  // "name=value" line. A standard exception does not escape but becomes the reply's error text,
  // which lets a test compare refusals as plain strings.
  template <class Provider>
  Reply Call(const std::string& body, std::vector<std::string> params = {}) {
    auto connection = db_.Connect();
    Provider p(connection.get(), true);
    TStringList list;
    for (const std::string& line : params) list.Add(line);
    p.Params = &list;
    TStringStream post(body);
    // An empty body is handed over as a null stream, not as a stream of length zero. The tests for
    // missing data go through this path.
    p.PostData = body.empty() ? nullptr : &post;
    Reply r;
    try {
      p.Execute();
      // Kept, so that the test sees what the procedures were called with.
      if (connection->InTransaction()) connection->Commit();
      r.contentType = p.ContentType;
      r.body = std::string(p.ContentData->View());
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    return r;
  }

  // Posts the upload; the job id of the reply (the job has been started).
  std::string Post(const std::string& body, const std::string& ouId = "7") {
    Reply r = Call<TTestSyncFilePostProvider>(body, {"ou_id=" + ouId});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.contentType, "application/soap+xml");
    TXmlDocument doc;
    doc.LoadFromString(r.body);
    const TXmlNode* reply = doc.Root()->FindNode("soap:Body")->FindNode("wsdl:Reply");
    // Overwritten by each call, so after several uploads it names the file of the last one. The
    // test of consecutive jobs depends on this when it removes the third upload's file.
    fileId_ = std::string(reply->FindNode("file_id")->Value());
    return std::string(reply->FindNode("process_id")->Value());
  }

  static TBackgroundProcessState State(const std::string& jobId) {
    // The list is shared with the threads that run jobs, so it must be locked for the whole scan.
    TLockGuard lock(BackgroundProcessListLock());
    for (const auto& job : BackgroundProcessList()) {
      if (job->Id == jobId) return job->State.load();
    }
    // A job that is not in the list is reported as started, so a lookup that finds nothing cannot
    // pass for a finished job.
    return bpsStarted;
  }
  // Returns the bare file names in whatever order the directory yields them, so callers should
  // compare the count and not positions.
  std::vector<std::string> QueueFiles(const char* service) const {
    std::vector<std::string> names;
    std::string folder = dir_.File(std::string("htdata-in/app.test_plan/") + service);
    // The folder may not exist before the first upload, and directory_iterator would throw on a
    // missing path. Absent therefore counts as empty.
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename());
    return names;
  }
  // Keeps the order of the call log while dropping rows of other procedures, so an index into the
  // result tells which import call came first.
  std::vector<CallLogRow> SyncCalls() {
    std::vector<CallLogRow> rows;
    for (const CallLogRow& row : CallLog(*c_)) {
      if (row.proc.starts_with("UT_TEST_SYNC_")) rows.push_back(row);
    }
    return rows;
  }
  // Returns the whole log text, or an empty string while no log file exists; a search in it then
  // simply finds nothing.
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions()};
  // Declared after the database fixture, and so destroyed before it: members are torn down in
  // reverse order, and the connection must not outlive its database.
  std::unique_ptr<TZConnection> c_;
  std::string fileId_;
};

TEST_F(ExamSyncTest, TheListNamesTheInstitutionsTests) {
  SchoolExec(*c_, "insert into FX_EXAM_LIST values (1, 42, '2026-03-01 10:20:30')");
  SchoolExec(*c_, "insert into FX_EXAM_LIST values (2, 43, '2026-03-02 00:00:00')");
  // A null date must still produce an exam entry, with an empty date_modify element in place of a
  // timestamp.
  SchoolExec(*c_, "insert into FX_EXAM_LIST values (3, 44, null)");
  Reply all = Call<TTestSyncListProvider>(SyncRequest("7", "all"));
  ASSERT_EQ(all.error, "");
  EXPECT_EQ(all.contentType, "application/soap+xml");
  // The header and the body are matched as one string, which fixes the order of the exams as well.
  // The stored "2026-03-01 10:20:30" comes out with a T between date and time, and midnight is
  // written out in full as 00:00:00.
  EXPECT_NE(all.body.find("<soap:Header/><soap:Body><wsdl:Reply><exam><id>42</id><date_modify>"
                          "2026-03-01T10:20:30</date_modify></exam><exam><id>43</id>"
                          "<date_modify>2026-03-02T00:00:00</date_modify></exam><exam><id>44"
                          "</id><date_modify/></exam></wsdl:Reply>"),
            std::string::npos)
      << all.body;
  Reply one = Call<TTestSyncListProvider>(SyncRequest("7", "43"));
  EXPECT_EQ(one.body.find("<id>42</id>"), std::string::npos);
  // The word "all" reaches the procedure as a null exam id, while "43" is passed on as a number.
  // The institution's id comes first in both calls.
  EXPECT_EQ(
      CallLog(*c_, "UT_EXAMS_LIST_REG"),
      (std::vector<CallLogRow>{{"UT_EXAMS_LIST_REG", "7;<null>"}, {"UT_EXAMS_LIST_REG", "7;43"}}));
  EXPECT_NE(Journal().find("Запрос синхронизации тестирований (запрос списка), от ОУ 7, ответ: 3 "
                           "тестирований"),
            std::string::npos);
}

TEST_F(ExamSyncTest, RequestsAreCheckedInOrder) {
  const std::string ns = std::string(" xmlns:soap=\"") + kSoap11Namespace + "\"";
  struct Case {
    std::string body;
    std::string expected;
  };
  // Each body gets past the checks that precede its own and fails at the next one, so the table
  // also fixes their order. Header and Body are accepted without a prefix and under any root name
  // such as e, but syncRequest without the wsdl prefix is not found.
  const std::vector<Case> cases = {
      {"", "Нет данных в теле запроса"},
      {"not xml", "Нет данных в теле запроса (root)"},
      {"<soap:Envelope" + ns + "><soap:Body/></soap:Envelope>", "Не найден элемент SOAP > Header"},
      {"<soap:Envelope" + ns + "><soap:Header/></soap:Envelope>", "Не найден элемент SOAP > Body"},
      {"<soap:Envelope" + ns +
           "><soap:Header/><soap:Body><syncRequest/></soap:Body></soap:Envelope>",
       "Не найден элемент SOAP > Body > wsdl:syncRequest"},
      {"<e><Header/><Body><wsdl:syncRequest><exam_id>1</exam_id></wsdl:syncRequest></Body></e>",
       "Не найден элемент SOAP > Body > wsdl:syncRequest > ou_id"},
      {"<e><Header/><Body><wsdl:syncRequest><ou_id>1</ou_id></wsdl:syncRequest></Body></e>",
       "Не найден элемент SOAP > Body > wsdl:syncRequest > exam_id"},
      // The last Body counts.
      {"<e><Header/><Body><wsdl:syncRequest><ou_id>1</ou_id><exam_id>1</exam_id>"
       "</wsdl:syncRequest></Body><Body/></e>",
       "Не найден элемент SOAP > Body > wsdl:syncRequest"},
  };
  // Both providers must answer alike to every malformed envelope, hence one table for the two.
  for (const Case& c : cases) {
    EXPECT_EQ(Call<TTestSyncListProvider>(c.body).error, c.expected) << c.body;
    EXPECT_EQ(Call<TTestSyncFileGetProvider>(c.body).error, c.expected) << c.body;
  }
  EXPECT_EQ(Call<TTestSyncListProvider>(SyncRequest("abc", "all")).error,
            "'abc' is not a valid integer value");
  // One more than 2147483647, the largest signed 32-bit value, so overflow is refused with the
  // same message as text that is no number.
  EXPECT_EQ(Call<TTestSyncListProvider>(SyncRequest("2147483648", "all")).error,
            "'2147483648' is not a valid integer value");
  // Only the list request understands "all"; a container is made for one test, so here the word is
  // treated as a bad integer.
  EXPECT_EQ(Call<TTestSyncFileGetProvider>(SyncRequest("7", "all")).error,
            "'all' is not a valid integer value");
}

TEST_F(ExamSyncTest, TheContainerAnswerIsTheExportsOwn) {
  int seq = 0;
  for (const char* row : {"content:owner_id", "content:level", "exam:h_level"}) {
    SchoolExec(*c_,
               "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('UT_TEST_EXPORT_P0', " +
                   std::to_string(++seq) + ", '" + row + "', '1')");
  }
  // Both containers are built at the same frozen moment, so the time cannot make their headers
  // differ.
  testing::SetClock clock(EncodeDateTime(2026, 3, 1, 12, 0, 0, 0));
  testkit::ScopedClock pinned(clock);
  Reply sync = Call<TTestSyncFileGetProvider>(SyncRequest("7", "42"));
  // Stops the test on a failed call: with an empty body the substr(264) further down would throw
  // std::out_of_range.
  ASSERT_EQ(sync.error, "");
  Reply exported = Call<TTestExportProvider>("", {"id=42"});
  // The header alike; the packed parts differ only in their cipher's random
  // header, so they are compared unpacked.
  ASSERT_EQ(sync.body.size(), exported.body.size());
  // The first 264 bytes are the unencrypted header, which must match byte for byte; the packed
  // part begins right after them.
  EXPECT_EQ(sync.body.substr(0, 264), exported.body.substr(0, 264));
  auto xmlOf = [](const std::string& container) {
    return UnpackContainerPart(container.substr(264), "content.xml", 1 << 20);
  };
  EXPECT_EQ(xmlOf(sync.body), xmlOf(exported.body));
  EXPECT_EQ(sync.contentType, "application/octet-stream;attachment;filename=exam42.rsx");
  std::vector<CallLogRow> calls = CallLog(*c_, "UT_TEST_EXPORT_P0");
  // One call comes from the content request and one from the ordinary export, in that order, so
  // index 0 is the synchronisation's.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, "42;0") << "the content request's user id";
}

TEST_F(ExamSyncTest, AnUploadIsQueuedAndImportedByItsJob) {
  // Five elements go in and three calls come out: the unknown element "other" is skipped, and so
  // is "Member" with a capital letter, because element names are matched with case. The negative
  // id is still passed to its procedure.
  const std::string job = Post(Assignments(Member("1") + "<other><id>5</id></other>" + Expert("2") +
                                           "<Member><id>3</id></Member>" + Member("-4")));
  EXPECT_EQ(QueueFiles("sync_post").size(), 2u) << "until the job has run";
  TEST_WaitForBackgroundProcess(job);
  EXPECT_EQ(State(job), bpsFinished);
  std::vector<CallLogRow> calls = SyncCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].proc, "UT_TEST_SYNC_MEMBER");
  EXPECT_EQ(calls[1].proc, "UT_TEST_SYNC_EXPERT");
  // The arguments start with the exam, the institution and the expert's id; the eight characters
  // end inside the fourth argument.
  EXPECT_EQ(calls[1].args.substr(0, 8), "42;7;2;2");
  EXPECT_NE(calls[1].args.find(";2;0;<null>;77;u2;<null>;1;Иванова;<null>;<null>;"),
            std::string::npos)
      << calls[1].args;
  EXPECT_EQ(testing::MessageLines(testing::JobMessage(job)),
            (std::vector<std::string>{"Синхронизация завершена"}));
  EXPECT_TRUE(QueueFiles("sync_post").empty());
  const std::string journal = Journal();
  // Each line is searched for on its own, so this does not check their order. For participant -4
  // the journal says "not added" although the procedure was called, so a call by itself does not
  // mean a new record.
  for (const char* line :
       {"Синхронизация назначений (7) запрос в очереди",
        "Синхронизация назначений (7) обработка начата", "Участник 1:10 был добавлен",
        "Эксперт 2:20 был добавлен", "Участник -4:-40 не был добавлен",
        "Синхронизация назначений (7) завершена"}) {
    EXPECT_NE(journal.find(line), std::string::npos) << line;
  }
  EXPECT_NE(journal.find("Файл " + fileId_ + " обработан, удаляем из очереди"), std::string::npos);
}

TEST_F(ExamSyncTest, AFailedUploadKeepsItsQueueFilesAndNamesTheFault) {
  // A member lacking an element.
  std::string job = Post(Assignments(Member("1") + Member("2", "")));
  TEST_WaitForBackgroundProcess(job);
  // The job ends as finished even though the import failed. The fault shows only in the message
  // lines and in the queue files left behind.
  EXPECT_EQ(State(job), bpsFinished);
  EXPECT_EQ(testing::MessageLines(testing::JobMessage(job)),
            (std::vector<std::string>{"Синхронизация завершена",
                                      "Ошибка: Не найден обязательный элемент member > local_id"}));
  EXPECT_EQ(QueueFiles("sync_post").size(), 2u);
  // Participant 1 had been handed to its procedure before participant 2 turned out to lack
  // local_id, and the error does not undo that.
  EXPECT_EQ(SyncCalls().size(), 1u) << "the member before stays imported";

  // Refused before anything is queued.
  const std::string zip = Assignments(Member("1"));
  // The failed upload above has left its two files, so the refusals are measured against the
  // current count and not against zero.
  const size_t queued = QueueFiles("sync_post").size();
  EXPECT_EQ(Call<TTestSyncFilePostProvider>(zip, {"ou_id=abc"}).error,
            "'abc' is not a valid integer value");
  EXPECT_EQ(Call<TTestSyncFilePostProvider>("", {"ou_id=7"}).error,
            "Поступивший запрос с назначениями на тестирования не содержит данных");
  EXPECT_EQ(QueueFiles("sync_post").size(), queued);
}

// Two uploads in quick succession: the first is held at its first statement
// (a lock on the gate row) while the second waits for its turn.
TEST_F(ExamSyncTest, JobsOfOneNameRunOneAfterAnother) {
  // Installed before the first upload, so that the sleeps of the jobs are counted from the start
  // and cost no real time.
  CountingClock clock;
  testkit::ScopedClock scoped(clock);
  // The lock needs a connection of its own, since it lasts as long as that connection's
  // transaction stays open.
  auto gate = db_.Connect();
  gate->StartTransaction();
  SchoolExec(*gate, "update FX_EXAM_GATE set N = N + 1");

  const std::string first = Post(Assignments(Member("1") + Member("2")));
  // The institutions 7, 8 and 9 tell the three jobs apart in the call log and in the journal.
  const std::string second = Post(Assignments(Member("3")), "8");
  const std::string third = Post(Assignments(Member("5")), "9");
  // Waits for evidence that jobs are really sleeping in wait before the test looks at the first
  // one's state and removes a file. Without it the later steps could run before any job had got
  // that far.
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock.sleeps.load() >= 3; }));
  EXPECT_NE(State(first), bpsFinished) << testing::JobMessage(first);
  // The third upload's file goes before its turn comes.
  fs::remove(dir_.File("htdata-in/app.test_plan/sync_post/" + fileId_ + ".pst"));
  // Releases the row lock, which lets the first job go on, and leaves the gate's counter as it
  // was.
  gate->Rollback();
  for (const std::string& job : {first, second, third}) TEST_WaitForBackgroundProcess(job);

  std::vector<std::string> ids;
  // Cuts each row after its third argument. For "42;7;1;..." the search starts at position 5,
  // finds the semicolon at 6 and keeps "42;7;1". This works because the exam id has two digits and
  // the institution one.
  for (const CallLogRow& row : SyncCalls())
    ids.push_back(row.args.substr(0, row.args.find(';', 5)));
  // Both participants of the first upload come before the one of the second, so the jobs did not
  // interleave. The third left no call, as its file was gone.
  EXPECT_EQ(ids, (std::vector<std::string>{"42;7;1", "42;7;2", "42;8;3"}));
  EXPECT_EQ(testing::MessageLines(testing::JobMessage(third)),
            (std::vector<std::string>{"Файл данных утрачен в процессе обработки",
                                      "Синхронизация завершена"}));
  EXPECT_EQ(State(third), bpsFinished);
  const std::string journal = Journal();
  // Positions in the journal stand for time: the second job must not begin processing until the
  // first has reported its end.
  EXPECT_LT(journal.find("Синхронизация назначений (7) завершена"),
            journal.find("Синхронизация назначений (8) обработка начата"));
  EXPECT_NE(journal.find("Синхронизация назначений (9) файл " + fileId_ + " утрачен"),
            std::string::npos);
}

TEST_F(ExamSyncTest, BlanksOfTheNamedTestAreImported) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package><exam><id>42</id></exam><packages>"
      "<package><id>10</id><date_add>2026-03-01T10:00:00Z</date_add><date_modify>"
      "2026-03-01T10:00:00Z</date_modify><ppe_id>7</ppe_id><n_files>1</n_files><state>1</state>"
      "<ip_info>x</ip_info><files><file><id>101</id><date_add>2026-03-01T10:00:00Z</date_add>"
      "<date_modify>2026-03-01T10:00:00Z</date_modify><blank_type>1</blank_type><side>0</side>"
      "<file_id>p1</file_id><hash>h</hash></file></files></package></packages></package>";
  // A page record is the file id in 8 bytes, two 4-byte lengths (unpacked, here 4 for "page", then
  // packed) and the packed image. The id 101 has to match the file element in the XML above. The
  // numbers are copied in the machine's own byte order.
  int64_t id = 101;
  std::string record(reinterpret_cast<const char*>(&id), 8);
  const std::string packed = PackContainerPart("content.bin", "page");
  uint32_t lengths[2] = {4, uint32_t(packed.size())};
  record.append(reinterpret_cast<const char*>(lengths), 8);
  record += packed;
  const std::string package = testing::Container(kBlanksContainerMagic, xml, int64_t(xml.size()),
                                                 "42", testing::kExamStamp, record, 4);
  // Sends the same package each time and varies only the exam id of the request, so the package's
  // own id, 42, either agrees with it or not.
  auto upload = [&](const std::string& examId) {
    Reply r = Call<TTestSyncBlanksProvider>(package, {"ou_id=7", "exam_id=" + examId});
    EXPECT_EQ(r.error, "");
    TXmlDocument doc;
    doc.LoadFromString(r.body);
    return std::string(
        doc.Root()->FindNode("soap:Body")->FindNode("wsdl:Reply")->FindNode("process_id")->Value());
  };
  std::string job = upload("42");
  TEST_WaitForBackgroundProcess(job);
  EXPECT_EQ(testing::MessageLines(testing::JobMessage(job)),
            (std::vector<std::string>{"Синхронизация завершена"}));
  // The path is made up of the exam id, the package id and the file_id from the XML, and the
  // content is the unpacked image.
  EXPECT_EQ(dir_.Read("examdata/42/10/p1.png"), "page");
  EXPECT_TRUE(QueueFiles("sync_blanks").empty());
  EXPECT_EQ(CallLog(*c_, "UT_TEST_IMPORT_B2").size(), 1u);
  EXPECT_NE(Journal().find("- из них корректных бланков: 1"), std::string::npos);

  // The mismatch does not stop the upload itself: the request is accepted, and the job finds the
  // difference, reports it last and leaves its two queue files in place.
  job = upload("43");
  TEST_WaitForBackgroundProcess(job);
  EXPECT_EQ(testing::MessageLines(testing::JobMessage(job)).back(),
            "Ошибка: Файл не соответствует выбранному тестированию");
  EXPECT_EQ(QueueFiles("sync_blanks").size(), 2u);

  EXPECT_EQ(Call<TTestSyncBlanksProvider>(package, {"ou_id=7", "exam_id=x"}).error,
            "'x' is not a valid integer value");
  EXPECT_EQ(Call<TTestSyncBlanksProvider>("", {"ou_id=7", "exam_id=42"}).error,
            "Поступивший запрос с бланками тестирования не содержит данных");
  // Still the two files of the failed job, so neither refused request has added one.
  EXPECT_EQ(QueueFiles("sync_blanks").size(), 2u);
}

// The container password is the only credential of the two uploads that
// need no sign-in: a body that does not open with it as its job will open
// it is refused before anything is stored, and no job starts. Opening means
// every entry the job reads is there and decrypts and inflates to its
// stated size and CRC: the traditional cipher's one-byte header check is an
// oracle that a client can satisfy by varying the stated CRC's high byte.
// Nor may a body carry data that no entry holds.
TEST_F(ExamSyncTest, UploadsThatDoNotOpenWithThePasswordAreNotStored) {
  const std::string items = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package>" + Member("1") +
                            Expert("2") + "</package>";
  const std::string password = ExamContainerPassword();
  ZipArchive plain;
  plain.Add("content.xml", items);
  ZipArchive mixed;
  mixed.Add("content.xml", items, password);
  mixed.Add("extra.xml", items);
  ZipArchive second;
  second.Add("content.xml", items, password);
  second.Add("extra.xml", items, password);
  // Everything packed between this line and the restoring one is under a foreign password. The
  // right password was read beforehand, and the well-formed parts are packed after the
  // restoration; moving a line across either border changes what its case tests.
  MutableSettings().ExamContainerPassphrase = "Another-Passphrase-24chr";
  const std::string foreign = Assignments(Member("1"));
  const std::string foreignImage = PackContainerPart("content.bin", "page");
  MutableSettings().ExamContainerPassphrase = testing::kExamPhrase;
  // 3 MiB of one letter, which is neither a zip archive nor a blanks container, so both uploads
  // can be tried with it.
  const std::string noise(3 << 20, 'x');
  const std::string padding(1 << 20, '\0');
  const std::string good = Assignments(Member("1"));
  const std::string empty = ZipArchive().ToBytes();
  const std::string encryptedEmpty = PackContainerPart("content.xml", "");

  const std::string blankXml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package><exam><id>42</id></exam></package>";
  // Assembles a blanks container by hand so that either packed part can be swapped for a bad one.
  // The first 256 bytes of a regular container are kept, then come the XML part's 4-byte length,
  // that part, and one page record with id 101. The stated unpacked length stays 4 whatever image
  // is given.
  auto blanks = [&](const std::string& packedXml, const std::string& packedImage) {
    std::string bytes = testing::Container(kBlanksContainerMagic, blankXml,
                                           int64_t(blankXml.size()), "42", testing::kExamStamp);
    bytes.resize(256);
    uint32_t n = uint32_t(packedXml.size());
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    bytes += packedXml;
    int64_t id = 101;
    bytes.append(reinterpret_cast<const char*>(&id), 8);
    uint32_t lengths[2] = {4, uint32_t(packedImage.size())};
    bytes.append(reinterpret_cast<const char*>(lengths), 8);
    return bytes + packedImage;
  };
  ZipArchive plainXml;
  plainXml.Add("content.xml", blankXml);
  ZipArchive plainImage;
  plainImage.Add("content.bin", "page");
  const std::string goodXml = PackContainerPart("content.xml", blankXml);
  const std::string goodImage = PackContainerPart("content.bin", "page");

  const char* wrong = "Неверный пароль архива";
  const char* damaged = "Архив повреждён или не является zip-архивом";
  // Under another key that passes the check byte the entry decrypts to noise,
  // which may inflate past its stated size: then the archive is damaged.
  const char* wrongOrDamaged = "(wrong or damaged)";
  // Jobs of earlier tests may still be in the shared list, so the count before the uploads is the
  // baseline, not zero.
  size_t jobs = 0;
  {
    // The inner block releases the lock before any provider is called.
    TLockGuard lock(BackgroundProcessListLock());
    jobs = BackgroundProcessList().size();
  }
  // The flag post selects the assignments upload when true and the blanks upload when false.
  struct Case {
    const char* what;
    bool post;
    std::string body;
    std::string error;  // its start
  };
  // Content that is unencrypted, under another password, or at odds with its stated CRC or size is
  // answered as a wrong password. Faults of structure, such as a missing or additional entry,
  // padding or no archive at all, are answered as damage. A blanks body that is no container has a
  // message of its own.
  const std::vector<Case> cases = {
      {"plain assignments", true, plain.ToBytes(), wrong},
      {"an extra plain entry", true, mixed.ToBytes(), damaged},
      {"another password", true, foreign, wrong},
      {"another password passing the check byte", true,
       testkit::PassingPasswordCheck(foreign, password), wrongOrDamaged},
      {"a wrong CRC", true, testkit::WithStatedCrcAndSize(good, 0, 0x0100, 0), wrong},
      {"a wrong size", true, testkit::WithStatedCrcAndSize(good, 0, 0, 1), wrong},
      {"no archive", true, noise, damaged},
      {"no entries", true, empty, damaged},
      {"no entries, padded", true, testkit::WithDataBeforeCentralDirectory(empty, padding),
       damaged},
      {"padding before the central directory", true,
       testkit::WithDataBeforeCentralDirectory(good, padding), damaged},
      {"padding before the end record", true, testkit::WithDataBeforeEndRecord(good, padding),
       damaged},
      {"no content.xml", true, PackContainerPart("content.txt", items), damaged},
      {"a second entry", true, second.ToBytes(), damaged},
      {"blanks, plain XML part", false, blanks(plainXml.ToBytes(), goodImage), wrong},
      {"blanks, plain page image", false, blanks(goodXml, plainImage.ToBytes()), wrong},
      {"blanks, no container", false, noise,
       "Загруженный файл не является контейнером метаданных тестирования"},
      {"blanks, XML part without entries", false, blanks(empty, goodImage), damaged},
      {"blanks, XML part without content.xml", false,
       blanks(PackContainerPart("content.bin", blankXml), goodImage), damaged},
      {"blanks, XML part padded", false,
       blanks(testkit::WithDataBeforeCentralDirectory(goodXml, padding), goodImage), damaged},
      {"blanks, XML part passing the check byte", false,
       blanks(testkit::PassingPasswordCheck(foreign, password), goodImage), wrongOrDamaged},
      {"blanks, page image passing the check byte", false,
       blanks(goodXml, testkit::PassingPasswordCheck(foreignImage, password)), wrongOrDamaged},
      {"blanks, page image with a wrong CRC", false,
       blanks(goodXml, testkit::WithStatedCrcAndSize(goodImage, 0, 0x0100, 0)), wrong},
      {"blanks, page image padded", false,
       blanks(goodXml, testkit::WithDataBeforeEndRecord(goodImage, padding)), damaged},
      {"blanks, page image without content.bin", false, blanks(goodXml, encryptedEmpty), damaged},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, which the shared assertions below could not tell
    // apart otherwise.
    SCOPED_TRACE(c.what);
    Reply r = c.post ? Call<TTestSyncFilePostProvider>(c.body, {"ou_id=7"})
                     : Call<TTestSyncBlanksProvider>(c.body, {"ou_id=7", "exam_id=42"});
    if (c.error == wrongOrDamaged) {
      EXPECT_TRUE(r.error.starts_with(wrong) || r.error.starts_with(damaged)) << r.error;
    } else {
      // Searching backwards from position 0 can match only at the start, so this compares the
      // beginning and tolerates details that follow it.
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    }
  }
  EXPECT_TRUE(QueueFiles("sync_post").empty());
  EXPECT_TRUE(QueueFiles("sync_blanks").empty());
  // Also checks that no import procedure was called, since an empty queue alone could mean that a
  // job had already consumed its files.
  EXPECT_TRUE(SyncCalls().empty());
  {
    TLockGuard lock(BackgroundProcessListLock());
    EXPECT_EQ(BackgroundProcessList().size(), jobs) << "no job was started";
  }
  // What the checks take from a well-formed package: nothing but the password.
  TStringStream goodBlanks(blanks(goodXml, goodImage));
  EXPECT_NO_THROW(CheckBlanksContainerPassword(goodBlanks));
  // The check must hand the stream back at its beginning, because reading on from a later position
  // would lose the start of the upload.
  EXPECT_EQ(goodBlanks.Position(), 0);
  TStringStream goodPost(good);
  EXPECT_NO_THROW(CheckPackedPartPassword(goodPost));
}

}  // namespace
}  // namespace morvanta
