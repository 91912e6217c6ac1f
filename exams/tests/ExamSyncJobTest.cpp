// Exam synchronisation, institution side: the request and its job against a
// scripted regional server, and a true round trip with a second built
// server as the regional one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exams/ExamSyncJob.h"
#include "exams/TestExportHandlerUnit.h"
#include "exams/TestSyncHandlers.h"
#include "exams/tests/ExamServer.h"
#include "exams/tests/ExamTestSupport.h"
#include "exchanges/common/ServiceNamespace.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/BackgroundProcessManagerUnit.h"
#include "server/ServerSettings.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/HttpPeer.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;
using testkit::HttpReply;
using testkit::HttpRequest;

// A content part with every required list, empty but for the test itself.
std::string MinimalContent(const std::string& testId) {
  // testId goes into the exam's id alone. The tests give TestContainer the same id beside it, so
  // that content and container agree.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package><content><owner_id>1</owner_id>"
         "<level>1</level></content><templates/><exam><id>" +
         testId +
         "</id><ou/></exam><structures/><coding/><questions/><tests/><variants/><person_assn/>"
         "<experts/><expert_assn/><files/><metadata/></package>";
}

// Declares the wsdl prefix that the replies below use; body goes in as ready markup, which also
// lets a test wrap a wrong element such as <Other/>.
std::string Envelope(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope xmlns:soap=\"") +
         kSoap11Namespace + "\" xmlns:wsdl=\"" + kServiceNamespace +
         "\"><soap:Header/><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

// No ids give a Reply without exams, which is a valid answer and means there is nothing to
// synchronise. The modification date is the same for each exam.
std::string ListReply(const std::vector<std::string>& ids) {
  std::string exams;
  for (const std::string& id : ids) {
    exams += "<exam><id>" + id + "</id><date_modify>2026-03-01T10:00:00</date_modify></exam>";
  }
  return Envelope("<wsdl:Reply>" + exams + "</wsdl:Reply>");
}

// With an empty processId the element is left out: the region has then finished with the upload at
// once, and the job goes on without polling. With an id the job polls the heartbeat service for
// it.
std::string Queued(const std::string& processId) {
  return Envelope("<wsdl:Reply><file_id>f1</file_id>" +
                  (processId.empty() ? "" : "<process_id>" + processId + "</process_id>") +
                  "</wsdl:Reply>");
}

// The tests use state 1 for a job still at work and 2 for one that has ended.
std::string Poll(int state, const std::string& message = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><process><state_id>" + std::to_string(state) +
         "</state_id><message>" + message + "</message></process>";
}

// A regional server on the peer: its answers by SOAPAction, set by the test.
struct ScriptedRegion {
  // The handler captures this and reads the reply fields at each call, so a test may change list,
  // container, post or blanks at any time before the request that needs them.
  ScriptedRegion() {
    peer.OnCall("POST", "/webservice/app.test_plan/execute", [this](const HttpRequest& r) {
      const std::string action = r.Header("SOAPAction");
      if (action == "sync_list") return list;
      if (action == "sync_get") {
        // Runs before the container is returned, so a callback that blocks holds the job inside
        // its download.
        if (onGet) onGet();
        return container;
      }
      if (action == "sync_post") return post;
      if (action == "sync_blanks") return blanks;
      // An action outside the four gets 404 and so shows up as a failed step instead of passing
      // unnoticed.
      return HttpReply{404};
    });
    // By default a remote job has already ended at the first poll; tests about waiting replace
    // this answer.
    peer.OnSequence("GET", "/webservice/heartbeat/execute", {HttpReply{200, {}, Poll(2, "done")}});
  }
  // "poll" is no SOAPAction but stands here for the GET requests, which in this script are the
  // heartbeat polls. The requests keep the order of the peer's record.
  std::vector<HttpRequest> Calls(const std::string& action) const {
    std::vector<HttpRequest> calls;
    for (const HttpRequest& r : peer.Requests()) {
      if (r.Header("SOAPAction") == action || (action == "poll" && r.method == "GET")) {
        calls.push_back(r);
      }
    }
    return calls;
  }

  testkit::HttpPeer peer;
  // The defaults describe the shortest good run: one test, 42, and both uploads finished without a
  // remote job. The container's body is left to SetUp.
  HttpReply list{200, {}, ListReply({"42"})};
  HttpReply container;
  HttpReply post{200, {}, Queued("")};
  HttpReply blanks{200, {}, Queued("")};
  std::function<void()> onGet;
};

// Runs the institution's side in this process against region_, with a database and a log directory
// of its own. Request() makes the call that starts a job, Sync() also waits for the job and
// returns its messages; a test changes region_ beforehand and afterwards looks at the recorded
// requests and at the procedure calls in the database.
class ExamSyncJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    UseFixtureDatabase(db_);
    // The phrase is set before the container is built at the end, so that packing and the later
    // import work with the same one.
    MutableSettings().ExamContainerPassphrase = testing::kExamPhrase;
    // The trailing slash is deliberate: AnEmptyListStartsNoJob checks that the request path does
    // not get a double one.
    MutableSettings().TestSyncRegServerPath = region_.peer.BaseUrl() + "/";
    c_ = db_.Connect();
    // This 7 is the institution's number that the requests carry as ou_id.
    SetGen(*c_, 7);
    region_.container.body = testing::TestContainer(MinimalContent("42"), "42");
  }
  void TearDown() override {
    // The settings belong to the whole process, so values left here would reach the tests that run
    // next.
    MutableSettings().ExamContainerPassphrase.clear();
    MutableSettings().TestSyncRegServerPath.clear();
  }

  // Either error holds the exception's text and the rest is empty, or body holds the answer; job
  // stays empty when the answer names no process.
  struct Answer {
    std::string error;
    std::string body;
    std::string job;  // process_id
  };
  // Without an id no parameter is passed, which asks for all tests. The provider gets a connection
  // of its own, so the transaction check sees this request's work and not that of c_.
  Answer Request(const std::string& id = "") {
    auto connection = db_.Connect();
    TTestSyncExportProvider p(connection.get(), true);
    TStringList params;
    if (!id.empty()) params.Add("id=" + id);
    p.Params = &params;
    Answer a;
    try {
      p.Execute();
      EXPECT_FALSE(connection->InTransaction()) << "nothing held open past the request";
      EXPECT_EQ(p.ContentType, "application/json");
      a.body = std::string(p.ContentData->View());
      const size_t at = a.body.find("\"process_id\":\"");
      // 14 is the length of the marker "process_id":" with its three quotes and the colon; the id
      // is the 36 characters after it.
      if (at != std::string::npos) a.job = a.body.substr(at + 14, 36);
    } catch (const std::exception& e) {
      // A refusal becomes text, so that a test can compare it and call Request() again.
      a.error = e.what();
    }
    return a;
  }
  // Runs a synchronisation to its end: the job's message lines without
  // their time stamps.
  std::vector<std::string> Sync(const std::string& id = "") {
    // For runs that must start a job: an error or a missing process_id already fails here, before
    // the wait. A job that ends with an error message still returns normally, and its text is in
    // the lines.
    Answer a = Request(id);
    EXPECT_EQ(a.error, "");
    EXPECT_FALSE(a.job.empty()) << a.body;
    TEST_WaitForBackgroundProcess(a.job);
    job_ = a.job;
    return testing::MessageLines(testing::JobMessage(a.job));
  }
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }
  // The arguments of the first call of proc.
  std::string Args(const std::string& proc) {
    // "<no call>" differs from "<null>", which stands for a call whose argument was null.
    std::vector<CallLogRow> rows = CallLog(*c_, proc);
    return rows.empty() ? "<no call>" : rows[0].args;
  }
  // What the blank export of the test's XML part needs.
  void AddBlanksRows() {
    // The increment comes before use, so the three rows get SEQ 1, 2 and 3; the value is '1' for
    // each path.
    int seq = 0;
    for (const char* path : {"content:owner_id", "content:level", "exam:h_level"}) {
      SchoolExec(*c_,
                 "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('UT_TEST_EXPORT_B0', " +
                     std::to_string(++seq) + ", '" + path + "', '1')");
    }
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions()};
  // Declared after db_ and therefore destroyed before it, so the connection closes while its
  // database still exists.
  std::unique_ptr<TZConnection> c_;
  ScriptedRegion region_;
  std::string job_;
};

TEST_F(ExamSyncJobTest, AnEmptyListStartsNoJob) {
  region_.list.body = ListReply({});
  Answer a = Request();
  EXPECT_EQ(a.error, "");
  // The count alone, with no process_id, is the whole answer when the region lists nothing.
  EXPECT_EQ(a.body, "{\"n_exams\":0\r\n}");
  EXPECT_FALSE(IsProcessRunning("exams"));
  std::vector<HttpRequest> calls = region_.Calls("sync_list");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/webservice/app.test_plan/execute") << "the trailing / dropped";
  // "all" comes from the missing id, and 7 from the number set in SetUp.
  EXPECT_NE(calls[0].body.find("<wsdl:syncRequest><exam_id>all</exam_id><ou_id>7</ou_id>"),
            std::string::npos)
      << calls[0].body;
  EXPECT_NE(calls[0].body.find("<login/><password/>"), std::string::npos) << calls[0].body;
}

// The list is fetched within the request itself, before any job exists, so these failures reach
// the caller as an exception and not as a job message.
TEST_F(ExamSyncJobTest, ABadListAnswerFailsTheRequest) {
  struct Case {
    std::string name;
    HttpReply reply;
    std::string expected;  // a prefix
  };
  // The cases go one level deeper each time. The HTML text is well-formed markup and still counts
  // as not XML, while a bare XML declaration gets past that check and fails on the missing root;
  // after that the Reply, the id and the date_modify are missing in turn.
  const std::vector<Case> cases = {
      {"HTML",
       {200, {}, "<html>maintenance</html>"},
       "Ответ сервера на запрос списка тестирований не соответствует формату XML"},
      {"500", {500, {}, "oops"}, "Ошибка выполнения запроса списка тестирований: "},
      {"no root", {200, {}, "<?xml version=\"1.0\"?>"}, "Не найден элемент SOAP > Root"},
      {"no Reply", {200, {}, Envelope("<Other/>")}, "Не найден элемент SOAP > Body > wsdl:Reply"},
      {"no id",
       {200, {}, Envelope("<wsdl:Reply><exam><date_modify>x</date_modify></exam></wsdl:Reply>")},
       "Не найден элемент SOAP > Body > wsdl:Reply[] > id"},
      {"no date_modify",
       {200, {}, Envelope("<wsdl:Reply><exam><id>1</id></exam></wsdl:Reply>")},
       "Не найден элемент SOAP > Body > wsdl:Reply[] > date_modify"},
  };
  for (const Case& c : cases) {
    region_.list = c.reply;
    // The second Request() is part of the failure message, which gtest evaluates only when the
    // comparison fails, so a passing case sends one request.
    EXPECT_EQ(Request().error.rfind(c.expected, 0), 0u) << c.name << ": " << Request().error;
  }
  MutableSettings().TestSyncRegServerPath = "";
  // Counted after the loop, so an unchanged number shows that the empty path is refused before
  // anything goes out.
  const size_t sent = region_.peer.Requests().size();
  EXPECT_EQ(Request().error,
            "Ошибка выполнения запроса списка тестирований: В параметрах интерфейса не указан "
            "параметр URI");
  EXPECT_EQ(region_.peer.Requests().size(), sent) << "nothing is sent";
  EXPECT_FALSE(IsProcessRunning("exams"));
}

// One test: downloaded and imported, the assignments sent and their remote
// job polled five times 15 seconds apart, then the blanks.
TEST_F(ExamSyncJobTest, OneTestRunsEveryStepAndWaitsForTheRemoteJob) {
  // The waits between polls run on this clock, so their length can be checked exactly without the
  // test taking that long.
  testkit::FakeClock clock(EncodeDateTime(2026, 3, 1, 12, 0, 0, 0));
  testkit::ScopedClock scoped(clock);
  AddBlanksRows();
  // The id holds a space and the characters ?, = and #, which would change the meaning of the
  // poll's query if they went in unescaped.
  region_.post.body = Queued("remote 1?x=2#y");
  std::vector<int64_t> pollTimes;
  // The time is recorded before the answer is chosen, so the count includes the current poll:
  // polls 1 to 4 say state 1 and the fifth says 2.
  region_.peer.OnCall("GET", "/webservice/heartbeat/execute", [&](const HttpRequest&) {
    pollTimes.push_back(clock.MonotonicMs());
    return HttpReply{200,
                     {},
                     Poll(pollTimes.size() < 5 ? 1 : 2,
                          "[01.03.26 12:00:00] first\r\n[01.03.26 12:00:01] second\r\n"
                          "[01.03.26 12:00:02] third")};
  });
  const std::vector<std::string> lines = Sync("42");
  std::vector<HttpRequest> posts = region_.Calls("sync_post");
  ASSERT_EQ(posts.size(), 1u);
  // The unpacked text is needed for its length, which the job reports in its own messages as the
  // uncompressed size.
  const std::string local = UnpackContainerPart(posts[0].body, "content.xml", 1 << 20);
  EXPECT_EQ(local.rfind("<?xml", 0), 0u);
  EXPECT_NE(local.find("<package"), std::string::npos) << local;
  // The exact list fixes the order of the steps. The remote message appears once although five
  // polls returned it, and without its first line; its other lines keep the region's time stamps,
  // while those of the job's own lines have been removed by MessageLines.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "Запрашиваем данные по тестированию 42",
          "Дата и время создания файла: 01.03.2026 10:00:00", "Участвуют все ОУ",
          "Назначено вариантов: 0", "Назначено участников: 0", "Загружено экспертов: 0",
          "Назначено экспертов: 0", "Загружено файлов в БД: 0", "Обновлено метаданных: 0",
          "Всего файлов 0, из них обработано успешно 0 , не смогли обработать 0",
          "Формируем пакет с локальными данными по тестированиям",
          "> Размер несжатого файла " + std::to_string(local.size()),
          "> Пакет получен сервером, ждем подтверждения", "[01.03.26 12:00:01] second",
          "[01.03.26 12:00:02] third", "Формируем пакет с данными сканирования по тестированию",
          "> Пакет бланков тестирования получен сервером, обработка завершена",
          "Синхронизация завершена"}));
  ASSERT_EQ(pollTimes.size(), 5u);
  // Five polls give four gaps, each of exactly 15000 ms.
  for (size_t i = 1; i < pollTimes.size(); ++i) EXPECT_EQ(pollTimes[i] - pollTimes[i - 1], 15000);
  std::vector<HttpRequest> polls = region_.Calls("poll");
  // The space becomes %20, ? becomes %3F, = becomes %3D and # becomes %23; the journal line
  // checked at the end has the id as the region sent it.
  EXPECT_EQ(polls[0].query, "soapaction=process&id=remote%201%3Fx%3D2%23y");
  EXPECT_EQ(posts[0].query, "ou_id=7");
  EXPECT_EQ(posts[0].Header("Content-Type").rfind("application/json", 0), 0u);
  std::vector<HttpRequest> blanks = region_.Calls("sync_blanks");
  ASSERT_EQ(blanks.size(), 1u);
  // The blanks need the test's number beside the institution's, whereas the assignments above are
  // sent with ou_id alone.
  EXPECT_EQ(blanks[0].query, "ou_id=7&exam_id=42");
  EXPECT_EQ(blanks[0].body.substr(0, 8), "RSPFILE1");
  EXPECT_EQ(Args("UT_TEST_IMPORT_P1_3"), "42;1") << "the synchronisation's import method";
  EXPECT_EQ(Args("UT_TEST_EXPORT_LOCAL"), "42");
  EXPECT_EQ(Args("UT_TEST_EXPORT_B0"), "42;1");
  EXPECT_NE(Journal().find("Пакет remote 1?x=2#y, завершено, результат: "), std::string::npos);
}

// The container of the test the request names, from its exam_id.
HttpReply ContainerFor(const HttpRequest& r) {
  // 9 is the length of <exam_id>, and the id runs to the next <: <exam_id>43</exam_id> gives 43.
  // The request must contain the element, as nothing here checks for its absence.
  const size_t at = r.body.find("<exam_id>") + 9;
  const std::string id = r.body.substr(at, r.body.find('<', at) - at);
  return {200, {}, testing::TestContainer(MinimalContent(id), id)};
}

TEST_F(ExamSyncJobTest, AllTestsAreDownloadedAndNoBlanksAreSent) {
  region_.list.body = ListReply({"42", "43"});
  // Takes the place of the fixture's handler, because its single container would fit only one of
  // the two tests; here each sync_get gets the container of the id it names.
  region_.peer.OnCall("POST", "/webservice/app.test_plan/execute", [&](const HttpRequest& r) {
    const std::string action = r.Header("SOAPAction");
    if (action == "sync_list") return region_.list;
    if (action == "sync_get") return ContainerFor(r);
    return HttpReply{200, {}, Queued("")};
  });
  const std::vector<std::string> lines = Sync();
  EXPECT_EQ(lines.back(), "Синхронизация завершена");
  std::vector<std::string> asked;
  // Only the download lines are kept, which shows that both tests are fetched, once each and in
  // the order of the list.
  for (const std::string& line : lines) {
    if (line.starts_with("Запрашиваем данные")) asked.push_back(line);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"Запрашиваем данные по тестированию 42",
                                             "Запрашиваем данные по тестированию 43"}));
  // Blanks belong to a run for one named test; without an id the step is left out even though
  // uploads would be answered.
  EXPECT_EQ(region_.Calls("sync_blanks").size(), 0u);
  EXPECT_EQ(Args("UT_TEST_EXPORT_LOCAL"), "<null>") << "all tests";
}

// Each case breaks one step for test 42 and expects the job to end normally as a process, with the
// error as its last message line.
TEST_F(ExamSyncJobTest, AFailedStepEndsTheJobWithItsText) {
  struct Case {
    std::string name;
    // Changes the region's answers just before the run; the fields it may touch are put back at
    // the start of the next case.
    std::function<void()> script;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"another test's container",
       [&] { region_.container.body = testing::TestContainer(MinimalContent("43"), "43"); },
       "Ошибка: Файл не соответствует выбранному тестированию. Если вы хотите импортировать "
       "новое тестирование, воспользуйтесь кнопкой импорта в основном списке"},
      {"the upload answered 500",
       [&] {
         region_.post = HttpReply{500, {}, "oops"};
       },
       "Ошибка: Ошибка выполнения запроса с данными назначений на тестирования: Ошибка отправки "
       "запроса"},
      {"an HTML upload answer",
       [&] {
         region_.post = HttpReply{200, {}, "<html/>"};
       },
       "Ошибка: Ответ сервера на запрос с данными назначений на тестирования не соответствует "
       "формату XML"},
      {"a poll without state_id",
       [&] {
         region_.post.body = Queued("remote-1");
         region_.peer.On("GET", "/webservice/heartbeat/execute",
                         {200, {}, "<?xml version=\"1.0\"?><process><message/></process>"});
       },
       "Ошибка: Не найден элемент SOAP > Root > state_id"},
  };
  testkit::FakeClock clock(EncodeDateTime(2026, 3, 1, 12, 0, 0, 0));
  testkit::ScopedClock scoped(clock);
  for (const Case& c : cases) {
    // Undoes the previous case. The heartbeat answer needs no such reset because only the last
    // case replaces it.
    region_.container.body = testing::TestContainer(MinimalContent("42"), "42");
    region_.post = HttpReply{200, {}, Queued("")};
    c.script();
    // The last line must be the error itself, so the usual closing line may not follow it.
    EXPECT_EQ(Sync("42").back(), c.last) << c.name;
  }
  // Counted over all four cases together: each of them named test 42 and would have sent blanks
  // had it gone on.
  EXPECT_EQ(region_.Calls("sync_blanks").size(), 0u) << "later steps do not run";
}

TEST_F(ExamSyncJobTest, ARemoteJobThatNeverEndsIsGivenUpAfterAnHour) {
  testkit::FakeClock clock(EncodeDateTime(2026, 3, 1, 12, 0, 0, 0));
  testkit::ScopedClock scoped(clock);
  region_.post.body = Queued("remote-1");
  region_.peer.On("GET", "/webservice/heartbeat/execute", {200, {}, Poll(1, "working")});
  // No id is given, so no blanks step comes between the wait and the end, and the message about
  // the limit is the last but one.
  const std::vector<std::string> lines = Sync();
  EXPECT_EQ(lines[lines.size() - 2],
            "Ожидание обработки сервером прервано из-за превышения лимита времени");
  // Running out of time is not treated as an error: the job stops waiting, says so and still ends
  // as completed.
  EXPECT_EQ(lines.back(), "Синхронизация завершена");
  // An hour holds 3600 / 15 = 240 intervals, and the poll at the other end of the last one makes
  // 241.
  EXPECT_EQ(region_.Calls("poll").size(), 241u);
}

// A clock set back a day during the first wait.
class BackwardsClock : public Clock {
 public:
  TDateTime Now() override { return now_; }
  // Stays at 0, so this clock shows the passing of time through Now() alone.
  int64_t MonotonicMs() override { return 0; }
  // TDateTime counts in days, hence the division by 86400000 ms. The first sleep takes a whole day
  // off whatever its length; later ones add their own, so 15000 ms would add about 0.00017 of a
  // day.
  void SleepMs(int64_t ms) override { now_ += ++sleeps_ == 1 ? -1.0 : ms / 86400000.0; }

 private:
  TDateTime now_ = EncodeDateTime(2026, 3, 1, 12, 0, 0, 0);
  int sleeps_ = 0;
};

// Measured only against the starting time, the hour would take 25 hours to pass after a step back
// of 24. The wait is expected to end as if the limit had been reached, after a single poll instead
// of 241.
TEST_F(ExamSyncJobTest, AClockSetBackEndsTheWaitAtOnce) {
  BackwardsClock clock;
  testkit::ScopedClock scoped(clock);
  region_.post.body = Queued("remote-1");
  region_.peer.On("GET", "/webservice/heartbeat/execute", {200, {}, Poll(1, "working")});
  const std::vector<std::string> lines = Sync();
  EXPECT_EQ(lines[lines.size() - 2],
            "Ожидание обработки сервером прервано из-за превышения лимита времени");
  EXPECT_EQ(region_.Calls("poll").size(), 1u);
}

TEST_F(ExamSyncJobTest, AJobToldToStopWhileWaitingEndsQuietly) {
  testkit::FakeClock clock(EncodeDateTime(2026, 3, 1, 12, 0, 0, 0));
  // The observer is called with the number of the sleep. The 70th falls before a second poll, so
  // the request to stop arrives in the middle of a wait.
  clock.SetSleepObserver([](int number, int64_t) {
    if (number != 70) return;
    // The list of jobs is shared between threads, so the lock is held while it is searched.
    TLockGuard lock(BackgroundProcessListLock());
    for (const auto& job : BackgroundProcessList()) {
      // This asks the job to stop; the job must notice it during its wait, and Sync() still waits
      // for its real end.
      if (job->Name == "exams") job->Terminate();
    }
  });
  testkit::ScopedClock scoped(clock);
  AddBlanksRows();
  region_.post.body = Queued("remote-1");
  region_.peer.On("GET", "/webservice/heartbeat/execute", {200, {}, Poll(1, "working")});
  const std::vector<std::string> lines = Sync("42");
  // Neither another poll nor the blanks may follow the stop, although the rows for the blanks are
  // there and test 42 is named.
  EXPECT_EQ(region_.Calls("poll").size(), 1u);
  EXPECT_EQ(region_.Calls("sync_blanks").size(), 0u);
  // Being told to stop is no failure, so no line may speak of an error.
  for (const std::string& line : lines) EXPECT_EQ(line.find("Ошибка"), std::string::npos) << line;
}

TEST_F(ExamSyncJobTest, ASecondRequestIsRefusedWhileTheJobRuns) {
  // Atomic because the test and the callback, which runs while the first job's download is being
  // answered, use them at the same time.
  std::atomic<bool> release{false}, held{false};
  // Keeps the first job inside its download: held tells the test that the job has got there,
  // release lets it go on.
  region_.onGet = [&] {
    held = true;
    testkit::WaitUntil([&] { return release.load(); });
  };
  Answer first = Request();
  ASSERT_EQ(first.error, "");
  // Without this wait the second request might be made before the first job is known to be at
  // work.
  ASSERT_TRUE(testkit::WaitUntil([&] { return held.load(); }));
  EXPECT_EQ(Request().error, "Процесс синхронизации уже выполняется");
  release = true;
  // The callback refers to this test's local variables, so the job is brought to its end before
  // they go out of scope.
  TEST_WaitForBackgroundProcess(first.job);
  EXPECT_EQ(testing::MessageLines(testing::JobMessage(first.job)).back(),
            "Синхронизация завершена");
}

// Each row is path=value, split at the first =, so a value may contain more of them:
// "content:level=3" gives the path content:level and the value 3. Nothing after the = gives an
// empty string, the word null gives SQL's null. SEQ starts at 1 in each call, so one call should
// carry all rows of a procedure.
void Insert(TZConnection& c, const std::string& proc, const std::vector<std::string>& rows) {
  int seq = 0;
  for (const std::string& row : rows) {
    const size_t eq = row.find('=');
    const std::string value = row.substr(eq + 1);
    SchoolExec(c, "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('" + proc + "', " +
                      std::to_string(++seq) + ", '" + row.substr(0, eq) + "', " +
                      (value == "null" ? value : "'" + value + "'") + ")");
  }
}

// A true round trip: a second built server as the regional one, with its
// own database; the institution runs here.
TEST(ExamSyncRoundTrip, ATestTravelsDownAndItsParticipantsAndBlanksUp) {
  testkit::FirebirdFixture regionalDb(SchoolOptions());
  auto r = regionalDb.Connect();
  SchoolExec(*r, "insert into FX_EXAM_LIST values (1, 42, '2026-03-01 10:20:30')");
  // The test as the region exports it: number 42 with a name, and below it the lists an import
  // requires, each present but empty.
  std::vector<std::string> content = {"content:owner_id=1", "content:level=3", "exam:id=42",
                                      "exam:h_level=3", "exam:obj_name=Алгебра"};
  for (const char* list : {"exam:ou", "templates", "structures", "coding", "questions", "tests",
                           "variants", "person_assn", "experts", "expert_assn", "files"}) {
    content.push_back(std::string(list) + "=null");
  }
  Insert(*r, "UT_TEST_EXPORT_P0", content);
  // The region is a separate process with settings of its own, so the changes to MutableSettings()
  // below affect only the institution's side. Both must have the same phrase to open each other's
  // containers.
  testing::ExamServer region(regionalDb, testing::kExamPhrase);
  ASSERT_TRUE(region.Running()) << region.Journal();

  testkit::TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  testkit::FirebirdFixture db(SchoolOptions());
  UseFixtureDatabase(db);
  MutableSettings().ExamContainerPassphrase = testing::kExamPhrase;
  // An empty path gives the bare base address, here without the trailing slash that the fixture
  // above uses.
  MutableSettings().TestSyncRegServerPath = region.Url("");
  auto c = db.Connect();
  SetGen(*c, 7);
  // One participant and one expert of test 42, sent up with the assignments. An empty value after
  // = is stored as an empty string, as in the dates of deletion, so those fields are present
  // without content.
  Insert(*c, "UT_TEST_EXPORT_LOCAL",
         {"member:exam_id=42",
          "member:id=1",
          "member:date_add=2026-03-01T10:00:00Z",
          "member:date_modify=2026-03-01T10:00:00Z",
          "member:date_del=",
          "member:person_id=501",
          "member:local_id=A-1",
          "member:blanks_printed=1",
          "member:level_id=",
          "expert:exam_id=42",
          "expert:id=2",
          "expert:date_add=2026-03-01T10:00:00Z",
          "expert:date_modify=2026-03-01T10:00:00Z",
          "expert:date_del=",
          "expert:person_id=502",
          "expert:role_id=1",
          "expert:second_check=0",
          "expert:teacher_id=",
          "expert:organization_id=",
          "expert:username=",
          "expert:password=",
          "expert:is_active=1",
          "expert:name_last=",
          "expert:name_first=",
          "expert:name_mid=",
          "expert:date_add2=2026-03-01T10:00:00Z",
          "expert:date_modify2=2026-03-01T10:00:00Z",
          "expert:date_del2="});
  // One package, 10, with one file whose file_id is p1; the image written below must match these
  // numbers.
  Insert(*c, "UT_TEST_EXPORT_B0",
         {"content:owner_id=1", "content:level=1", "exam:id=42", "exam:h_level=3",
          "packages:package:id=10", "packages:package:date_add=2026-03-01T10:00:00Z",
          "packages:package:date_modify=2026-03-01T10:00:00Z", "packages:package:ppe_id=5",
          "packages:package:n_files=1", "packages:package:state=1",
          "packages:package:ip_info=10.0.0.7", "packages:package:files:file:id=101",
          "packages:package:files:file:date_add=2026-03-01T10:00:00Z",
          "packages:package:files:file:date_modify=2026-03-01T10:00:00Z",
          "packages:package:files:file:blank_type=1", "packages:package:files:file:side=0",
          "packages:package:files:file:file_id=p1", "packages:package:files:file:hash=h"});
  // The path is made of the exam, the package and the file_id: 42, 10 and p1. The page must exist
  // before the job packs the blanks.
  fs::create_directories(dir.File("examdata/42/10"));
  dir.Write("examdata/42/10/p1.png", "the scanned page");

  // Each poll waits until the regional job it asks about has ended, so that
  // the fake hour never runs out on a loaded machine.
  testkit::FakeClock clock(EncodeDateTime(2026, 3, 1, 12, 0, 0, 0));
  clock.SetSleepObserver([&](int number, int64_t) {
    // Acts on sleeps 60, 120, 180 and so on, and lets the others pass at once.
    if (number % 60 != 0) return;
    testkit::WaitUntil([&] {
      const std::string journal = region.Journal();
      // The end of the blanks job is awaited only when its request is already in the journal.
      // During the first wait, for the assignments, there is no such request, and waiting for its
      // end would hold up the job that has yet to send it.
      const bool blanks = journal.find("Запрос синхронизации бланков") != std::string::npos;
      return journal.find("Синхронизация назначений (7) завершена") != std::string::npos &&
             (!blanks || journal.find("Синхронизация бланков тестирования (7) завершена") !=
                             std::string::npos);
    });
  });
  // Replaces the clock of this process; the regional server is a process apart and keeps real
  // time, which is why the observer has to wait for it.
  testkit::ScopedClock scoped(clock);
  TTestSyncExportProvider p(c.get(), true);
  TStringList params;
  params.Add("id=42");
  p.Params = &params;
  p.Execute();
  const std::string answer(p.ContentData->View());
  const size_t at = answer.find("\"process_id\":\"");
  ASSERT_NE(at, std::string::npos) << answer;
  // Pins the exact start of the answer, including the line break after the count that the empty
  // answer has before its closing brace.
  EXPECT_EQ(answer.rfind("{\"n_exams\":1,\r\n\"process_id\":\"", 0), 0u) << answer;
  const std::string job = answer.substr(at + 14, 36);
  TEST_WaitForBackgroundProcess(job);
  const std::string message = testing::JobMessage(job);
  // Searched as parts of the whole message, because time stamps stand before the lines and other
  // lines come between them.
  for (const char* line :
       {"Запрашиваем данные по тестированию 42", "Формируем пакет с локальными данными",
        "> Пакет получен сервером, ждем подтверждения",
        "Формируем пакет с данными сканирования по тестированию",
        "> Пакет бланков тестирования получен сервером, ждем подтверждения"}) {
    EXPECT_NE(message.find(line), std::string::npos) << line << "\n" << message;
  }
  EXPECT_EQ(message.find("Ошибка"), std::string::npos) << message;
  // The bracket is the end of the time stamp, so the closing words must make up the whole last
  // line.
  EXPECT_TRUE(message.ends_with("] Синхронизация завершена")) << message;

  // Down: the test imported here. Up: members, experts, the package and its
  // image at the regional server.
  EXPECT_EQ(CallLog(*c, "UT_TEST_IMPORT_P1").size(), 1u);
  // Keeps the exam procedures and their order: participant, expert, then the three calls that
  // import the blanks. Other logged calls of the server are left out.
  std::vector<std::string> regional;
  for (const CallLogRow& row : CallLog(*r)) {
    if (row.proc.starts_with("UT_TEST_")) regional.push_back(row.proc);
  }
  // (The container's reads are rolled back with their request.)
  EXPECT_EQ(regional, (std::vector<std::string>{"UT_TEST_SYNC_MEMBER", "UT_TEST_SYNC_EXPERT",
                                                "UT_TEST_IMPORT_B0", "UT_TEST_IMPORT_B1",
                                                "UT_TEST_IMPORT_B2"}));
  // The image arrives under the same relative path in the region's own directory, with its content
  // unchanged.
  EXPECT_EQ(region.Dir().Read("examdata/42/10/p1.png"), "the scanned page");
  MutableSettings().ExamContainerPassphrase.clear();
  MutableSettings().TestSyncRegServerPath.clear();
}

}  // namespace
}  // namespace morvanta
