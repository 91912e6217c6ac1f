// Times across time zones: the creation stamp written in UTC from the local
// clock and read back in local time; an institution's dates without zone
// taken as UTC and passed in local time. This process runs with TZ=Asia/Vladivostok
// (UTC+10), set by its test entry, since the variable changes the whole
// process.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exams/TestExportHandlerUnit.h"
#include "exams/TestSyncHandlers.h"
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
#include "server/testing/SetClock.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

TEST(ExamStampZone, AStampOfTheDaysLastSecondUtcIsReadAsTheNextMorning) {
  // 2026-03-01 23:59:59 UTC is 09:59:59 on the 2nd in Vladivostok.
  ASSERT_EQ(LocalDateTimeToUnix(EncodeDateTime(2026, 3, 2, 9, 59, 59, 0)), 1772409599)
      << "the test entry must set TZ=Asia/Vladivostok";
  testkit::TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  testkit::FirebirdFixture db(SchoolOptions());
  UseFixtureDatabase(db);
  MutableSettings().ExamContainerPassphrase = "Exam-Containers-24-chars";
  auto c = db.Connect();
  SchoolExec(*c,
             "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values "
             "('UT_TEST_EXPORT_P0', 1, 'content:owner_id', '1')");
  SchoolExec(*c,
             "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values "
             "('UT_TEST_EXPORT_P0', 2, 'content:level', '1')");
  SchoolExec(*c,
             "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values "
             "('UT_TEST_EXPORT_P0', 3, 'exam:h_level', '1')");

  testing::SetClock clock(EncodeDateTime(2026, 3, 2, 9, 59, 59, 0));
  Clock* old = TEST_SetClock(&clock);
  TTestExportProvider p(c.get(), true);
  TStringList params;
  params.Add("id=5");
  p.Params = &params;
  p.Execute();
  TEST_SetClock(old);
  const std::string bytes(p.ContentData->View());
  EXPECT_EQ(bytes.substr(60, 20), "2026-03-01T23:59:59Z");

  TStringStream stream(bytes);
  TZReadOnlyQuery q;
  q.SetConnection(c.get());
  TStringList log;
  ReadTestContainer(stream, q, "1", "5", 0, log, nullptr);
  EXPECT_EQ(log.Strings(0), "Дата и время создания файла: 02.03.2026 09:59:59");
  MutableSettings().ExamContainerPassphrase.clear();
}

// An institution's member dates: no zone counts as UTC, passed in local time.
TEST(ExamStampZone, MemberDatesWithoutZoneArePassedInLocalTime) {
  testkit::TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  testkit::FirebirdFixture db(SchoolOptions());
  UseFixtureDatabase(db);
  MutableSettings().ExamContainerPassphrase = "Exam-Containers-24-chars";
  const std::string zip = PackContainerPart(
      "content.xml",
      "<package><member><exam_id>42</exam_id><id>1</id><date_add>2026-03-01T10:00:00</date_add>"
      "<date_modify>2026-03-01T10:00:00Z</date_modify><date_del>2026-03-01T13:00:00+03:00"
      "</date_del><person_id>5</person_id><local_id>L</local_id><blanks_printed>0"
      "</blanks_printed><level_id></level_id></member></package>");
  auto c = db.Connect();
  TTestSyncFilePostProvider p(c.get(), true);
  TStringList params;
  params.Add("ou_id=7");
  p.Params = &params;
  TStringStream post(zip);
  p.PostData = &post;
  p.Execute();
  const std::string body(p.ContentData->View());
  const size_t at = body.find("<process_id>");
  ASSERT_NE(at, std::string::npos) << body;
  TEST_WaitForBackgroundProcess(body.substr(at + 12, 36));
  std::vector<CallLogRow> calls = CallLog(*c, "UT_TEST_SYNC_MEMBER");
  ASSERT_EQ(calls.size(), 1u);
  const std::string local = "2026-03-01 20:00:00.0000";
  EXPECT_EQ(calls[0].args, "42;7;1;" + local + ";" + local + ";" + local + ";5;L;0;<null>");
  MutableSettings().ExamContainerPassphrase.clear();
}

}  // namespace
}  // namespace morvanta
