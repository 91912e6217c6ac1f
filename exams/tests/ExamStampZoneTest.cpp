// The creation stamp across time zones: written in UTC from the local clock
// and read back in local time. This process runs with TZ=Asia/Vladivostok
// (UTC+10), set by its test entry, since the variable changes the whole
// process.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exams/TestExportHandlerUnit.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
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

}  // namespace
}  // namespace morvanta
