// Timing texts: what is refused with which text, the sets a line allows,
// the period phrases, the next run times, the due check and cron-next.
#include "server/Crontab.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/Clock.h"
#include "server/testing/SetClock.h"
#include "testkit/FakeClock.h"
#include "testkit/Process.h"

namespace morvanta {
namespace {

const char* const kBadFormat = "Формат crontab неверный";
const char* const kWrongPeriod = "Неверный формат периода";
const char* const kPeriodTooLarge = "Период повторения слишком велик или <=0";
const char* const kRangeWithPeriod =
    "При указании периода повторения должен быть задан конкретный диапазон или указан диапазон *";
const char* const kRangeValue = "Недопустимое значение для диапазона";
const char* const kBadValue = "Недопустимое значение параметра";
const std::string kTemplate = "Шаблонная конструкция тайминга некорректно заполнена";

TDateTime At(const char* text) {
  int y, mo, d, h, mi, s;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << text;
  return EncodeDateTime(y, mo, d, h, mi, s, 0);
}

std::string Text(TDateTime value) {
  if (value == -1.0) return "-1";
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", std::round(value * kSecsPerDay) / kSecsPerDay);
}

std::string RefusalOf(const std::string& timing) {
  try {
    TCrontabItem::FromText(timing);
  } catch (const ECrontabException& e) {
    EXPECT_STREQ(e.ClassName(), "ECrontabException");
    return e.Message();
  }
  return "(accepted)";
}

TEST(Crontab, RefusesWithItsTexts) {
  struct Case {
    const char* timing;
    std::string refusal;
  } cases[] = {
      // word counts and empty fields
      {"", kBadFormat},
      {"1 2 3 4", kBadFormat},
      {"   \t", kBadFormat},
      {"0  12 * * *", kBadFormat},
      {"0 12 * *  *", kBadFormat},
      {"ПОСТОЯННО ВСЕГДА", kBadFormat},
      // steps
      {"*/60 * * * *", kPeriodTooLarge},
      {"*/0 * * * *", kPeriodTooLarge},
      {"*/-1 * * * *", kPeriodTooLarge},
      {"0 */24 * * *", kPeriodTooLarge},
      {"0 0 * */13 *", kPeriodTooLarge},
      {"*/x * * * *", kWrongPeriod},
      {"*/ * * * *", kWrongPeriod},
      {"1-5/2/3 * * * *", kWrongPeriod},
      {"*/99999999999 * * * *", kWrongPeriod},
      {"5/10 * * * *", kRangeWithPeriod},
      {"0 0 1 янв-мар/1 *", kRangeWithPeriod},
      {"* * * * пт/2", kRangeWithPeriod},
      {"40-10/10 * * * *", kRangeValue},
      {"0-60/10 * * * *", kRangeValue},
      {"0 0 0-5/1 * *", kRangeValue},
      {"0 0 * 0-12/1 *", kRangeValue},
      // values, names and bare ranges
      {"1-5 * * * *", kBadValue},
      {"0 9 * * 0", kBadValue},
      {"0 9 * * 8", kBadValue},
      {"60 * * * *", kBadValue},
      {"-1 * * * *", kBadValue},
      {"0 24 * * *", kBadValue},
      {"0 0 32 * *", kBadValue},
      {"0 0 0 * *", kBadValue},
      {"0 0 * 13 *", kBadValue},
      {"0 0 * январ *", kBadValue},
      {"0 0 * пн *", kBadValue},
      {"0 0 * * январь", kBadValue},
      {"0 0 * * понедельник,вск", kBadValue},
      {"jan 0 * * *", kBadValue},
      {"1,,2 * * * *", kBadValue},
      {"1, * * * *", kBadValue},
      {"0 1,* * * *", kBadValue},
      {"+5x * * * *", kBadValue},
      // period phrases
      {"КАЖДЫЕ 301 МИНУТ", kTemplate + ", периодичность минут допустима от 1 до 300"},
      {"КАЖДЫЕ 0 МИНУТ", kTemplate + ", периодичность минут допустима от 1 до 300"},
      {"КАЖДЫЕ 99999999999 МИНУТ", kTemplate + ", периодичность минут допустима от 1 до 300"},
      {"КАЖДЫЕ X ЧАСОВ", kTemplate + ", периодичность часов допустима от 1 до 60"},
      {"КАЖДЫЕ 61 ЧАС", kTemplate + ", периодичность часов допустима от 1 до 60"},
      {"каждые -1 дней", kTemplate + ", периодичность дней допустима от 1 до 90"},
      {"КАЖДЫЕ 91 СУТОК", kTemplate + ", периодичность дней допустима от 1 до 90"},
      {"КАЖДЫЕ 7 МЕСЯЦЕВ", kTemplate + ", периодичность месяцев допустима от 1 до 6"},
      {"КАЖДЫЕ 2 НЕДЕЛИ", kBadFormat},
      {"КАЖДУЮ МИНУТУ", kBadFormat},
      {"КАЖДЫЕ  5 МИНУТ", kBadFormat},
      {"КАЖДЫЕ 5 МИНУТ СРАЗУ", kBadFormat},
      {"КАЖДЫЕ", kBadFormat},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalOf(c.timing), c.refusal) << "timing: " << c.timing;
}

TEST(Crontab, FieldsAreSortedSetsOfTheAllowedValues) {
  using V = std::vector<int>;
  std::vector<int> all60(60), all24(24), all31(31);
  for (int i = 0; i < 60; ++i) all60[size_t(i)] = i;
  for (int i = 0; i < 24; ++i) all24[size_t(i)] = i;
  for (int i = 0; i < 31; ++i) all31[size_t(i)] = i + 1;
  struct Case {
    const char* timing;
    V minutes, hours, days, months, weekdays;
  } cases[] = {
      {"*/15 * * * *",
       {0, 15, 30, 45},
       all24,
       all31,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {1, 2, 3, 4, 5, 6, 7}},
      {"10-40/10 8-20/4 */10 */5 */3",
       {10, 20, 30, 40},
       {8, 12, 16, 20},
       {1, 11, 21, 31},
       {1, 6, 11},
       {1, 4, 7}},
      {"45,5,5,30 23,0 31,1 май,ДЕК,3,3 вс,Пн", {5, 30, 45}, {0, 23}, {1, 31}, {3, 5, 12}, {1, 7}},
      {"0 9 * янв пн,пт", {0}, {9}, all31, {1}, {1, 5}},
      {"0 9 * январь ПОНЕДЕЛЬНИК,пятница", {0}, {9}, all31, {1}, {1, 5}},
      {"0 9 * 1 1,5", {0}, {9}, all31, {1}, {1, 5}},
      {"0 0 */31 сентябрь,окт,Ноябрь воскресенье", {0}, {0}, {1}, {9, 10, 11}, {7}},
      {"+ 8-18/1 * * *",
       all60,
       {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
       all31,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {1, 2, 3, 4, 5, 6, 7}},
      // words after the fifth are ignored; blanks at the ends are trimmed
      {" \t0 12 1 1 1 echo hello\r\n", {0}, {12}, {1}, {1}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timing);
    std::unique_ptr<TCrontabItem> item = TCrontabItem::FromText(c.timing);
    EXPECT_EQ(item->Minutes(), c.minutes);
    EXPECT_EQ(item->Hours(), c.hours);
    EXPECT_EQ(item->Days(), c.days);
    EXPECT_EQ(item->Months(), c.months);
    EXPECT_EQ(item->Weekdays(), c.weekdays);
    EXPECT_EQ(item->Period(), 0.0);
    EXPECT_EQ(item->QuarterMinutes(), c.timing[0] == '+');
  }
}

TEST(Crontab, PeriodPhrasesInSinglePrecision) {
  struct Case {
    const char* timing;
    double period;
  } cases[] = {
      {"ПОСТОЯННО", 1.0 / 5760},
      {"  постоянно \t", 1.0 / 5760},
      {"КАЖДЫЕ 5 МИНУТ", double(5.0f / 1440.0f)},
      {"каждые 300 минут", double(300.0f / 1440.0f)},
      {"КАЖДАЯ 3 МИНУТЫ", double(3.0f / 1440.0f)},
      {"КАЖДЫЙ ЧАС", double(1.0f / 24.0f)},
      {"КАЖДЫЕ 7 ЧАСОВ", double(7.0f / 24.0f)},
      {"КАЖДЫХ 2 ЧАСА", double(2.0f / 24.0f)},
      {"КАЖДЫЕ СУТКИ", 1.0},
      {"КАЖДЫЙ ДЕНЬ", 1.0},
      {"КАЖДЫЕ 90 ДНЕЙ", 90.0},
      {"КАЖДЫЕ 2 ДНЯ", 2.0},
      {"КАЖДЫЙ МЕСЯЦ", 30.0},
      {"Каждые 6 месяцев", 180.0},
      {"КАЖДЫЕ 3 МЕСЯЦА", 90.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timing);
    std::unique_ptr<TCrontabItem> item = TCrontabItem::FromText(c.timing);
    EXPECT_EQ(item->Period(), c.period);
    EXPECT_TRUE(item->Minutes().empty() && item->Weekdays().empty());
    const TDateTime from = At("2025-03-10 12:00:00");
    EXPECT_EQ(item->NextRun(from), from + c.period);
  }
  // The stored period is the single-precision one, not the exact fraction.
  EXPECT_NE(TCrontabItem::FromText("КАЖДЫЕ 5 МИНУТ")->Period(), 5.0 / 1440);
  EXPECT_NE(TCrontabItem::FromText("КАЖДЫЙ ЧАС")->Period(), 1.0 / 24);
}

TEST(Crontab, NextRunTimes) {
  struct Case {
    const char* timing;
    const char* from;
    std::vector<std::string> runs;  // each from the one before
  } cases[] = {
      {"30 14 15 * *", "2025-03-10 14:30:20", {"2025-03-15 14:30:00", "2025-04-15 14:30:00"}},
      // leap days
      {"0 0 29 2 *", "2025-03-01 00:00:00", {"2028-02-29 00:00:00", "2032-02-29 00:00:00"}},
      {"0 12 29 2 *", "2096-03-01 00:00:00", {"2104-02-29 12:00:00"}},
      {"0 0 * * *", "2024-02-28 10:00:00", {"2024-02-29 00:00:00", "2024-03-01 00:00:00"}},
      // month and year ends
      {"0 0 31 * *",
       "2025-01-31 00:00:00",
       {"2025-03-31 00:00:00", "2025-05-31 00:00:00", "2025-07-31 00:00:00", "2025-08-31 00:00:00",
        "2025-10-31 00:00:00"}},
      {"0 0 30 * *", "2025-01-30 10:00:00", {"2025-03-30 00:00:00", "2025-04-30 00:00:00"}},
      {"59 23 * * *", "2025-12-31 23:59:00", {"2026-01-01 23:59:00"}},
      {"0 0 1 1 *", "2025-12-31 23:59:59", {"2026-01-01 00:00:00", "2027-01-01 00:00:00"}},
      {"* * * * *", "2025-06-30 23:59:30", {"2025-07-01 00:00:00", "2025-07-01 00:01:00"}},
      {"*/15 * * * *",
       "2025-03-10 10:07:00",
       {"2025-03-10 10:15:00", "2025-03-10 10:30:00", "2025-03-10 10:45:00",
        "2025-03-10 11:00:00"}},
      // weekday AND day of the month
      {"0 0 13 * пт",
       "2025-01-01 00:00:00",
       {"2025-06-13 00:00:00", "2026-02-13 00:00:00", "2026-03-13 00:00:00"}},
      {"0 0 31 * пн",
       "2025-01-01 00:00:00",
       {"2025-03-31 00:00:00", "2026-08-31 00:00:00", "2027-05-31 00:00:00"}},
      {"0 0 29 2 пн", "2025-01-01 00:00:00", {"2044-02-29 00:00:00", "2072-02-29 00:00:00"}},
      {"0 9 * * пн,пт", "2025-03-10 09:00:00", {"2025-03-14 09:00:00", "2025-03-17 09:00:00"}},
      {"30 2 * * вс", "2025-03-29 12:00:00", {"2025-03-30 02:30:00", "2025-04-06 02:30:00"}},
      // the 15-second grid of "+", across minute, hour and year ends
      {"+ * * * *",
       "2025-03-10 12:00:07",
       {"2025-03-10 12:00:15", "2025-03-10 12:00:30", "2025-03-10 12:00:45", "2025-03-10 12:01:00",
        "2025-03-10 12:01:15"}},
      {"+ * * * *", "2025-03-10 12:00:50", {"2025-03-10 12:01:00", "2025-03-10 12:01:15"}},
      {"+ * * * *", "2025-03-10 12:59:50", {"2025-03-10 13:00:00", "2025-03-10 13:00:15"}},
      {"+ * * * *", "2025-12-31 23:59:45", {"2026-01-01 00:00:00", "2026-01-01 00:00:15"}},
      {"+ 8-18/1 * * *",
       "2025-03-10 18:59:30",
       {"2025-03-10 18:59:45", "2025-03-11 08:00:00", "2025-03-11 08:00:15"}},
      {"+ 8 * * *", "2025-03-10 07:00:00", {"2025-03-10 08:00:00"}},
      // never again
      {"0 0 31 2 *", "2025-01-01 00:00:00", {"-1"}},
      {"0 0 30 2 *", "2025-01-01 00:00:00", {"-1"}},
      {"0 0 31 4,6,9,11 *", "2025-01-01 00:00:00", {"-1"}},
      {"0 0 31 12 *", "9999-12-31 00:00:00", {"-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.timing) + " from " + c.from);
    std::unique_ptr<TCrontabItem> item = TCrontabItem::FromText(c.timing);
    TDateTime t = At(c.from);
    std::vector<std::string> runs;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      const TDateTime next = item->NextRun(t);
      runs.push_back(Text(next));
      if (next == -1.0) break;
      EXPECT_GT(next, t);
      t = next;
    }
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(Crontab, QuarterGridFromPartSeconds) {
  std::unique_ptr<TCrontabItem> item = TCrontabItem::FromText("+ * * * *");
  EXPECT_EQ(Text(item->NextRun(At("2025-03-10 12:00:44") + 900 / kMsPerDay)),
            "2025-03-10 12:00:45");
  EXPECT_EQ(Text(item->NextRun(At("2025-03-10 12:00:45") + 1 / kMsPerDay)), "2025-03-10 12:01:00");
  // Minute lines run at whole minutes whatever the seconds of from.
  std::unique_ptr<TCrontabItem> minutely = TCrontabItem::FromText("* * * * *");
  EXPECT_EQ(Text(minutely->NextRun(At("2025-03-10 12:00:59") + 999 / kMsPerDay)),
            "2025-03-10 12:01:00");
}

TEST(Crontab, NextRunOutsideTheCalendarIsNever) {
  std::unique_ptr<TCrontabItem> item = TCrontabItem::FromText("* * * * *");
  EXPECT_EQ(item->NextRun(std::nan("")), -1.0);
  EXPECT_EQ(item->NextRun(HUGE_VAL), -1.0);
  EXPECT_EQ(item->NextRun(1e12), -1.0);
  EXPECT_EQ(item->NextRun(-1e12), -1.0);
  EXPECT_EQ(Text(item->NextRun(At("9999-12-31 23:58:00"))), "9999-12-31 23:59:00");
  EXPECT_EQ(item->NextRun(At("9999-12-31 23:59:00")), -1.0);
}

// A plain search day by day and minute by minute, to hold the pass-by-pass
// search against on generated schedules.
struct PlainSchedule {
  std::vector<bool> minutes = std::vector<bool>(60), hours = std::vector<bool>(24),
                    days = std::vector<bool>(32), months = std::vector<bool>(13),
                    weekdays = std::vector<bool>(8);
  bool quarter = false;

  TDateTime Next(TDateTime from, int years) const {
    const TDateTime firstDay = std::floor(from);
    for (int i = 0; i < years * 366; ++i) {
      const TDateTime day = firstDay + i;
      const TDateParts p = DecodeDateTime(day);
      const int weekday = DayOfWeek(day) == 1 ? 7 : DayOfWeek(day) - 1;
      if (!months[size_t(p.month)] || !days[size_t(p.day)] || !weekdays[size_t(weekday)]) continue;
      for (int h = 0; h < 24; ++h) {
        if (!hours[size_t(h)]) continue;
        for (int m = 0; m < 60; ++m) {
          if (!minutes[size_t(m)]) continue;
          for (int s = 0; s < (quarter ? 60 : 1); s += 15) {
            const TDateTime t = EncodeDateTime(p.year, p.month, p.day, h, m, s, 0);
            if (t > from) return t;
          }
        }
      }
    }
    return -1.0;
  }
};

std::string Field(std::mt19937& rng, int lowest, int highest, std::vector<bool>& allowed) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string text;
  switch (pick(0, 3)) {
    case 0:
      text = "*";
      for (int v = lowest; v <= highest; ++v) allowed[size_t(v)] = true;
      break;
    case 1: {
      const int a = pick(lowest, highest), b = pick(a, highest), s = pick(1, highest);
      text = std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(s);
      for (int v = a; v <= b; v += s) allowed[size_t(v)] = true;
      break;
    }
    default: {
      const int n = pick(1, 3);
      for (int i = 0; i < n; ++i) {
        const int v = pick(lowest, highest);
        text += (i ? "," : "") + std::to_string(v);
        allowed[size_t(v)] = true;
      }
    }
  }
  return text;
}

TEST(Crontab, NextRunAgreesWithAPlainSearch) {
  std::mt19937 rng(20251217);
  const TDateTime start = At("2023-01-01 00:00:00");
  for (int i = 0; i < 1500; ++i) {
    PlainSchedule plain;
    plain.quarter = i % 5 == 0;
    std::string timing = plain.quarter ? "+" : Field(rng, 0, 59, plain.minutes);
    if (plain.quarter) plain.minutes.assign(60, true);
    timing += " " + Field(rng, 0, 23, plain.hours);
    timing += " " + Field(rng, 1, 31, plain.days);
    timing += " " + Field(rng, 1, 12, plain.months);
    timing += " " + Field(rng, 1, 7, plain.weekdays);
    std::unique_ptr<TCrontabItem> item = TCrontabItem::FromText(timing);
    // Whole seconds over six years, often at a minute's or day's end.
    TDateTime from =
        start + std::uniform_int_distribution<int>(0, 6 * 365 * 86400)(rng) / kSecsPerDay;
    if (i % 3 == 0) from = std::floor(from) + 1 - (i % 7 + 1) / kSecsPerDay;
    for (int k = 0; k < 3; ++k) {
      const TDateTime expected = plain.Next(from, 60);
      ASSERT_EQ(Text(item->NextRun(from)), Text(expected))
          << "timing \"" << timing << "\" from " << Text(from);
      if (expected < 0) break;
      from = expected;
    }
  }
}

TEST(Crontab, DueOnlyOnceTheNextRunHasPassed) {
  const TDateTime last = At("2025-03-10 12:00:30");
  const double ms = 1 / kMsPerDay;
  testing::SetClock clock(last);
  testkit::ScopedClock scoped(clock);
  struct Case {
    const char* timing;
    TDateTime next;
  } cases[] = {
      {"ПОСТОЯННО", last + 15000 * ms},          {"КАЖДЫЕ 5 МИНУТ", last + 300000 * ms},
      {"* * * * *", At("2025-03-10 12:01:00")},  {"+ * * * *", At("2025-03-10 12:00:45")},
      {"0 13 * * *", At("2025-03-10 13:00:00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timing);
    std::unique_ptr<TCrontabItem> item = TCrontabItem::FromText(c.timing);
    clock.now_ = c.next - 2 * ms;
    EXPECT_FALSE(item->IsDue(last));
    clock.now_ = c.next + 2 * ms;
    EXPECT_TRUE(item->IsDue(last));
  }
  std::unique_ptr<TCrontabItem> never = TCrontabItem::FromText("0 0 31 2 *");
  clock.now_ = At("9999-01-01 00:00:00");
  EXPECT_FALSE(never->IsDue(last));
}

#ifdef CRON_NEXT_PATH
TEST(CronNext, PrintsTheNextRunsOrRefuses) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {{"30 14 15 * *", "2025-03-10 14:30:20", "2"},
       0,
       "2025-03-15 14:30:00\n2025-04-15 14:30:00\n",
       ""},
      {{"+ * * * *", "2025-12-31 23:59:30"},
       0,
       "2025-12-31 23:59:45\n2026-01-01 00:00:00\n2026-01-01 00:00:15\n2026-01-01 00:00:30\n"
       "2026-01-01 00:00:45\n",
       ""},
      // a single-precision hour stays on the second after many steps
      {{"КАЖДЫЙ ЧАС", "2025-03-10 00:00:00", "3"},
       0,
       "2025-03-10 01:00:00\n2025-03-10 02:00:00\n2025-03-10 03:00:00\n",
       ""},
      {{"0 0 29 2 *", "2096-01-01 00:00:00", "3"},
       0,
       "2096-02-29 00:00:00\n2104-02-29 00:00:00\n2108-02-29 00:00:00\n",
       ""},
      {{"0 0 31 2 *", "2025-01-01 00:00:00"}, 0, "-1\n", ""},
      {{"0 0 31 12 *", "9998-06-01 00:00:00"},
       0,
       "9998-12-31 00:00:00\n9999-12-31 00:00:00\n-1\n",
       ""},
      {{"*/60 * * * *", "2025-01-01 00:00:00"}, 1, "", std::string(kPeriodTooLarge) + "\n"},
      {{"КАЖДЫЕ 301 МИНУТ", "2025-01-01 00:00:00"},
       1,
       "",
       kTemplate + ", периодичность минут допустима от 1 до 300\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testkit::ProcessResult r = testkit::RunProgram(CRON_NEXT_PATH, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Wrong arguments: the usage, and a code of its own.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"* * * * *"},
           {"* * * * *", "2025-01-01"},
           {"* * * * *", "2025-02-30 00:00:00"},
           {"* * * * *", "1899-12-31 00:00:00"},
           {"* * * * *", "2025-01-01 00:00:00", "0"},
           {"* * * * *", "2025-01-01 00:00:00", "x"},
       }) {
    testkit::ProcessResult r = testkit::RunProgram(CRON_NEXT_PATH, args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: cron-next"), std::string::npos);
  }
}
#endif

}  // namespace
}  // namespace morvanta
