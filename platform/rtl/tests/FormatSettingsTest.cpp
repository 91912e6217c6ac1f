#include "platform/rtl/FormatSettings.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "testkit/FakeClock.h"

namespace morvanta {
namespace {

TEST(FormatSettings, FloatToStrKeepsFifteenDigitsAndSwitchesToExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {-2.5, "-2.5"},
      {100, "100"},
      {123.456, "123.456"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {999999999999999, "999999999999999"},
      {999999999999999.9, "1E15"},  // rounding to 15 digits carries into the exponent
      {1e15, "1E15"},
      {-1e15, "-1E15"},
      {123456789012345678.0, "1.23456789012346E17"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1E-5"},
      {0.000099, "9.9E-5"},
      {1.5e-7, "1.5E-7"},
      {1e-300, "1E-300"},
      {DBL_MAX, "1.79769313486232E308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
      {std::nan(""), "NAN"},
      {HUGE_VAL, "INF"},
      {-HUGE_VAL, "-INF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToStr(c.value), c.text) << "value " << c.text;
  }
}

// The text FloatToStr must give, the slow and obvious way: printf rounds to
// 15 significant digits, trailing zeros go, and the exponent decides between
// plain and "E" notation.
std::string RoundedFloatText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14e", value);
  std::string text = buf, out;
  if (text[0] == '-') {
    out = "-";
    text.erase(0, 1);
  }
  const size_t e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exponent >= 15 || exponent < -4) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "E" + std::to_string(exponent);
  }
  if (exponent < 0) return out + "0." + std::string(size_t(-exponent - 1), '0') + digits;
  const size_t whole = size_t(exponent) + 1;
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

TEST(FormatSettings, FloatToStrGivesThePrintfRoundedTextForAnyDouble) {
  std::mt19937_64 random(20261218);
  std::vector<double> values;
  // Any bit pattern: every exponent, subnormals included.
  for (int i = 0; i < 40000; ++i) {
    const uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  // Short decimals and their neighbours, as database values mostly are.
  std::uniform_int_distribution<int> exponentOf(-25, 25);
  for (int i = 0; i < 40000; ++i) {
    const int64_t mantissa = int64_t(random() % 100000000000000000ull) >> (random() % 57);
    const double d = double(mantissa) * std::pow(10.0, exponentOf(random));
    values.push_back(d);
    values.push_back(std::nextafter(d, HUGE_VAL));
    values.push_back(-std::nextafter(d, 0.0));
  }
  // Quotients with long expansions, and exact halves at the 16th digit.
  for (int i = 1; i < 20000; ++i) {
    values.push_back(i / 7.0);
    values.push_back(i / 3.0 * 1e-6);
    values.push_back(double((100000000000000LL + int64_t(random() % 800000000000000ull)) * 10 + 5));
    values.push_back(double(int64_t(random() % 9000000000000000ull)) / 64);
  }
  for (double d : {DBL_MIN,
                   -DBL_MIN,
                   std::nextafter(DBL_MIN, 0.0),
                   DBL_MAX,
                   DBL_TRUE_MIN,
                   999999999999999.5,
                   99999999999999.95,
                   0.000099999999999999995,
                   1e15 - 0.25,
                   1e-5,
                   0.00009999999999999999,
                   1e21,
                   1e22,
                   1e23,
                   9.5,
                   0.5,
                   1234567890123455.0,
                   1234567890123465.0,
                   0.1234567890123455,
                   5e-324,
                   2.2250738585072009e-308}) {
    values.push_back(d);
    values.push_back(-d);
  }
  int failures = 0;
  for (double d : values) {
    const std::string expected = RoundedFloatText(d);
    if (FloatToStr(d) != expected && ++failures <= 20) {
      char bits[40];
      std::snprintf(bits, sizeof bits, "%.17g", d);
      ADD_FAILURE() << bits << ": " << FloatToStr(d) << " instead of " << expected;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(FormatSettings, FloatTextReadsBack) {
  for (const char* text : {"0.1", "-2.5", "1E15", "1.23456789012346E17", "1.5E-7", "0.0001",
                           "1.79769313486232E308", "INF", "-INF"}) {
    EXPECT_EQ(FloatToStr(StrToFloat(text)), text);
  }
  EXPECT_TRUE(std::isnan(StrToFloat("NAN")));
}

TEST(FormatSettings, StrToIntAcceptsSignsAndHex) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"  12", 12},
      {"007", 7},
      {"$FF", 255},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-$10", -16},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    int64_t out = 0;
    EXPECT_TRUE(TryStrToInt(c.text, out)) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
  for (const char* bad :
       {"", " ", "+", "-", "12 ", "1a", "1.0", "--1", "$", "0x", "$1G", "9223372036854775808",
        "-9223372036854775809", "$10000000000000000", "\t1"}) {
    int64_t out = 5;
    EXPECT_FALSE(TryStrToInt(bad, out)) << "'" << bad << "'";
    EXPECT_EQ(out, 5) << bad;
    EXPECT_EQ(StrToIntDef(bad, -3), -3) << bad;
  }
  try {
    StrToInt("1a");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'1a' is not a valid integer value");
  }
}

TEST(FormatSettings, StrToFloatAcceptsOnlyWholeNumbers) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"1.5", 1.5},    {"-0.25", -0.25},  {"+3", 3},     {"1e3", 1000},
      {"1E-5", 1e-5},  {" 2.5 ", 2.5},    {".5", 0.5},   {"1.", 1},
      {"2.5e+2", 250}, {"inf", HUGE_VAL}, {"1E-400", 0}, {"-1.797693134862320E308", -DBL_MAX},
  };
  for (const Case& c : cases) {
    double out = 0;
    EXPECT_TRUE(TryStrToFloat(c.text, out)) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
  for (const char* bad : {"", " ", "1,5", "1e", "1e+", "abc", "1.2.3", "e5", ".", "-", "0x10",
                          "1 2", "1e999", "1.797693134862326E308"}) {
    double out = 7;
    EXPECT_FALSE(TryStrToFloat(bad, out)) << "'" << bad << "'";
    EXPECT_EQ(out, 7) << bad;
  }
  try {
    StrToFloat("1,5");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'1,5' is not a valid floating point value");
  }
}

TEST(FormatSettings, DateTimeTextLeavesOutMidnight) {
  EXPECT_EQ(DateTimeToStr(EncodeDateTime(2025, 3, 7, 14, 5, 9, 31)), "07.03.2025 14:05:09");
  EXPECT_EQ(DateTimeToStr(EncodeDate(2025, 3, 7)), "07.03.2025");
  EXPECT_EQ(DateToStr(EncodeDateTime(2025, 3, 7, 14, 5, 9, 0)), "07.03.2025");
  EXPECT_EQ(TimeToStr(EncodeDateTime(2025, 3, 7, 4, 5, 9, 0)), "04:05:09");
  EXPECT_EQ(TimeToStr(EncodeDate(2025, 3, 7)), "00:00:00");
}

// Dates and times of any day, years past 9999 and before 1 included, give
// the numbers of their parts as printf pads them.
TEST(FormatSettings, DateTimeTextsPadThePartsOfAnyDay) {
  std::mt19937_64 random(1899);
  std::uniform_real_distribution<double> day(-1000000, 4000000);
  std::vector<TDateTime> values;
  for (int i = 0; i < 30000; ++i) {
    const double d = day(random);
    values.push_back(d);
    values.push_back(std::trunc(d));
    values.push_back(std::trunc(d) + std::trunc(d * 1000 - std::trunc(d) * 1000) / 86400);
  }
  auto format = [](const char* pattern, auto... parts) {
    char text[96];
    std::snprintf(text, sizeof text, pattern, parts...);
    return std::string(text);
  };
  int failures = 0;
  auto check = [&](TDateTime v, const std::string& got, const std::string& expected) {
    if (got != expected && ++failures <= 20) {
      ADD_FAILURE() << format("%.17g", v) << ": " << got << " instead of " << expected;
    }
  };
  for (TDateTime v : values) {
    const TDateParts p = DecodeDateTime(v);
    const std::string date = format("%02d.%02d.%04d", p.day, p.month, p.year);
    const std::string time = format("%02d:%02d:%02d", p.hour, p.minute, p.second);
    const bool midnight = p.hour == 0 && p.minute == 0 && p.second == 0 && p.msec == 0;
    check(v, DateTimeToStr(v), midnight ? date : date + " " + time);
    check(v, DateToStr(v), date);
    check(v, TimeToStr(v), time);
    check(v, FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v),
          format("%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                 p.second, p.msec));
    check(v, FormatDateTime("d/m/yy h:n:s z", v),
          format("%d.%d.%02d %d:%d:%d %d", p.day, p.month, p.year % 100, p.hour, p.minute, p.second,
                 p.msec));
  }
  EXPECT_EQ(failures, 0);
}

TEST(FormatSettings, StrToDateTimeReadsTheDefaultFormats) {
  struct Case {
    const char* text;
    TDateTime value;
  };
  const Case cases[] = {
      {"07.03.2025", EncodeDate(2025, 3, 7)},
      {"7.3.2025", EncodeDate(2025, 3, 7)},
      {" 07.03.2025 ", EncodeDate(2025, 3, 7)},
      {"07.03.2025 14:05", EncodeDateTime(2025, 3, 7, 14, 5, 0, 0)},
      {"07.03.2025  14:05:09", EncodeDateTime(2025, 3, 7, 14, 5, 9, 0)},
      {"07.03.2025 14:05:09.031", EncodeDateTime(2025, 3, 7, 14, 5, 9, 31)},
      {"29.12.1899 12:00", -1.5},
      {"14:05", EncodeTime(14, 5, 0, 0)},
  };
  for (const Case& c : cases) {
    TDateTime out = 0;
    EXPECT_TRUE(TryStrToDateTime(c.text, out)) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
  for (const char* bad :
       {"", "abc", "31.02.2025", "07.13.2025", "07-03-2025", "07.03.2025 24:00", "07.03.2025 14:60",
        "07.03.2025 14", "07.03.2025x", "07.03.2025 14:05:", "07.03.20255", "123.03.2025"}) {
    TDateTime out = 1;
    EXPECT_FALSE(TryStrToDateTime(bad, out)) << "'" << bad << "'";
    EXPECT_EQ(out, 1) << bad;
  }
  try {
    StrToDateTime("abc");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid date and time");
  }
  const TDateTime sample = EncodeDateTime(2025, 3, 7, 14, 5, 9, 0);
  EXPECT_EQ(StrToDateTime(DateTimeToStr(sample)), sample);
}

TEST(FormatSettings, TwoDigitYearsFallWithinFiftyYearsOfToday) {
  struct Case {
    int thisYear;
    const char* text;
    int year;
  };
  const Case cases[] = {
      {2026, "07.03.25", 2025}, {2026, "07.03.75", 2075}, {2026, "07.03.76", 1976},
      {2026, "07.03.00", 2000}, {2090, "07.03.39", 2139}, {2090, "07.03.40", 2040},
      {2026, "07.03.0025", 25},
  };
  for (const Case& c : cases) {
    testkit::FakeClock clock(EncodeDate(c.thisYear, 6, 1));
    testkit::ScopedClock scoped(clock);
    EXPECT_EQ(DecodeDateTime(StrToDateTime(c.text)).year, c.year) << c.text << " in " << c.thisYear;
  }
}

}  // namespace
}  // namespace morvanta
