// Background jobs on real threads: started, polled, finished, failed,
// dropped after their time (on a clock moved by hand), many at once, and
// stopped at shut-down; the poll's replies byte for byte.
#include "server/BackgroundProcessManagerUnit.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/qvLogs.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServerSettings.h"
#include "testkit/FakeClock.h"
#include "testkit/TempDir.h"
#include "testkit/TextShape.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

// One gate for all TGateJob threads: opening it releases every waiting job at once. Atomic because
// the test thread writes it while the jobs read it.
std::atomic<bool> gateOpen{false};

// Reports that it began, waits for the gate (or a stop), then reports again
// or, with the parameters "fail", raises.
class TGateJob : public TBackgroundProcess {
 public:
  static constexpr const char* StaticClassName = "TGateJob";
  using TBackgroundProcess::TBackgroundProcess;
  const char* ClassName() const override { return StaticClassName; }

 protected:
  void Execute() override {
    // Set before the first message, because the tests wait for that message and then expect a poll
    // to give state 1.
    State = bpsProcessing;
    AppendProcessLog(this, "начато");
    while (!gateOpen.load() && !Terminated()) std::this_thread::yield();
    if (Terminated()) return;
    // Left to escape from Execute(): the failure test finds it again through FatalException() of
    // the ended job.
    if (Params == "fail") throw Exception("Сбой задания");
    AppendProcessLog(this, "готово: <a & b>");
  }
};

class TQuickJob : public TBackgroundProcess {
 public:
  static constexpr const char* StaticClassName = "TQuickJob";
  using TBackgroundProcess::TBackgroundProcess;
  const char* ClassName() const override { return StaticClassName; }

 protected:
  void Execute() override {
    State = bpsProcessing;
    AppendProcessLog(this, Params);
  }
};

// Refuses to be created, as a job whose set-up fails does.
class TRefusingJob : public TBackgroundProcess {
 public:
  static constexpr const char* StaticClassName = "TRefusingJob";
  TRefusingJob(std::string id, std::string name, std::string params)
      : TBackgroundProcess(std::move(id), std::move(name), std::move(params)) {
    // Thrown when the base part is already built, so the base destructor runs, but no object of
    // this class is ever completed and Execute() below is never called.
    throw Exception("Нет каталога обмена");
  }

 protected:
  void Execute() override {}
};

struct TPollReply {
  std::string xml;
  std::string json;
};

class BackgroundProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    TEST_ResetContentProviderRegistry();
    // The poll handler borrows a pool connection like every handler; it
    // never connects it.
    MutableSettings().DatabaseName = dir_.File("unused.fdb");
    // Comes after the registry reset, so that the poll handler which Poll() looks up is registered
    // when the test begins.
    InitializeBackgroundProcessManagerUnit();
    // The TearDown() of the test before leaves the gate open.
    gateOpen = false;
  }
  void TearDown() override {
    // Either the open gate or the stop ends a waiting job. The threads have to be over before dir_
    // goes, since the journal they write to lies in it; this holds also for a test that broke off
    // halfway.
    gateOpen = true;
    StopBackgroundProcesses();
  }

  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  // Runs the registered poll handler as the dispatcher would.
  static TPollReply Poll(const std::string* id) {
    const TContentProviderClass* cls = FindContentProvider("/webservice/heartbeat/process");
    if (cls == nullptr) throw Exception("poll handler not registered");
    TStringList params;
    params.Add("_SourceAddress=127.0.0.1");
    // A null id leaves the parameter out, an empty one sends "id=" with nothing after it, so a
    // test can ask for either.
    if (id != nullptr) params.Add("id=" + *id);
    std::unique_ptr<TContentProvider> handler = cls->Create(nullptr, true);
    // Given by address, so params must outlive the handler; being declared first, it does.
    handler->Params = &params;
    handler->Execute();
    return {handler->Document->GetXml(), EncodeJson(handler->Document->Root())};
  }
  static TPollReply Poll(const std::string& id) { return Poll(&id); }

  // The lock is released on return, so the pointer is good only while the job stays in the list:
  // until a later start drops it or StopBackgroundProcesses() clears it. Null for an unknown id.
  static TBackgroundProcess* Job(const std::string& id) {
    TLockGuard lock(BackgroundProcessListLock());
    for (const auto& job : BackgroundProcessList()) {
      if (job->Id == id) return job.get();
    }
    return nullptr;
  }
  // The id must be that of a listed job, as the result of Job() is used without a test for null.
  static void WaitForMessage(const std::string& id) {
    testkit::WaitUntil([&] { return !Job(id)->Message().empty(); });
  }

  testkit::TempDir dir_;
};

TEST_F(BackgroundProcessTest, JobIsPolledUntilItFinishes) {
  testkit::FakeClock clock(EncodeDateTime(2026, 3, 10, 12, 0, 5, 0));
  testkit::ScopedClock scoped(clock);
  std::string id = StartBackgroundProcess(BackgroundProcessClass<TGateJob>(), "gexport", "");
  EXPECT_TRUE(testkit::MatchesShape(id, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")) << id;
  EXPECT_NE(Journal().find("Запускаем фоновый процесс: TGateJob\r\n"), std::string::npos);
  EXPECT_NE(Journal().find("Запускаем фоновый процесс: TGateJob, выполнено"), std::string::npos);
  EXPECT_TRUE(IsProcessRunning("gexport"));
  EXPECT_FALSE(IsProcessRunning("gimport"));

  WaitForMessage(id);
  TPollReply running = Poll(id);
  EXPECT_EQ(
      running.xml,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<process><state_id>1</state_id><message>[10.03.26 12:00:05] начато</message></process>");
  EXPECT_EQ(running.json, "{\"state_id\":\"1\",\"message\":\"[10.03.26 12:00:05] начато\"}");
  EXPECT_NE(
      Journal().find("Проверка статуса процесса " + id + " -> Статус = 1 (Процесс исполняется)"),
      std::string::npos);

  // Moved before the gate opens, so that the second message is stamped 61 seconds after the first,
  // 12:01:06 against 12:00:05. The other way round the job could still write the old time.
  clock.Advance(61000);
  gateOpen = true;
  TEST_WaitForBackgroundProcess(id);
  EXPECT_FALSE(IsProcessRunning("gexport")) << "an ended thread counts as finished before any poll";
  // IsProcessRunning() above did the marking: an ended thread gets this state when somebody looks.
  // The finish time can be compared exactly because the clock stands still until it is advanced.
  EXPECT_EQ(Job(id)->State.load(), bpsFinished);
  EXPECT_EQ(Job(id)->FinishTime.load(), Now());

  TPollReply done = Poll(id);
  EXPECT_EQ(done.xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<process><state_id>2</state_id><message>[10.03.26 12:00:05] начато&#13;&#10;"
            "[10.03.26 12:01:06] готово: &lt;a &amp; b&gt;</message></process>");
  EXPECT_EQ(done.json,
            "{\"state_id\":\"2\",\"message\":\"[10.03.26 12:00:05] начато\\u000D\\u000A"
            "[10.03.26 12:01:06] готово: <a & b>\"}");
  EXPECT_NE(Journal().find("Проверка статуса процесса " + id + " -> Статус = 2 (Процесс завершен)"),
            std::string::npos);
}

TEST_F(BackgroundProcessTest, PollRefusesMissingAndUnknownIds) {
  std::string id = StartBackgroundProcess(BackgroundProcessClass<TQuickJob>(), "q", "x");
  struct Case {
    const char* id;  // nullptr: no parameter at all
    std::string error;
  } cases[] = {
      {nullptr, "Не указан id фонового процесса"},
      {"", "Не указан id фонового процесса"},
      {"00000000-0000-4000-8000-000000000000",
       "Процесс не найден для id = 00000000-0000-4000-8000-000000000000"},
      {"../../etc/passwd\r\nX", "Процесс не найден для id = ../../etc/passwd\r\nX"},
  };
  for (const Case& c : cases) {
    std::string text = c.id != nullptr ? c.id : "";
    try {
      Poll(c.id != nullptr ? &text : nullptr);
      ADD_FAILURE() << "no error for " << text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
  std::string upper = UpperAscii(id);
  EXPECT_THROW(Poll(upper), Exception) << "ids are compared exactly";
  // A refused poll writes no status line, so an unknown id, even one with a line break in it, adds
  // none to the journal.
  EXPECT_EQ(Journal().find("Проверка статуса процесса"), std::string::npos);
}

TEST_F(BackgroundProcessTest, FailedJobKeepsItsErrorAndEndsFinished) {
  std::string id = StartBackgroundProcess(BackgroundProcessClass<TGateJob>(), "gimport", "fail");
  WaitForMessage(id);
  gateOpen = true;
  TEST_WaitForBackgroundProcess(id);
  std::exception_ptr error = Job(id)->FatalException();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Сбой задания");
  }
  // A failed job ends in the same state 2 as a successful one, so the state in the reply does not
  // tell them apart; the error is kept in FatalException().
  TPollReply reply = Poll(id);
  EXPECT_NE(reply.xml.find("<state_id>2</state_id>"), std::string::npos);
  EXPECT_EQ(reply.xml.find("готово"), std::string::npos) << "the message stays the job's own";
  EXPECT_FALSE(IsProcessRunning("gimport"));
}

TEST_F(BackgroundProcessTest, FinishedJobsAreDroppedAfterTheirTimeWhenTheNextStarts) {
  testkit::FakeClock clock(EncodeDateTime(2026, 3, 10, 9, 0, 0, 0));
  testkit::ScopedClock scoped(clock);
  const TBackgroundProcessClass& quick = BackgroundProcessClass<TQuickJob>();
  std::string polled = StartBackgroundProcess(quick, "a", "a");
  TEST_WaitForBackgroundProcess(polled);
  Poll(polled);  // marks it finished now
  std::string unpolled = StartBackgroundProcess(quick, "b", "b");
  TEST_WaitForBackgroundProcess(unpolled);  // ended, but nobody looked

  // The limit of 0.04 day is 57.6 minutes, so at 57 the marked job still stays.
  clock.Advance(57 * 60 * 1000);
  std::string third = StartBackgroundProcess(quick, "c", "c");
  EXPECT_EQ(Journal().find("Удален завершившийся процесс"), std::string::npos);
  EXPECT_NO_THROW(Poll(polled)) << "57 minutes is within 0.04 day";

  // Now 58 minutes since the first poll. The second poll at 57 did not restart the time, or the
  // job would be one minute old and kept.
  clock.Advance(60 * 1000);
  std::string fourth = StartBackgroundProcess(quick, "d", "d");
  EXPECT_NE(Journal().find("Удален завершившийся процесс " + polled), std::string::npos);
  try {
    Poll(polled);
    ADD_FAILURE() << "a dropped job is still found";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Процесс не найден для id = " + polled);
  }
  EXPECT_NE(Poll(unpolled).xml.find("<state_id>2</state_id>"), std::string::npos)
      << "a job nobody marked finished is kept";
  EXPECT_EQ(Journal().find("Удален завершившийся процесс " + unpolled), std::string::npos);
  TLockGuard lock(BackgroundProcessListLock());
  // Left are the unpolled job, the third and the fourth.
  EXPECT_EQ(BackgroundProcessList().size(), 3u);
}

TEST_F(BackgroundProcessTest, JobsOfOneClassAndNameTakeTurns) {
  const TBackgroundProcessClass& gate = BackgroundProcessClass<TGateJob>();
  std::string first = StartBackgroundProcess(gate, "sync", "");
  std::string second = StartBackgroundProcess(gate, "sync", "");
  std::string other = StartBackgroundProcess(BackgroundProcessClass<TQuickJob>(), "sync", "");
  TBackgroundProcess* second_job = Job(second);
  // Both gate jobs are unfinished, yet the first may go on: a job is held back by one of its class
  // and name that was started before it, not by a later one.
  EXPECT_TRUE(CanStartProcess(gate, Job(first), "sync"));
  EXPECT_FALSE(CanStartProcess(gate, second_job, "sync"));
  EXPECT_TRUE(CanStartProcess(gate, second_job, "other"));
  EXPECT_TRUE(CanStartProcess(BackgroundProcessClass<TQuickJob>(), Job(other), "sync"))
      << "the gate jobs are of another class";

  gateOpen = true;
  TEST_WaitForBackgroundProcess(first);
  EXPECT_FALSE(CanStartProcess(gate, second_job, "sync")) << "only a marked job has finished";
  // Called for its side effect: it marks ended jobs as finished, which is what lets the second one
  // go.
  IsProcessRunning("sync");
  EXPECT_TRUE(CanStartProcess(gate, second_job, "sync"));
}

TEST_F(BackgroundProcessTest, ManyJobsStartedAtOnceAllRunAndReport) {
  constexpr int kThreads = 8;
  constexpr int kJobsPerThread = 25;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run. ids needs no lock: the outer
    // vector keeps its size and each thread appends only to its own inner one.
    starters.emplace_back([t, &ids] {
      for (int i = 0; i < kJobsPerThread; ++i) {
        ids[size_t(t)].push_back(StartBackgroundProcess(BackgroundProcessClass<TQuickJob>(), "many",
                                                        "job " + std::to_string(t * 100 + i)));
      }
    });
  }
  for (std::thread& s : starters) s.join();
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kJobsPerThread; ++i) {
      const std::string& id = ids[size_t(t)][size_t(i)];
      distinct.insert(id);
      TEST_WaitForBackgroundProcess(id);
      TPollReply reply = Poll(id);
      EXPECT_NE(reply.xml.find("<state_id>2</state_id>"), std::string::npos);
      // The numbers do not clash because i stays below 100: thread 3, job 7 is "job 307". The
      // bracket before and the closing tag after keep "job 1" from matching "job 101".
      EXPECT_NE(reply.xml.find("] job " + std::to_string(t * 100 + i) + "</message>"),
                std::string::npos)
          << reply.xml;
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kJobsPerThread));
  EXPECT_FALSE(IsProcessRunning("many"));
}

TEST_F(BackgroundProcessTest, ShutDownStopsAndJoinsRunningJobs) {
  std::string waiting = StartBackgroundProcess(BackgroundProcessClass<TGateJob>(), "long", "");
  std::string quick = StartBackgroundProcess(BackgroundProcessClass<TQuickJob>(), "short", "x");
  // Makes sure the job is already running. The gate stays closed, so only the stop can end it.
  WaitForMessage(waiting);
  StopBackgroundProcesses();  // returns only once the waiting job saw the stop
  EXPECT_FALSE(IsProcessRunning("long"));
  // Stopping empties the list as well, so a poll no longer knows either job, the stopped or the
  // quick one.
  EXPECT_THROW(Poll(waiting), Exception);
  EXPECT_THROW(Poll(quick), Exception);
  // New jobs may still be started afterwards (and are stopped again).
  std::string later = StartBackgroundProcess(BackgroundProcessClass<TGateJob>(), "long", "");
  EXPECT_TRUE(IsProcessRunning("long"));
  StopBackgroundProcesses();
  EXPECT_EQ(Job(later), nullptr);
}

TEST_F(BackgroundProcessTest, JobThatCannotBeCreatedLeavesNothingBehind) {
  try {
    StartBackgroundProcess(BackgroundProcessClass<TRefusingJob>(), "refused", "");
    ADD_FAILURE() << "the constructor's error should reach the caller";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Нет каталога обмена");
  }
  EXPECT_FALSE(IsProcessRunning("refused"));
  // A job whose constructor throws must leave no entry in the list, or later polls and clean-ups
  // would meet one without a job.
  TLockGuard lock(BackgroundProcessListLock());
  EXPECT_TRUE(BackgroundProcessList().empty());
}

TEST_F(BackgroundProcessTest, PollHandlerIsRegisteredAndKeepsItsQueue) {
  const TContentProviderClass* cls = FindContentProvider("/webservice/heartbeat/process");
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->ClassName(), "TProcessStateProvider");
  cls->ResetServiceQueue("heartbeat:process");
  // The reset must not create the queue folder as a side effect.
  EXPECT_FALSE(dir_.Exists("htdata-in")) << "the poller has no queue to reset";
}

}  // namespace
}  // namespace morvanta
