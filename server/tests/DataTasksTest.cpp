// The task table in memory: a task's defaults and state changes, its
// timing, the list operations, progress reports and the clock going back.
#include "server/DataTasks.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/qvLogs.h"
#include "platform/rtl/Clock.h"
#include "server/testing/SetClock.h"
#include "testkit/FakeClock.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// One millisecond as a fraction of a day, the unit in which the clock counts: adding 1000 * kMs
// moves it on by one second.
const double kMs = 1 / kMsPerDay;

using testing::SetClock;

// Gives each test a clock that moves only when the test changes it, a journal in a temporary
// folder and an empty global task table.
class DataTasksTest : public ::testing::Test {
 protected:
  // scoped_ is built from clock_, so clock_ has to stay declared above it: members are initialised
  // in declaration order, whatever the order written here.
  DataTasksTest() : clock_(EncodeDateTime(2025, 3, 10, 12, 0, 0, 0)), scoped_(clock_) {
    TEST_ResetLog(dir_.Path() + "/");
    TEST_ResetTasks();
  }
  // The global table outlives the fixture, so the tasks that a test added to it are dropped here
  // as well.
  ~DataTasksTest() override { TEST_ResetTasks(); }

  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : std::string();
  }

  testkit::TempDir dir_;
  SetClock clock_;
  testkit::ScopedClock scoped_;
};

TEST_F(DataTasksTest, NewTaskDefaults) {
  TMorvantaTasks list;
  TMorvantaTask& task = list.Add();
  EXPECT_EQ(task.Owner, &list);
  EXPECT_EQ(task.Progress, NoProgress);
  // A new task counts as checked at the moment it is added.
  EXPECT_EQ(task.LastCheck, clock_.now_);
  EXPECT_EQ(task.State, TTaskState::tsIdle);
  EXPECT_FALSE(task.Enabled());
  EXPECT_EQ(task.Schedule(), nullptr);
  EXPECT_EQ(task.Params.Count(), 0);
  EXPECT_EQ(task.ID, 0);
  // Pins the number behind the last state used here, so inserting a value ahead of it in the
  // enumeration fails this test.
  EXPECT_EQ(static_cast<int>(TTaskState::tsStopping), 5);
}

TEST_F(DataTasksTest, EnablingNeverChangesTheStateDisablingDoes) {
  TMorvantaTasks list;
  TMorvantaTask& task = list.Add();
  task.SetEnabled(false);  // already off: nothing happens
  EXPECT_EQ(task.State, TTaskState::tsIdle);
  task.SetEnabled(true);
  EXPECT_EQ(task.State, TTaskState::tsIdle);
  task.State = TTaskState::tsProcessing;
  task.SetEnabled(false);
  EXPECT_EQ(task.State, TTaskState::tsDisabled);
  task.SetEnabled(true);
  EXPECT_TRUE(task.Enabled());
  // The flag and the state are separate: after off and on again the task is enabled while its
  // state still says disabled. Code that enables a task must not expect it to return to idle by
  // itself.
  EXPECT_EQ(task.State, TTaskState::tsDisabled);
}

TEST_F(DataTasksTest, RefusedTimingLeavesNoScheduleAndOneJournalLine) {
  TMorvantaTasks list;
  TMorvantaTask& task = list.Add();
  task.Name = "Выгрузка";
  task.SetTiming("*/15 * * * *");
  ASSERT_NE(task.Schedule(), nullptr);
  EXPECT_EQ(task.Schedule()->Minutes(), (std::vector<int>{0, 15, 30, 45}));
  task.SetTiming("*/60 * * * *");  // the old schedule goes too
  EXPECT_EQ(task.Schedule(), nullptr);
  // The refused text is kept although no schedule came of it, so a non-empty Timing() does not
  // mean that Schedule() can be dereferenced.
  EXPECT_EQ(task.Timing(), "*/60 * * * *");
  const std::string journal = Journal();
  const std::string line =
      "Ошибка в настройках тайминга задачи \"Выгрузка\": Период повторения слишком велик или <=0";
  EXPECT_NE(journal.find(line), std::string::npos) << journal;
  // Equal first and last positions mean that the line occurs exactly once.
  EXPECT_EQ(journal.find(line), journal.rfind(line));
  // A timing in words, here in capitals, is accepted as well, and a refused timing does not block
  // a later good one.
  task.SetTiming("КАЖДЫЙ ЧАС");
  ASSERT_NE(task.Schedule(), nullptr);
  EXPECT_GT(task.Schedule()->Period(), 0);
}

TEST_F(DataTasksTest, RunLifecycle) {
  TMorvantaTasks list;
  TMorvantaTask& task = list.Add();
  // Values unlike those a run start sets, so that the resets below can be seen.
  task.LastCheck = 0;
  task.Progress = 40;
  task.StartScheduledRun(clock_.now_);
  EXPECT_EQ(task.State, TTaskState::tsProcessing);
  EXPECT_EQ(task.StatusText, "Начата обработка");
  EXPECT_EQ(task.LastCheck, clock_.now_);
  EXPECT_EQ(task.Progress, NoProgress);

  task.Progress = 50;
  task.MarkStopping();
  EXPECT_EQ(task.State, TTaskState::tsStopping);
  EXPECT_EQ(task.StatusText, "Ожидаем завершения задачи");
  EXPECT_EQ(task.Progress, NoProgress);

  // The first argument tells whether the run failed, the second is its message. A success without
  // a message gets the standard text and progress 100.
  task.FinishRun(false, "");
  EXPECT_EQ(task.State, TTaskState::tsDone);
  EXPECT_EQ(task.StatusText, "Обработка завершена");
  EXPECT_EQ(task.LastResult, "Обработка завершена");
  EXPECT_EQ(task.Progress, 100);

  task.StatusText = "раньше";
  task.LastCheck = 1;
  task.StartRequestedRun();  // on demand: check time and status stay
  EXPECT_EQ(task.State, TTaskState::tsProcessing);
  EXPECT_EQ(task.StatusText, "раньше");
  EXPECT_EQ(task.LastCheck, 1);
  // A message on success is appended to the standard text after a comma.
  task.FinishRun(false, "выгружено 5 записей");
  EXPECT_EQ(task.StatusText, "Обработка завершена, выгружено 5 записей");
  EXPECT_EQ(task.LastResult, task.StatusText);

  task.StartScheduledRun(clock_.now_);
  task.Progress = 70;
  // On failure the message replaces the standard text entirely, and progress is cleared instead of
  // going to 100: 70 becomes NoProgress.
  task.FinishRun(true, "Сервис недоступен");
  EXPECT_EQ(task.State, TTaskState::tsError);
  EXPECT_EQ(task.StatusText, "Сервис недоступен");
  EXPECT_EQ(task.LastResult, "Сервис недоступен");
  EXPECT_EQ(task.Progress, NoProgress);
}

TEST_F(DataTasksTest, ListOperations) {
  TMorvantaTasks list;
  // The id 5 appears twice, at indexes 0 and 2, to show which one a lookup returns; the list does
  // not refuse duplicates.
  for (int64_t id : {5, 7, 5, -10000}) list.Add().ID = id;
  list.GetTask(2).Name = "second five";
  EXPECT_EQ(list.Count(), 4);
  // The address is compared, not the id, because both fives would satisfy an id check: the first
  // match wins.
  EXPECT_EQ(list.FindByID(5), &list.GetTask(0));
  EXPECT_EQ(list.FindByID(NewsTaskID), &list.GetTask(3));
  EXPECT_EQ(list.FindByID(6), nullptr);

  list.Delete(0);
  // With the first five gone, the lookup falls through to its duplicate.
  EXPECT_EQ(list.FindByID(5)->Name, "second five");
  TMorvantaTasks other;
  list.Remove(&other.Add());  // not in this list: left alone
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(other.Count(), 1);
  list.Remove(list.FindByID(7));
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.FindByID(7), nullptr);
  // Two tasks are left, so 0 and 1 are the valid indexes; 2 is the first one past the end.
  EXPECT_THROW(list.Delete(2), EListError);
  EXPECT_THROW(list.GetTask(-1), EListError);
}

TEST_F(DataTasksTest, ProgressReports) {
  TLockGuard guard(TaskListLock());  // re-entrant: the report takes it again
  TMorvantaTask& task = TaskList().Add();
  task.ID = 42;
  task.Progress = 10;

  // A report for an unknown id returns no value and must leave the other task's text, progress and
  // export time alone.
  EXPECT_FALSE(SetTaskProgress(43, "чужая", 50).has_value());
  EXPECT_EQ(task.StatusText, "");
  EXPECT_EQ(task.Progress, 10);
  EXPECT_EQ(task.LastExport, 0);

  // Moves the clock on, so that the time of the report differs from the time the task was added.
  clock_.now_ += 1000 * kMs;
  // A progress of -1 means that only the text and the time are reported; the 10 set above stays.
  std::optional<TDateTime> at = SetTaskProgress(42, "Загружено 10 из 20", -1);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, clock_.now_);
  EXPECT_EQ(task.LastExport, clock_.now_);
  EXPECT_EQ(task.StatusText, "Загружено 10 из 20");
  EXPECT_EQ(task.Progress, 10);

  SetTaskProgress(42, "Загружено 20 из 20", 100);
  EXPECT_EQ(task.Progress, 100);
  SetTaskProgress(42, "", 300);  // one byte is kept
  // 300 is 256 + 44, and the low byte is what remains.
  EXPECT_EQ(task.Progress, 44);
}

TEST_F(DataTasksTest, ProgressFromManyThreads) {
  {
    // The guard sits in its own block so that the lock is free before the threads start. Held
    // across the joins, it would block their reports and the test would never end.
    TLockGuard guard(TaskListLock());
    TaskList().Add().ID = 1;
    TaskList().Add().ID = 2;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Threads 0 and 2 report to task 1, threads 1 and 3 to task 2. Whatever the interleaving,
      // the last report a task gets is the final one of some thread, so it must end at step 100.
      for (int i = 0; i <= 100; ++i) SetTaskProgress(t % 2 + 1, "шаг " + std::to_string(i), i);
    });
  for (std::thread& thread : threads) thread.join();
  TLockGuard guard(TaskListLock());
  EXPECT_EQ(TaskList().FindByID(1)->StatusText, "шаг 100");
  EXPECT_EQ(TaskList().FindByID(2)->Progress, 100);
}

// After the clock goes back an hour, a task that ran "in the future" is
// due again as soon as its schedule says, not an hour later.
TEST_F(DataTasksTest, ClockGoingBackClampsTheLastChecks) {
  TMorvantaTasks list;
  TMorvantaTask& ran = list.Add();
  ran.SetTiming("*/5 * * * *");
  TMorvantaTask& earlier = list.Add();
  // Two hours back, at 10:00, which is still in the past after the clock change.
  const TDateTime earlierCheck = clock_.now_ - 3600000 * 2 * kMs;
  earlier.LastCheck = earlierCheck;
  ran.LastCheck = clock_.now_;  // 12:00:00

  // 3,600,000 less 360,000 ms is 54 minutes, taken from 12:00.
  clock_.now_ -= 3600000 * kMs - 360000 * kMs;  // back to 11:06:00
  // The last check now lies ahead of the clock; unclamped, the task would wait until after 12:00
  // for its next run.
  EXPECT_FALSE(ran.Schedule()->IsDue(ran.LastCheck));
  list.ClampLastChecks(clock_.now_);
  EXPECT_EQ(ran.LastCheck, clock_.now_);
  // Only checks later than the given time are pulled back to it; 10:00 is earlier than 11:06 and
  // stays.
  EXPECT_EQ(earlier.LastCheck, earlierCheck);
  // Four minutes and one millisecond, just past the next five-minute mark after the clamped check.
  clock_.now_ += 240001 * kMs;  // 11:10:00.001
  EXPECT_TRUE(ran.Schedule()->IsDue(ran.LastCheck));
}

TEST_F(DataTasksTest, GlobalsStartEmpty) {
  TLockGuard guard(TaskListLock());
  EXPECT_EQ(TaskList().Count(), 0);
  EXPECT_EQ(InstalledModules().Count(), 0);
  EXPECT_FALSE(TasksChanged.load());
  LockTasks();
  UnlockTasks();
}

}  // namespace
}  // namespace morvanta
