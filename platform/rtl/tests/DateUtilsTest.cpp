/*
 * Checks date arithmetic, formatting and ISO 8601 parsing, mostly against tables of known answers.
 * A date is a count of days in which 1899-12-30 is 0 and the fraction is the time of day. Tests
 * that compare fixed Unix times with fixed local times set a zone through ScopedTimeZone; the rest
 * are written to hold in whatever zone the machine has.
 */
#include "platform/rtl/DateUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "testkit/ScopedTimeZone.h"

namespace morvanta {
namespace {

// 2025-03-07 14:05:09.031, a Friday.
const TDateTime kSample = 45723 + (14 * 3600000.0 + 5 * 60000 + 9 * 1000 + 31) / kMsPerDay;

// Weekdays run from 1 for Sunday to 7 for Saturday. 1900-01-01 is 2 and 1900-03-01 is 61, which is
// 31 + 28 days later, so 1900 has no leap day.
TEST(DateUtils, KnownDaysEncodeDecodeAndWeekday) {
  struct Case {
    int y, m, d;
    double value;
    int weekday;
  };
  const Case cases[] = {
      {2025, 3, 7, 45723, 6},     {1899, 12, 30, 0, 7},   {1899, 12, 29, -1, 6},
      {1900, 1, 1, 2, 2},         {1900, 3, 1, 61, 5},    {1970, 1, 1, 25569, 5},
      {2000, 2, 29, 36585, 3},    {2100, 3, 1, 73110, 2}, {1, 1, 1, -693593, 2},
      {9999, 12, 31, 2958465, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.value);
    TDateParts p = DecodeDateTime(c.value);
    EXPECT_EQ(p.year, c.y);
    EXPECT_EQ(p.month, c.m);
    EXPECT_EQ(p.day, c.d);
    EXPECT_EQ(DayOfWeek(c.value), c.weekday);
  }
}

TEST(DateUtils, DecodeInvertsEncodeOverTheWholeRange) {
  // A prime step visits every month, weekday and leap-year case.
  for (int day = -693593; day <= 2958465; day += 997) {
    // Both ends of the day, noon and two small values. Near day 2958465 neighbouring doubles are
    // about 0.04 ms apart, so a millisecond can still be told from the next one.
    for (int ms : {0, 1, 499, 43200000, 86399999}) {
      TDateTime value;
      TDateParts p = DecodeDateTime(day);
      ASSERT_TRUE(TryEncodeDateTime(p.year, p.month, p.day, ms / 3600000, ms / 60000 % 60,
                                    ms / 1000 % 60, ms % 1000, value));
      TDateParts back = DecodeDateTime(value);
      ASSERT_EQ(EncodeDate(back.year, back.month, back.day), day) << "day " << day << " ms " << ms;
      ASSERT_EQ(((back.hour * 60 + back.minute) * 60 + back.second) * 1000 + back.msec, ms)
          << "day " << day;
    }
  }
}

// Each row has one part out of range; 2023-02-29 and 1900-02-29 fail since neither year is a leap
// year.
TEST(DateUtils, InvalidPartsAreRejected) {
  struct Case {
    int y, m, d, h, n, s, z;
  };
  const Case cases[] = {
      {2023, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {2024, 4, 31, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0},  {0, 1, 1, 0, 0, 0, 0},
      {10000, 1, 1, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0},
      {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1000},
      {2024, 1, 1, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.y << "-" << c.m << "-" << c.d << " " << c.h << ":" << c.n
                                      << ":" << c.s << "." << c.z);
    // A mark that must survive, showing that a failed try leaves its output alone.
    TDateTime out = 123;
    EXPECT_FALSE(TryEncodeDateTime(c.y, c.m, c.d, c.h, c.n, c.s, c.z, out));
    EXPECT_EQ(out, 123);
    EXPECT_THROW(EncodeDateTime(c.y, c.m, c.d, c.h, c.n, c.s, c.z), EConvertError);
  }
}

// The whole part, cut toward zero, picks the day, and the size of the fraction is the time after
// midnight: -1.5 is day -1 plus 12 hours, not 36 hours before day 0. Within a negative day the
// value therefore falls as the clock advances.
TEST(DateUtils, NegativeValuesCountTheTimeForwardFromTheDay) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 12, 0, 0, 0), -1.5);
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 6, 0, 0, 0), 0.25);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", -1.5), "1899-12-29 12:00");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", -1.25), "1899-12-29 06:00");
  // Between -1 and 0 the day is still 1899-12-30.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", -0.75), "1899-12-30 18:00");
  EXPECT_EQ(DateOf(-1.5), -1);
  // The fraction keeps its sign, so DateOf and TimeOf add up to the value.
  EXPECT_EQ(TimeOf(-1.5), -0.5);
}

TEST(DateUtils, DecodingRoundsToTheMillisecond) {
  const TDateTime day = EncodeDate(2025, 3, 7);
  // 0.4 ms before midnight rounds up to a full 86400000 ms, which has to carry into the next day
  // and its weekday instead of showing as hour 24.
  TDateParts p = DecodeDateTime(day + (kMsPerDay - 0.4) / kMsPerDay);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", day + (kMsPerDay - 0.4) / kMsPerDay),
            "2025-03-08 00:00:00.000");
  EXPECT_EQ(p.day, 8);
  EXPECT_EQ(DayOfWeek(day + (kMsPerDay - 0.4) / kMsPerDay), 7);
  EXPECT_EQ(DecodeDateTime(day + 30.6 / kMsPerDay).msec, 31);
  EXPECT_EQ(DecodeDateTime(day + 30.4 / kMsPerDay).msec, 30);
}

// The rows with mm fix how it is read: minutes after an hour or before seconds, even across a
// quoted text, and the month elsewhere. In dd.mm.yyyy hh:mm:ss.zzz the same letters give 03 first
// and 05 later.
TEST(DateUtils, FormatsByPattern) {
  struct Case {
    const char* pattern;
    TDateTime value;
    const char* expected;
  };
  const TDateTime midnight = EncodeDate(2025, 3, 7);
  const TDateTime morning = EncodeDateTime(2025, 11, 23, 0, 7, 3, 5);
  const Case cases[] = {
      {"dd.mm.yy hh:nn:ss.zzz", kSample, "07.03.25 14:05:09.031"},
      {"dd.mm.yyyy hh:mm:ss.zzz", kSample, "07.03.2025 14:05:09.031"},
      {"YYYY-MM-DD HH:NN:SS", kSample, "2025-03-07 14:05:09"},
      {"d/m/y h:n:s z", kSample, "7.3.25 14:5:9 31"},
      {"mm:ss", kSample, "05:09"},
      {"mm ss", kSample, "05 09"},
      {"mm yyyy", kSample, "03 2025"},
      {"hh 'h' mm", kSample, "14 h 05"},
      {"yyyy-mm-ddThh:nn:ss", kSample, "2025-03-07T14:05:09"},
      {"ddd dddd mmm mmmm", kSample, "Fri Friday Mar March"},
      {"\"dd\" 'mm' yyyy", kSample, "dd mm 2025"},
      {"yyyy 'unclosed", kSample, "2025 unclosed"},
      {"yyy y", kSample, "2025 25"},
      {"h:nn am/pm", kSample, "2:05 pm"},
      {"hh AM/PM", kSample, "02 PM"},
      {"h a/p", kSample, "2 p"},
      {"hh ampm", kSample, "02 PM"},
      {"h am/pm", morning, "12 am"},
      {"hh", morning, "00"},
      {"d.m.yy h:n:s.z", morning, "23.11.25 0:7:3.5"},
      {"c", kSample, "07.03.2025 14:05:09"},
      {"c", midnight, "07.03.2025"},
      {"", kSample, "07.03.2025 14:05:09"},
      {"ddddd", kSample, "07.03.2025"},
      {"Tag: dd; #q", kSample, "Tag: 07; #q"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(c.pattern, c.value), c.expected) << "pattern " << c.pattern;
  }
}

using testkit::ScopedTimeZone;

TEST(DateUtils, UnixTimeConvertsThroughTheLocalZone) {
  struct Case {
    // In a POSIX TZ string the offset is what is added to local time to get UTC, so CET-1 lies
    // east of it and <-05>5 lies five hours west: 14:05:09 UTC is 09:05:09 there.
    const char* tz;
    int64_t unix;
    const char* local;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"UTC0", 1741356309, "2025-03-07 14:05:09"},
      {"UTC0", -86400, "1969-12-31 00:00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1735732800, "2025-01-01 13:00:00"},  // winter: +1
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1751371200, "2025-07-01 14:00:00"},  // summer: +2
      {"<-05>5", 1741356309, "2025-03-07 09:05:09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tz << " " << c.unix);
    ScopedTimeZone zone(c.tz);
    TDateTime local = UnixToLocalDateTime(c.unix);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", local), c.local);
    EXPECT_EQ(LocalDateTimeToUnix(local), c.unix);
  }
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(UnixToLocalDateTime(1741356309, 31), kSample);
  // The way back to Unix seconds rounds to the nearest: 499 ms goes down, 500 ms goes up.
  EXPECT_EQ(LocalDateTimeToUnix(UnixToLocalDateTime(100, 499)), 100);
  EXPECT_EQ(LocalDateTimeToUnix(UnixToLocalDateTime(100, 500)), 101);
}

// Threads convert local times at once (request events, jobs, libzip's entry
// times) in the machine's own zone (no TZ, as the program runs), each getting
// the answers one thread alone gets.
TEST(DateUtils, LocalTimesConvertFromManyThreadsAtOnce) {
  // Copied, because the unsetenv below may end the life of getenv's pointer.
  std::optional<std::string> tz;
  if (const char* set = getenv("TZ")) tz = set;
  unsetenv("TZ");
  constexpr int kThreads = 4, kEach = 500;
  std::vector<int64_t> expected;
  for (int i = 0; i < kThreads * kEach; ++i) {
    // Stores the round trip's own answer rather than the input, since a repeated local hour in the
    // machine's zone stands for two instants.
    expected.push_back(LocalDateTimeToUnix(UnixToLocalDateTime(1735732800 + int64_t(i) * 3600)));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int i = k * kEach; i < (k + 1) * kEach; ++i) {
        const int64_t unix = 1735732800 + int64_t(i) * 3600;
        wrong += LocalDateTimeToUnix(UnixToLocalDateTime(unix)) != expected[size_t(i)];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Only after the joins: changing the environment while threads read the zone would be a race.
  if (tz) setenv("TZ", tz->c_str(), 1);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DateUtils, Iso8601DatesAndTimes) {
  EXPECT_EQ(ISO8601ToDate("2024-05-01"), EncodeDate(2024, 5, 1));
  EXPECT_EQ(ISO8601ToDate("2024-05-01T10:20"), EncodeDateTime(2024, 5, 1, 10, 20, 0, 0));
  EXPECT_EQ(ISO8601ToDate("2024-05-01 10:20:30.5"), EncodeDateTime(2024, 5, 1, 10, 20, 30, 500));
  // 2024-05-01 07:00 UTC is 1714546800 in Unix time.
  for (const char* zoned : {"2024-05-01T10:00:00+03:00", "2024-05-01T10:00:00+0300",
                            "2024-05-01T07:00:00Z", "2024-05-01T04:00-03"})
    EXPECT_EQ(ISO8601ToDate(zoned), UnixToLocalDateTime(1714546800)) << zoned;
  // A fraction needs one to three digits, an offset hour needs two, and 24:00 is refused; a zone
  // does not excuse a bad date.
  for (const char* bad : {"", "2024-5-1", "2024-02-30", "01.05.2024", "2024-05-01T25:00",
                          "2024-05-01T10:00:00+3", "2024-05-01x", "2024-05-01T10:00:00.Z",
                          "2024-05-01T10:00:00.1234", "2024-05-01T24:00", "2024-02-30T10:00Z"}) {
    try {
      ISO8601ToDate(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Ошибка преобразования даты/времени: ") + bad);
    }
  }
}

TEST(DateUtils, Iso8601TextsWithoutZoneReadAsLocalOrAsUtc) {
  ScopedTimeZone moscow("MSK-3");
  // Unix times computed by hand: 2024-05-01 07:00:00 UTC is 1714546800.
  struct Case {
    const char* text;
    int64_t unixIfUtc;    // the instant when a text without zone is UTC
    int64_t unixIfLocal;  // ... and when it is local (MSK, UTC+3)
    int msec;
  };
  // Without a zone the local reading is 10800 s earlier, as this zone is three hours ahead of UTC;
  // with one, both columns agree and the flag changes nothing.
  const Case cases[] = {
      {"2024-05-01", 1714521600, 1714510800, 0},
      {"2024-05-01T07:00", 1714546800, 1714536000, 0},
      {"2024-05-01 07:00:00", 1714546800, 1714536000, 0},
      {"2024-05-01T07:00:00.250", 1714546800, 1714536000, 250},
      {"2024-05-01T07:00:00,5", 1714546800, 1714536000, 500},
      {"2024-05-01T07:00:00Z", 1714546800, 1714546800, 0},
      {"2024-05-01T10:00:00+03:00", 1714546800, 1714546800, 0},
      {"2024-05-01T09:00:00+0200", 1714546800, 1714546800, 0},
      {"2024-05-01T02:00:00-05", 1714546800, 1714546800, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ISO8601ToDate(c.text, true), UnixToLocalDateTime(c.unixIfUtc, c.msec)) << c.text;
    EXPECT_EQ(ISO8601ToDate(c.text, false), UnixToLocalDateTime(c.unixIfLocal, c.msec)) << c.text;
    // 25569 is the day number of 1970-01-01, so this is the instant as a UTC day value, while
    // ISO8601ToDate above gives local time.
    const double utcDays = 25569.0 + (c.unixIfUtc * 1000.0 + c.msec) / 86400000.0;
    // 1e-9 days is about 0.09 ms, enough for rounding but less than one millisecond.
    EXPECT_NEAR(ISO8601ToUtc(c.text, true), utcDays, 1e-9) << c.text;
    const double localUtcDays = 25569.0 + (c.unixIfLocal * 1000.0 + c.msec) / 86400000.0;
    EXPECT_NEAR(ISO8601ToUtc(c.text, false), localUtcDays, 1e-9) << c.text;
  }
}

}  // namespace
}  // namespace morvanta
