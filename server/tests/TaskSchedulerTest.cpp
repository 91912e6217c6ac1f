// The scheduler driven cycle by cycle with a clock the test sets: task rows
// of a real database, task runs through test handlers, queues in a folder of
// the test's own, a fake outside service and a mail peer on 127.0.0.1.
#include "server/TaskScheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/NotificationMail.h"
#include "foundation/XMLSerializer.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentCache.h"
#include "server/ContentProviderUnit.h"
#include "server/DataTasks.h"
#include "server/ServerDispatcherUnit.h"
#include "server/ServiceQueues.h"
#include "server/TaskProcess.h"
#include "server/testing/SchoolDatabase.h"
#include "testkit/FakeClock.h"
#include "testkit/HttpPeer.h"
#include "testkit/MailPeer.h"

namespace morvanta {
namespace {

constexpr TDateTime kSecond = 1.0 / 86400.0;

// A clock that any thread reads and the test sets, back as well as forward.
class MovableClock : public Clock {
 public:
  explicit MovableClock(TDateTime now) : now_(now) {}
  TDateTime Now() override { return now_.load(); }
  int64_t MonotonicMs() override { return 0; }
  void SleepMs(int64_t) override {}
  void Add(double seconds) { now_.store(now_.load() + seconds * kSecond); }
  std::atomic<TDateTime> now_;
};

// What the test handlers saw, in the order they ran.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> runs;
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex);
    runs.push_back(what);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::move(runs);
  }
};
Seen seen;

// The queued service: records each request's "n"; a body that is not XML
// fails; "stop=1" asks the task to stop while the request runs.
class TQueueProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TQueueProvider";
  using TContentProvider::TContentProvider;
  static std::string ServiceName() { return "/webservice/sched.test/drain"; }
  static void ResetServiceQueue(const std::string& ref) {
    TContentProvider::ResetServiceQueue(ref);
  }
  void Execute() override {
    if (PostData != nullptr) {
      TXmlDocument body;
      body.LoadFromStream(*PostData);
    }
    seen.Add("queue " + Params->Values("n"));
    const std::string drop = Params->Values("drop");
    if (!drop.empty()) {
      // The queue is cleared under the drain.
      const std::string base = WorkingPath() + "htdata-in/sched.test/drain/" + drop;
      std::remove((base + ".req").c_str());
      std::remove((base + ".pst").c_str());
    }
    const std::string stop = Params->Values("stop");
    if (!stop.empty()) RequestStopByRef("sched.test:drain");
    // A handler that gives up its request because of the stop.
    if (stop == "abort") throw EAbort("");
  }
};

// A run that, asked to stop, takes its time until the test lets it end.
std::atomic<bool> lingerStopping{false};
std::atomic<bool> lingerRelease{false};
class TLingerProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TLingerProvider";
  using TContentProvider::TContentProvider;
  static std::string ServiceName() { return "/webservice/sched.test/linger"; }
  static void ResetServiceQueue(const std::string& ref) {
    TContentProvider::ResetServiceQueue(ref);
  }
  void Execute() override {
    seen.Add("linger");
    while (!StopPending && !lingerRelease) std::this_thread::yield();
    lingerStopping = true;
    while (!lingerRelease) std::this_thread::yield();
  }
};

// The direct service: "fail" raises its text, "mark" becomes the time mark.
class TDirectProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TDirectProvider";
  using TContentProvider::TContentProvider;
  static std::string ServiceName() { return "/webservice/sched.test/direct"; }
  static void ResetServiceQueue(const std::string& ref) {
    TContentProvider::ResetServiceQueue(ref);
  }
  void Execute() override {
    seen.Add(std::string("direct once=") + (RunOnce ? "1" : "0"));
    if (!Params->Values("fail").empty()) throw Exception(Params->Values("fail"));
    if (Params->Values("abort") == "1") throw EAbort("");
    if (Params->Values("resetmark") == "1") {
      // The administrator resets the task's time mark while it runs.
      TLockGuard guard(TaskListLock());
      TaskList().FindByID(Context.TaskID)->LastTimemark = 0;
    }
    SetTaskProgress(this, Context.TaskID, "Половина", 50);
    LastTimemark = Now() - 3600 * kSecond;
  }
};

// A service that only returns once it is asked to stop.
class THangProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "THangProvider";
  using TContentProvider::TContentProvider;
  static std::string ServiceName() { return "/webservice/sched.test/hang"; }
  static void ResetServiceQueue(const std::string& ref) {
    TContentProvider::ResetServiceQueue(ref);
  }
  void Execute() override {
    seen.Add("hang");
    while (!StopPending) std::this_thread::yield();
  }
};

// Stands in for the script runner: a small document to deliver.
class TFakeScriptProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TFakeScriptProvider";
  using TContentProvider::TContentProvider;
  static std::string ServiceName() { return ""; }
  static void ResetServiceQueue(const std::string& ref) {
    TContentProvider::ResetServiceQueue(ref);
  }
  void Execute() override {
    seen.Add("script " + std::string(Entry ? Entry->Name : "?"));
    Writer->OpenTag("package");
    Writer->WriteAttribute("school", "1");
    Writer->OpenTag("pupil");
    Writer->WriteValue("Иванов");
    Writer->CloseTag("pupil");
    Writer->CloseTag("package");
  }
};

constexpr const char* kAppXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<app>
  <name>Планировщик</name>
  <services>
    <service name="drain" type="offline" method="handle" auth="none" outputformat="xml"/>
    <service name="direct" type="offline" method="get" auth="none" outputformat="xml" default="true"/>
    <service name="hang" type="offline" method="get" auth="none" outputformat="xml"/>
    <service name="linger" type="offline" method="get" auth="none" outputformat="xml"/>
    <service name="json" type="offline" method="send" auth="none" outputformat="json"/>
    <service name="soap" type="offline" method="post" auth="none" outputformat="xml"/>
    <service name="online" type="online" method="get" auth="none" outputformat="xml"/>
  </services>
</app>
)";

class SchedulerTest : public SchoolDatabaseTest {
 protected:
  void SetUp() override {
    SchoolDatabaseTest::SetUp();
    seen.Take();
    TEST_ResetTasks();
    InterfacesMigrated = false;
    TEST_ResetContentCache();
    TEST_ResetApplicationRegistry();
    dir_.Write("htdocs/webservice/sched.test/app.xml", kAppXml);
    BuildContentCache();
    RegisterWebServiceTree();
    LoadAllApplications();
    TEST_ResetContentProviderRegistry();
    RegisterContentProvider<TQueueProvider>();
    RegisterContentProvider<TDirectProvider>();
    RegisterContentProvider<THangProvider>();
    RegisterContentProvider<TLingerProvider>();
    SetScriptProviderClass(&ContentProviderClass<TFakeScriptProvider>());
    saved_ = Settings();
    PrepareTaskTable();
    ResetJournal();
  }

  void TearDown() override {
    scheduler_.reset();
    MutableSettings() = saved_;
    SetScriptProviderClass(nullptr);
    TEST_ResetContentProviderRegistry();
    TEST_ResetApplicationRegistry();
    TEST_ResetContentCache();
    TEST_ResetTasks();
  }

  void AddTask(int id, const std::string& ref, const std::string& timing, int enabled = 1,
               const std::string& params = "", const std::string& lastExport = "null") {
    Exec(
        "insert into DC_TASKS (ID, TASK_NAME, TASK_REF, TASK_TIMING, TASK_ENABLED, "
        "TASK_METHOD, TASKPARAMS, LAST_EXPORT) values (" +
        std::to_string(id) + ", 'Задача " + std::to_string(id) + "', '" + ref + "', '" + timing +
        "', " + std::to_string(enabled) + ", '@', " +
        (params.empty() ? "null" : "'" + params + "'") + ", " + lastExport + ")");
  }

  // A cycle, the task threads it started run to their end, and the next
  // cycle (one second later) reaps them.
  void CycleAndReap() {
    scheduler_->Cycle();
    TEST_WaitForTaskThreads();
    clock_.Add(1);
    scheduler_->Cycle();
  }

  struct TaskView {
    TTaskState state;
    std::string status;
    TDateTime lastExport;
  };
  static TaskView Task(int64_t id) {
    TLockGuard guard(TaskListLock());
    TMorvantaTask* t = TaskList().FindByID(id);
    if (t == nullptr) return {TTaskState::tsIdle, "<none>", 0};
    return {t->State, t->StatusText, t->LastExport};
  }

  std::string Queue(const std::string& name) const { return "htdata-in/sched.test/drain/" + name; }

  // Queues requests n=1.. with file times in that order.
  void QueueRequests(const std::vector<std::string>& extra) {
    int n = 1;
    for (const std::string& e : extra) {
      TStringList params;
      params.Add("n=" + std::to_string(n));
      if (!e.empty()) params.Add(e);
      TMemoryStream body;
      body.WriteString(e == "bad" ? "<pkg><truncated" : "<pkg/>");
      const std::string id = "r" + std::to_string(10 - n);  // names against time order
      AddRequestToQueueIn("sched.test", "drain", params, &body, id);
      timespec times[2] = {{1000 + n, 0}, {1000 + n, 0}};
      ::utimensat(AT_FDCWD, dir_.File(Queue(id + ".req")).c_str(), times, 0);
      ++n;
    }
  }

  MovableClock clock_{46083.5};  // 2026-03-02 12:00
  testkit::ScopedClock scoped_{clock_};
  TServerSettings saved_;
  std::unique_ptr<TServerDispatcher> scheduler_ = std::make_unique<TServerDispatcher>();
};

TEST_F(SchedulerTest, AScheduleRunsOnTimeOnceAndWritesItsTimesBack) {
  AddTask(1, "sched.test:direct", "КАЖДЫЕ 5 МИНУТ", 1, "", "'2026-03-02 12:00:00'");
  scheduler_->Cycle();
  EXPECT_EQ(TEST_ProcessCount(), 0);
  clock_.Add(4 * 60 + 58);
  scheduler_->Cycle();
  EXPECT_EQ(TEST_ProcessCount(), 0) << "started early";
  clock_.Add(3);
  CycleAndReap();
  EXPECT_EQ(seen.Take(), std::vector<std::string>{"direct once=0"});
  TaskView t = Task(1);
  EXPECT_EQ(t.state, TTaskState::tsDone);
  EXPECT_EQ(t.status, "Обработка завершена");
  for (int i = 0; i < 3; ++i) CycleAndReap();
  EXPECT_TRUE(seen.Take().empty()) << "ran twice";
  // The handler's progress time is the last action; its mark goes to the row.
  EXPECT_EQ(Scalar("select cast(LAST_TIMEMARK as varchar(30)) from DC_TASKS where ID = 1"),
            "2026-03-02 11:05:01.0000");
  EXPECT_EQ(Scalar("select cast(LAST_EXPORT as varchar(30)) from DC_TASKS where ID = 1"),
            "2026-03-02 12:05:01.0000");
  const std::string journal = Journal();
  EXPECT_EQ(Occurrences(journal, "Запускаем обработку [Задача 1] @30.12.1899 00:00:00"), 1)
      << journal;
  EXPECT_EQ(Occurrences(journal, "Обработка [sched.test.direct] завершена"), 1);
}

TEST_F(SchedulerTest, FailuresEndInTheirStateWithTheMessage) {
  struct Case {
    int id;
    std::string ref;
    std::string params;
    TTaskState state;
    std::string status;
  };
  const std::vector<Case> cases = {
      {1, "sched.test:direct", "fail=Сбой обмена", TTaskState::tsError, "Сбой обмена"},
      {2, "no.such:x", "", TTaskState::tsError, "Не найдено действие: [no.such.x]"},
      {3, "oldstyle", "", TTaskState::tsError, "Не найдено действие: [oldstyle.default]"},
      {4, "sched.test:online", "", TTaskState::tsDone, "Обработка завершена"},
      {5, "sched.test:abort", "abort=1", TTaskState::tsDone, "Обработка завершена"},
  };
  for (const Case& c : cases) AddTask(c.id, c.ref, "КАЖДЫЕ 5 МИНУТ", 1, c.params);
  AddTask(9, "sched.test:direct", "КАЖДЫЕ 99 ЛЕТ");  // refused: never due
  CycleAndReap();
  for (const Case& c : cases) {
    TaskView t = Task(c.id);
    EXPECT_EQ(t.state, c.state) << c.ref;
    EXPECT_EQ(t.status, c.status) << c.ref;
  }
  EXPECT_EQ(Task(9).state, TTaskState::tsIdle);
  const std::string journal = Journal();
  EXPECT_EQ(Occurrences(journal, "При обработке [sched.test.direct] возникла ошибка: Сбой обмена"),
            1)
      << journal;
  EXPECT_EQ(Occurrences(journal, "GetServiceData Не найдено действие: [no.such.x]"), 1);
}

TEST_F(SchedulerTest, AQueueDrainsOldestFirstAndItsFilesGo) {
  AddTask(1, "sched.test:drain", "КАЖДЫЕ 5 МИНУТ");
  QueueRequests({"", "", ""});
  CycleAndReap();
  EXPECT_EQ(seen.Take(), (std::vector<std::string>{"queue 1", "queue 2", "queue 3"}));
  EXPECT_EQ(Task(1).state, TTaskState::tsDone);
  EXPECT_TRUE(PlainFilesOf(dir_.File("htdata-in/sched.test/drain")).empty());
  // Drained requests are deleted, not copied: only exchange handlers keep sent copies.
  EXPECT_FALSE(dir_.Exists("htdata-sent/sched.test/drain"));
  // A drain writes its times into memory only.
  EXPECT_EQ(Scalar("select count(*) from DC_TASKS where ID = 1 and LAST_EXPORT is null"), "1");
  EXPECT_GT(Task(1).lastExport, 0);
}

TEST_F(SchedulerTest, AFailingQueuedRequestStopsTheDrainAndKeepsItsFiles) {
  AddTask(1, "sched.test:drain", "КАЖДЫЕ 5 МИНУТ");
  QueueRequests({"", "bad", ""});
  CycleAndReap();
  EXPECT_EQ(seen.Take(), std::vector<std::string>{"queue 1"});
  TaskView t = Task(1);
  EXPECT_EQ(t.state, TTaskState::tsError);
  EXPECT_EQ(t.status, "Invalid XML data");
  EXPECT_FALSE(dir_.Exists(Queue("r9.req")));
  for (const char* name : {"r8.req", "r8.pst", "r7.req", "r7.pst"})
    EXPECT_TRUE(dir_.Exists(Queue(name))) << name;
  EXPECT_EQ(Occurrences(Journal(),
                        "При обработке [sched.test.drain], файл очереди \"r8.req\", "
                        "возникла ошибка: "),
            1)
      << Journal();
}

// A stop during a drain: a request whose handler finished (and committed)
// goes, even though the stop came while it ran; one whose handler gave up
// because of the stop stays, with every request not yet run.
TEST_F(SchedulerTest, AStopDuringADrainKeepsOnlyTheRequestsNotDone) {
  AddTask(1, "sched.test:drain", "КАЖДЫЕ 5 МИНУТ");
  struct Case {
    const char* stop;
    std::vector<const char*> gone;
    std::vector<const char*> kept;
  };
  for (const Case& c :
       std::vector<Case>{{"stop=1", {"r9.req", "r8.req", "r8.pst"}, {"r7.req", "r6.req", "r6.pst"}},
                         {"stop=abort", {"r9.req"}, {"r8.req", "r8.pst", "r7.req", "r6.req"}}}) {
    SCOPED_TRACE(c.stop);
    std::filesystem::remove_all(dir_.File("htdata-in/sched.test/drain"));
    QueueRequests({"", c.stop, "", ""});
    clock_.Add(301);
    CycleAndReap();
    EXPECT_EQ(seen.Take(), (std::vector<std::string>{"queue 1", "queue 2"}));
    for (const char* name : c.gone) EXPECT_FALSE(dir_.Exists(Queue(name))) << name;
    for (const char* name : c.kept) EXPECT_TRUE(dir_.Exists(Queue(name))) << name;
    EXPECT_EQ(Task(1).state, TTaskState::tsDone);
  }
  EXPECT_EQ(
      Occurrences(Journal(),
                  "Процесс-обработчик для задачи [sched.test:drain] запрошен перезапуск/останов"),
      2);
}

// Requests that vanish while the queue drains (it was cleared) are skipped.
TEST_F(SchedulerTest, ARequestClearedFromTheQueueMidDrainIsSkipped) {
  AddTask(1, "sched.test:drain", "КАЖДЫЕ 5 МИНУТ");
  QueueRequests({"drop=r8", "", ""});
  CycleAndReap();
  EXPECT_EQ(seen.Take(), (std::vector<std::string>{"queue 1", "queue 3"}));
  EXPECT_EQ(Task(1).state, TTaskState::tsDone) << Task(1).status;
  EXPECT_TRUE(PlainFilesOf(dir_.File("htdata-in/sched.test/drain")).empty());
  EXPECT_EQ(Occurrences(Journal(), "файл r8.req удален из очереди, пропускаем"), 1) << Journal();
}

TEST_F(SchedulerTest, ScriptResultsGoToTheOutsideServiceAsJsonOrSoap) {
  testkit::HttpPeer peer;
  peer.On("POST", "/in", {200, {}, "принято"});
  peer.On("POST", "/bad", {500, {}, "отказ"});
  AddTask(1, "sched.test:json", "КАЖДЫЕ 5 МИНУТ", 1, "uri=" + peer.BaseUrl() + "/in");
  AddTask(2, "sched.test:soap", "КАЖДЫЕ 5 МИНУТ", 1, "uri=" + peer.BaseUrl() + "/in");
  AddTask(3, "sched.test:json", "КАЖДЫЕ 5 МИНУТ", 1, "uri=" + peer.BaseUrl() + "/bad");
  CycleAndReap();  // task 3 waits: the same service is running
  CycleAndReap();
  std::vector<std::string> bodies;
  for (const testkit::HttpRequest& r : peer.Requests()) bodies.push_back(r.path + " " + r.body);
  std::sort(bodies.begin(), bodies.end());
  ASSERT_EQ(bodies.size(), 3u);
  // JSON carries what is inside the root; SOAP the whole document.
  EXPECT_EQ(bodies[0], "/bad {\"school\": \"1\",\"pupil\":\"Иванов\"}");
  EXPECT_EQ(bodies[1],
            "/in <?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<package school=\"1\"><pupil>Иванов</pupil></package>");
  EXPECT_EQ(bodies[2], "/in {\"school\": \"1\",\"pupil\":\"Иванов\"}");
  EXPECT_EQ(Task(1).state, TTaskState::tsDone);
  EXPECT_EQ(Task(2).state, TTaskState::tsDone);
  EXPECT_EQ(Task(3).state, TTaskState::tsError);
  EXPECT_EQ(Task(3).status, "Ошибка обмена данными: отказ");
  EXPECT_EQ(Occurrences(Journal(), "[sched.test.json] ответ сервера: принято"), 1);
}

TEST_F(SchedulerTest, RunTaskStartsOnDemandOnceAndRefusesWhatItCannotRun) {
  AddTask(1, "sched.test:direct", "КАЖДЫЕ 5 МИНУТ", 1, "", "'2026-03-02 12:00:00'");
  AddTask(2, "sched.test:soap", "КАЖДЫЕ 5 МИНУТ", 0);
  AddTask(3, "sched.test:hang", "КАЖДЫЕ 5 МИНУТ", 1, "", "'2026-03-02 12:00:00'");
  scheduler_->Cycle();
  RunTask("sched.test", "hang");
  RunTask("sched.test", "hang");
  EXPECT_EQ(TEST_ProcessCount(), 1);
  EXPECT_EQ(Occurrences(Journal(), "Процесс-обработчик для [sched.test:hang] уже запущен"), 1);
  struct Case {
    const char* app;
    const char* service;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"none", "x", "Приложение none не найдено"},
           {"sched.test", "x", "Сервис sched.test:x не найден"},
           {"sched.test", "json", "Обработчик указанной задачи не найден"},
           {"sched.test", "soap",
            "Нельзя запустить запрещенную к выполнению задачу. Разрешите задачу, и затем "
            "выполните запуск"}}) {
    try {
      RunTask(c.app, c.service);
      ADD_FAILURE() << c.service;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  RunTask("sched.test", "direct");
  // Shut-down asks the hanging run to stop and waits for it.
  scheduler_.reset();
  std::vector<std::string> runs = seen.Take();
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"direct once=1", "hang"}));
  scheduler_ = std::make_unique<TServerDispatcher>();
  MutableSettings().IODisabled = true;
  try {
    RunTask("sched.test", "direct");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Запуск задач запрещен настройкой IODisabled=1 в файле конфигурации");
  }
}

TEST_F(SchedulerTest, TheTableIsReadAgainWhenTheClockGoesBackOrATaskChanged) {
  scheduler_->Cycle();
  AddTask(1, "sched.test:direct", "КАЖДЫЕ 5 МИНУТ", 0);
  clock_.Add(30);
  scheduler_->Cycle();
  EXPECT_EQ(Task(1).status, "<none>");
  clock_.Add(-3600);
  scheduler_->Cycle();
  EXPECT_EQ(Task(1).status, "");
  Exec("delete from DC_TASKS where ID = 1");
  clock_.Add(1);
  scheduler_->Cycle();
  EXPECT_EQ(Task(1).status, "");
  TasksChanged = true;
  scheduler_->Cycle();
  EXPECT_EQ(Task(1).status, "<none>");
}

// A failed read changes no task: a run ended meanwhile is not taken for a
// task never run, due again at once.
TEST_F(SchedulerTest, AFailedReadKeepsTheTableAndItsTimes) {
  AddTask(1, "sched.test:drain", "КАЖДЫЕ 5 МИНУТ", 1);
  scheduler_->Cycle();
  TEST_WaitForTaskThreads();
  UseDatabase(db_.DatabasePath() + ".missing");
  clock_.Add(61);
  scheduler_->Cycle();  // the read fails; the run is still reaped
  EXPECT_EQ(TEST_ProcessCount(), 0);
  EXPECT_EQ(Task(1).state, TTaskState::tsDone);
  EXPECT_EQ(Occurrences(Journal(), "Ошибка при синхронизации задач: "), 1) << Journal();
  UseDatabase(db_.DatabasePath());
  clock_.Add(61);
  CycleAndReap();
  EXPECT_EQ(TEST_ProcessCount(), 0);
  EXPECT_EQ(Occurrences(Journal(), "Запускаем обработку [Задача 1]"), 1) << "ran again at once";
}

// A time mark someone else changed during the run is not overwritten by
// the run's own, in memory or in the row.
TEST_F(SchedulerTest, ATimeMarkResetDuringARunIsKept) {
  AddTask(1, "sched.test:direct", "КАЖДЫЕ 5 МИНУТ", 1, "resetmark=1", "'2026-03-02 12:00:00'");
  Exec("update DC_TASKS set LAST_TIMEMARK = '2026-03-01 00:00:00' where ID = 1");
  scheduler_->Cycle();
  clock_.Add(301);
  CycleAndReap();
  EXPECT_EQ(seen.Take(), std::vector<std::string>{"direct once=0"});
  {
    TLockGuard guard(TaskListLock());
    EXPECT_EQ(TaskList().FindByID(1)->LastTimemark, 0);
  }
  EXPECT_EQ(Scalar("select cast(LAST_TIMEMARK as varchar(30)) from DC_TASKS where ID = 1"),
            "2026-03-01 00:00:00.0000");
  EXPECT_EQ(Scalar("select cast(LAST_EXPORT as varchar(30)) from DC_TASKS where ID = 1"),
            "2026-03-02 12:05:01.0000");
}

// Tasks of one reference whose runs last as long as their period take
// turns: the one due longest goes first.
TEST_F(SchedulerTest, TasksSharingAReferenceTakeTurns) {
  AddTask(1, "sched.test:direct", "ПОСТОЯННО");
  AddTask(2, "sched.test:direct", "ПОСТОЯННО");
  scheduler_->Cycle();
  for (int i = 0; i < 6; ++i) {
    TEST_WaitForTaskThreads();
    clock_.Add(16);  // the run lasted its whole period
    scheduler_->Cycle();
  }
  TEST_WaitForTaskThreads();
  const std::string journal = Journal();
  EXPECT_EQ(Occurrences(journal, "Запускаем обработку [Задача 1]"), 4) << journal;
  EXPECT_EQ(Occurrences(journal, "Запускаем обработку [Задача 2]"), 3) << journal;
}

// Changes made through the administration API while the table was being
// read win over the rows read before them.
TEST_F(SchedulerTest, AnAdministratorsChangeWinsOverAReadStartedBeforeIt) {
  AddTask(1, "sched.test:direct", "КАЖДЫЕ 5 МИНУТ", 1, "", "'2026-03-02 12:00:00'");
  scheduler_->Cycle();
  // The API disables the task after the rows were read, before the merge:
  // the row, the task in memory, then the flag.
  TEST_SetBeforeMerge([this] {
    Exec("update DC_TASKS set TASK_ENABLED = 0 where ID = 1");
    TLockGuard guard(TaskListLock());
    TaskList().FindByID(1)->SetEnabled(false);
    TasksChanged = true;
  });
  clock_.Add(301);
  scheduler_->Cycle();
  TEST_SetBeforeMerge(nullptr);
  TEST_WaitForTaskThreads();
  EXPECT_EQ(Task(1).state, TTaskState::tsDisabled);
  EXPECT_EQ(Occurrences(Journal(), "Запускаем обработку [Задача 1]"), 0);
}

// Once shut-down begins no task starts, also on demand while a run still
// ends: the run is still in the process list and waited for.
TEST_F(SchedulerTest, OnceShutDownBeginsNoTaskStartsAndRunsAreWaitedFor) {
  lingerStopping = false;
  lingerRelease = false;
  AddTask(1, "sched.test:linger", "КАЖДЫЕ 5 МИНУТ", 1, "", "'2026-03-02 12:00:00'");
  AddTask(2, "sched.test:direct", "КАЖДЫЕ 5 МИНУТ", 1, "", "'2026-03-02 12:00:00'");
  scheduler_->Cycle();
  RunTask("sched.test", "linger");
  std::thread shutdown([&] { scheduler_.reset(); });
  while (!lingerStopping) std::this_thread::yield();
  for (const char* service : {"linger", "direct"}) {
    try {
      RunTask("sched.test", service);
      ADD_FAILURE() << service << " started during shut-down";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Сервер останавливается, запуск задач невозможен");
    }
  }
  EXPECT_EQ(TEST_ProcessCount(), 1);
  lingerRelease = true;
  shutdown.join();
  EXPECT_EQ(seen.Take(), std::vector<std::string>{"linger"});
  EXPECT_EQ(TEST_ProcessCount(), 0);
}

TEST_F(SchedulerTest, TheLegacyInterfacesSectionMovesIntoTheTasksOnce) {
  Exec(
      "insert into DC_TASKS (ID, TASK_NAME, TASK_REF, TASK_TIMING, TASK_ENABLED, TASK_METHOD) "
      "values (7, 'Старая', 'sched.test:soap', 'КАЖДЫЕ 5 МИНУТ', 0, 'exchange1')");
  dir_.Write("settings.ini",
             "[System]\nPort=8080\n[Interfaces]\n"
             "exchange1={type:json\\u0001uri:http://127.0.0.1:9/a\\u0001name:x\\u0001login:u}\n");
  scheduler_->Cycle();
  EXPECT_EQ(Scalar("select TASKPARAMS from DC_TASKS where ID = 7"),
            "uri=http://127.0.0.1:9/a\r\nlogin=u\r\n");
  EXPECT_EQ(dir_.Read("settings.ini"), "[System]\nPort=8080\n");
  EXPECT_EQ(Occurrences(Journal(), "Сохраняем изменения по задаче 7, Старая"), 1);
  EXPECT_EQ(Occurrences(Journal(), "Конвертация формата успешно завершена"), 1);
}

TEST_F(SchedulerTest, TheAlarmLetterGoesOutOncePerHourOfChecks) {
  testkit::MailPeer mail;
  TSmtpSettings smtp = SmtpSettings();
  TSmtpSettings previous = smtp;
  smtp.server.host = "127.0.0.1";
  smtp.server.port = mail.Port();
  smtp.server.tls = TMailTls::None;
  SetSmtpSettings(smtp);
  MutableSettings().AdminAddress = "SMTP:admin@school.test";
  MutableSettings().MemoryFreeLimit = INT64_MAX;
  MutableSettings().DiskFreeLimit = 0;
  for (int i = 0; i < 720; ++i) scheduler_->CheckResources();
  ASSERT_TRUE(mail.WaitForMessages(1, 10000));
  std::vector<std::string> messages = mail.Messages();
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("X-RcptTo: admin@school.test"), std::string::npos);
  EXPECT_EQ(Occurrences(Journal(), "] RAM: "), 60);
  // The next letter after an hour of checks, now naming the disk too.
  MutableSettings().DiskFreeLimit = INT64_MAX;
  scheduler_->CheckResources();
  ASSERT_TRUE(mail.WaitForMessages(2, 10000));
  EXPECT_EQ(mail.Messages().size(), 2u);
  // Without a mail server the failure is journalled and checking goes on.
  smtp.server.port = 9;
  SetSmtpSettings(smtp);
  auto other = std::make_unique<TServerDispatcher>();
  EXPECT_NO_THROW(other->CheckResources());
  SetSmtpSettings(previous);
}

TEST_F(SchedulerTest, HeartbeatDocumentXmlAndJson) {
  {
    TLockGuard guard(TaskListLock());
    InstalledModules().Add("MV=Morvanta,1.2.3.4,1024");
    InstalledModules().Add("17=FIAS,3.1.0.7,99");
    TMorvantaTask& a = TaskList().Add();
    a.ID = 12;
    a.Name = "Выгрузка \"дневника\"";
    a.TaskRef = "velistra.dnevnik:default";
    a.SetEnabled(true);
    a.StatusText = "Обработка завершена";
    a.State = TTaskState::tsDone;
    a.LastExport = 46083.5 + 90 * kSecond;
    a.LastTimemark = 46082.25;
    TMorvantaTask& news = TaskList().Add();
    news.ID = NewsTaskID;
    news.Name = "Новости";
    news.TaskRef = "velistra.rks:*news";
  }
  TMemoryStream out;
  {
    TXmlWriter writer(&out);
    WriteHeartBeatData(writer);
    writer.CloseTag("connection");
  }
  EXPECT_EQ(std::string(out.View()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<connection>\r\n\t<apps>\r\n"
            "\t\t<module name=\"Morvanta\" version=\"1.2.3.4\" size=\"1024\" />\r\n"
            "\t\t<module name=\"FIAS\" version=\"3.1.0.7\" size=\"99\" />\r\n\t</apps>\r\n"
            "\t<tasks>\r\n\t\t<task id=\"12\" name=\"Выгрузка &quot;дневника&quot;\" "
            "service=\"velistra.dnevnik:default\" enabled=\"1\" status=\"Обработка завершена\" "
            "state=\"3\" lastaction=\"2026-03-02T12:01:30\" lasttm=\"2026-03-01T06:00:00\" />\r\n"
            "\t\t<task id=\"-10000\" name=\"Новости\" service=\"velistra.rks:*news\" "
            "enabled=\"0\" status=\"\" state=\"0\" lastaction=\"1899-12-30T00:00:00\" "
            "lasttm=\"1899-12-30T00:00:00\" />\r\n\t</tasks>\r\n</connection>\r\n");
  // A JSON reply is the same events built into a document and turned into JSON.
  TXmlDocument document;
  {
    TXmlMemoryWriter2 writer(&document);
    WriteHeartBeatData(writer);
    writer.CloseTag("connection");
  }
  // The document marks no arrays, so repeated elements repeat their key.
  EXPECT_EQ(
      EncodeJson(document.Root()),
      "{\"apps\":{\"module\":{\"name\": \"Morvanta\",\"version\": \"1.2.3.4\",\"size\": "
      "\"1024\"},\"module\":{\"name\": \"FIAS\",\"version\": \"3.1.0.7\",\"size\": \"99\"}},"
      "\"tasks\":{\"task\":{\"id\": \"12\",\"name\": \"Выгрузка \\u0022дневника\\u0022\","
      "\"service\": \"velistra.dnevnik:default\",\"enabled\": \"1\",\"status\": \"Обработка "
      "завершена\",\"state\": \"3\",\"lastaction\": \"2026-03-02T12:01:30\",\"lasttm\": "
      "\"2026-03-01T06:00:00\"},\"task\":{\"id\": \"-10000\",\"name\": \"Новости\",\"service\": "
      "\"velistra.rks:*news\",\"enabled\": \"0\",\"status\": \"\",\"state\": \"0\","
      "\"lastaction\": \"1899-12-30T00:00:00\",\"lasttm\": \"1899-12-30T00:00:00\"}}}");
}

TEST_F(SchedulerTest, BeforeTheFirstReadTheHeartbeatIsEmpty) {
  TMemoryStream out;
  {
    TXmlWriter writer(&out);
    WriteHeartBeatData(writer);
    writer.CloseTag("connection");
  }
  EXPECT_EQ(std::string(out.View()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<connection>\r\n\t<apps />\r\n"
            "\t<tasks />\r\n</connection>\r\n");
  // The first read lists the server itself.
  scheduler_->Cycle();
  TLockGuard guard(TaskListLock());
  ASSERT_EQ(InstalledModules().Count(), 1);
  EXPECT_EQ(InstalledModules().Strings(0).rfind("MV=Morvanta,", 0), 0u);
}

}  // namespace
}  // namespace morvanta
