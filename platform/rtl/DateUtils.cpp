/*
 * Converts date values, counted in days from 1899-12-30 with the time as a fraction, to and from
 * calendar fields, Unix seconds, ISO 8601 text and patterned text. Encoding checks the fields and
 * then counts days; decoding rounds to whole milliseconds first, and formatting and the weekday
 * build on that same split. For negative values the whole part is the day and the size of the
 * fraction is the time, a rule that encoding and decoding must share. Conversions to and from
 * local time depend on the process's time zone, and formatting reads the separators and default
 * formats from the shared format settings.
 */
#include "platform/rtl/DateUtils.h"

#include <time.h>

#include <cmath>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"

namespace morvanta {
namespace {

constexpr int64_t kMsPerDayInt = 86400000;
// Days from 0001-01-01 to 1899-12-30; 0001-01-01 was a Monday.
constexpr int64_t kDaysBefore1899 = 693594;

// Starts with Sunday to match DayOfWeek, which gives 1 for Sunday; callers index with that number
// minus one.
const char* const kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
const char* const kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

bool ValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

// Second 60 is refused, which is why UnixToLocalDateTime lowers a leap second to 59 before
// encoding.
bool ValidTime(int hour, int minute, int second, int msec) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         msec >= 0 && msec < 1000;
}

// The month indexes a table, so the date must have passed ValidDate. For 1970-01-01 the years
// before give 1969*365 + 492 - 19 + 4 = 719162 days; adding day 1 and subtracting 693594 leaves
// 25569.
int64_t DayNumber(int year, int month, int day) {
  static const int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int64_t y = year - 1;
  int64_t dayOfYear = kDaysBeforeMonth[month - 1] + day + (month > 2 && IsLeapYear(year) ? 1 : 0);
  return y * 365 + y / 4 - y / 100 + y / 400 + dayOfYear - kDaysBefore1899;
}

// Civil date of a day number (days since 1899-12-30), proleptic Gregorian.
void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  // Counting years from March puts the leap day at the end of the year, so month lengths follow
  // one formula. Day 25569 gives z = 719468, era 4, day 135080 of the era, year 369 of it and day
  // 306 of that year, which is 1970-01-01.
  int64_t z = days - 25569 + 719468;  // days since 0000-03-01 (1970-01-01 is day 25569)
  // 146097 days make a 400-year cycle. Division truncates toward zero, so negative values are
  // shifted first to round down and keep doe from going negative.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, so the calendar year is
  // one higher.
  year = static_cast<int>(era * 400 + yoe + (month <= 2 ? 1 : 0));
}

// Whole day and millisecond of the day, with the value rounded to the
// nearest millisecond first. The day truncates toward zero, so a negative
// value keeps its integral part as the day and its fraction as the time.
void SplitValue(TDateTime value, int64_t& day, int64_t& msOfDay) {
  // Rounding the whole value lets a time just short of midnight carry into the day: 1.9999999999
  // becomes day 2 at 00:00 instead of day 1 at 24:00.
  int64_t ms = std::llround(value * kMsPerDay);
  day = ms / kMsPerDayInt;
  msOfDay = ms % kMsPerDayInt;
  // -1.25 is -108000000 ms, which gives day -1 and a remainder of -21600000, read as 06:00.
  if (msOfDay < 0) msOfDay = -msOfDay;
}

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// pos must not exceed the length of s, as the unsigned subtraction would wrap around.
bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view prefix) {
  if (s.size() - pos < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Upper(s[pos + i]) != Upper(prefix[i])) return false;
  }
  return true;
}

// value in decimal, zero-padded to width characters with the sign counted.
void AppendNumber(std::string& out, int value, int width) {
  char digits[12];
  char* const end = digits + sizeof digits;
  char* at = end;
  // Negating as unsigned also works for the smallest int, whose positive value does not fit in an
  // int.
  unsigned magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
  do {
    *--at = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    out += '-';
    --width;
  }
  if (width > end - at) out.append(size_t(width - (end - at)), '0');
  out.append(at, end);
}

// Letter case is ignored, so "yYy" is a run of three. pos must lie inside the pattern.
size_t RunLength(std::string_view pattern, size_t pos) {
  size_t end = pos;
  char c = Upper(pattern[pos]);
  while (end < pattern.size() && Upper(pattern[end]) == c) ++end;
  return end - pos;
}

// An am/pm marker anywhere after pos (outside quotes) switches h to the 12-hour clock.
bool HasAmPmAfter(std::string_view pattern, size_t pos) {
  for (size_t i = pos; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '"' || c == '\'') {
      size_t close = pattern.find(c, i + 1);
      // An unclosed quote makes the rest of the pattern literal, so no marker can follow it.
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (StartsWithNoCase(pattern, i, "am/pm") || StartsWithNoCase(pattern, i, "a/p") ||
               StartsWithNoCase(pattern, i, "ampm")) {
      return true;
    }
  }
  return false;
}

// An m run is minutes when the next format letter after it is s.
bool SecondsFollow(std::string_view pattern, size_t pos) {
  for (size_t i = pos; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '"' || c == '\'') return false;
    if (IsLetter(c)) return Upper(c) == 'S';
  }
  return false;
}

// depth stops endless recursion: a configured format that itself contains "c" or "ddddd" is not
// expanded a second time. dayOfWeek runs from 1 for Sunday to 7.
void AppendFormatted(std::string& out, std::string_view pattern, const TDateParts& p, int dayOfWeek,
                     int depth) {
  const TFormatSettings& fs = FormatSettings();
  // Holds the last unquoted letter. Separators and quoted text do not reset it, so in "hh:mm" the
  // m run still sees the H before it.
  char lastLetter = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    char token = Upper(c);
    if (c == '"' || c == '\'') {
      size_t close = pattern.find(c, i + 1);
      if (close == std::string_view::npos) close = pattern.size();
      out.append(pattern.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (c == '/') {
      out += fs.dateSeparator;
      ++i;
      continue;
    }
    if (c == ':') {
      out += fs.timeSeparator;
      ++i;
      continue;
    }
    if (!IsLetter(c)) {
      out += c;
      ++i;
      continue;
    }
    size_t count = 1;
    switch (token) {
      case 'Y':
        count = RunLength(pattern, i);
        if (count <= 2) {
          AppendNumber(out, p.year % 100, 2);
        } else {
          AppendNumber(out, p.year, 4);
        }
        break;
      case 'M':
        count = RunLength(pattern, i);
        // M means minutes right after an hour or before seconds, and month otherwise: "hh:mm" and
        // "mm:ss" show minutes, "dd/mm" the month.
        if (lastLetter == 'H' || SecondsFollow(pattern, i + count)) {
          AppendNumber(out, p.minute, count == 1 ? 1 : 2);
        } else if (count <= 2) {
          AppendNumber(out, p.month, static_cast<int>(count));
        } else {
          out += (count == 3 ? kShortMonthNames : kLongMonthNames)[p.month - 1];
        }
        break;
      case 'D':
        count = RunLength(pattern, i);
        if (count <= 2) {
          AppendNumber(out, p.day, static_cast<int>(count));
        } else if (count <= 4) {
          out += (count == 3 ? kShortDayNames : kLongDayNames)[dayOfWeek - 1];
        } else if (depth == 0) {
          AppendFormatted(out, fs.shortDateFormat, p, dayOfWeek, depth + 1);
        }
        break;
      case 'H': {
        count = RunLength(pattern, i);
        int hour = p.hour;
        if (HasAmPmAfter(pattern, i + count)) {
          // On the 12-hour clock 0 and 12 are both shown as 12, and 13 as 1. The marker may stand
          // anywhere later in the pattern.
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        AppendNumber(out, hour, count == 1 ? 1 : 2);
        break;
      }
      case 'N':
        count = RunLength(pattern, i);
        AppendNumber(out, p.minute, count == 1 ? 1 : 2);
        break;
      case 'S':
        count = RunLength(pattern, i);
        AppendNumber(out, p.second, count == 1 ? 1 : 2);
        break;
      case 'Z':
        count = RunLength(pattern, i);
        AppendNumber(out, p.msec, count == 1 ? 1 : 3);
        break;
      case 'C':
        count = RunLength(pattern, i);
        if (depth == 0) {
          AppendFormatted(out, fs.shortDateFormat, p, dayOfWeek, depth + 1);
          // The time is left out at exact midnight, so a pure date prints without zeros behind it.
          if (p.hour != 0 || p.minute != 0 || p.second != 0 || p.msec != 0) {
            out += ' ';
            AppendFormatted(out, fs.longTimeFormat, p, dayOfWeek, depth + 1);
          }
        }
        break;
      case 'A': {
        bool pm = p.hour >= 12;
        // The marker is copied in the pattern's own letter case.
        if (StartsWithNoCase(pattern, i, "am/pm")) {
          // In "am/pm" the second half starts three characters in; in "a/p" below it starts two
          // in.
          out.append(pattern.substr(pm ? i + 3 : i, 2));
          count = 5;
        } else if (StartsWithNoCase(pattern, i, "a/p")) {
          out += pattern[pm ? i + 2 : i];
          count = 3;
        } else if (StartsWithNoCase(pattern, i, "ampm")) {
          // Unlike the two spellings above, this one is not copied from the pattern: the result is
          // in capitals in either case.
          out += pm ? "PM" : "AM";
          count = 4;
        } else {
          out += c;
        }
        break;
      }
      default:
        out += c;
        break;
    }
    lastLetter = token;
    i += count;
  }
}

}  // namespace

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A length of 0 for a wrong month makes ValidDate refuse every day in it and keeps the table
  // index in range.
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

TDateTime EncodeDate(int year, int month, int day) {
  if (!ValidDate(year, month, day)) throw EConvertError("Invalid argument to date encode");
  return static_cast<TDateTime>(DayNumber(year, month, day));
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  if (!ValidTime(hour, minute, second, msec))
    throw EConvertError("Invalid argument to time encode");
  return (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / kMsPerDay;
}

// Returns false and leaves out untouched when a field is out of range. For negative days the
// fraction is subtracted: 1899-12-29 06:00 is day -1 and becomes -1.25, which SplitValue reads
// back as the same moment.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& out) {
  if (!ValidDate(year, month, day) || !ValidTime(hour, minute, second, msec)) return false;
  TDateTime date = EncodeDate(year, month, day);
  TDateTime time = EncodeTime(hour, minute, second, msec);
  // Before 1899-12-30 the time still counts forward from the day's start.
  out = date < 0 ? date - time : date + time;
  return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  TDateTime out;
  // The date is checked here first, so that a false from the call below can mean nothing but a
  // wrong time.
  if (!ValidDate(year, month, day)) throw EConvertError("Invalid argument to date encode");
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, msec, out)) {
    throw EConvertError("Invalid argument to time encode");
  }
  return out;
}

TDateParts DecodeDateTime(TDateTime value) {
  int64_t day, ms;
  SplitValue(value, day, ms);
  TDateParts p;
  CivilFromDays(day, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.msec = static_cast<int>(ms % 1000);
  return p;
}

int DayOfWeek(TDateTime value) {
  int64_t day, ms;
  SplitValue(value, day, ms);
  // Day 0, 1899-12-30, gives 693594 % 7 = 6 and so 7, a Saturday.
  int64_t r = (day + kDaysBefore1899) % 7;
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

TDateTime DateOf(TDateTime value) {
  return std::trunc(value);
}

// The sign is kept, so -1.25 gives -0.25. Neither this nor DateOf rounds to milliseconds as
// decoding does.
TDateTime TimeOf(TDateTime value) {
  return value - std::trunc(value);
}

TDateTime UnixToLocalDateTime(int64_t unixSeconds, int msec) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) throw EConvertError("Cannot convert Unix time to local time");
  // A leap second is shown as the last ordinary second.
  int second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, second,
                        msec);
}

int64_t LocalDateTimeToUnix(TDateTime value) {
  TDateParts p = DecodeDateTime(value);
  struct tm tm {};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  tm.tm_isdst = -1;  // let the zone database decide whether summer time applies
  time_t t = mktime(&tm);
  // Unix time here is in whole seconds; half a second or more is rounded up.
  return static_cast<int64_t>(t) + (p.msec >= 500 ? 1 : 0);
}

namespace {

// Reads exactly n digits at text[at], moving at past them.
bool ReadDigits(std::string_view text, size_t& at, int n, int& out) {
  // On failure the position stays where it was, but out may already hold part of the number.
  if (at + size_t(n) > text.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[at + size_t(i)];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  at += size_t(n);
  return true;
}

struct IsoReading {
  TDateTime wallClock = 0;  // the date and time as written
  bool zoned = false;
  int offsetMinutes = 0;  // east of UTC, when zoned
};

bool ReadIso8601(std::string_view s, IsoReading& out) {
  size_t at = 0;
  int year, month, day, hour = 0, minute = 0, second = 0, msec = 0;
  // The date must have a four-digit year and both hyphens. Each separator is checked for the end
  // of the text before it is read, so a cut string returns false.
  if (!ReadDigits(s, at, 4, year) || at >= s.size() || s[at++] != '-' ||
      !ReadDigits(s, at, 2, month) || at >= s.size() || s[at++] != '-' ||
      !ReadDigits(s, at, 2, day))
    return false;
  if (at < s.size() && (s[at] == 'T' || s[at] == 't' || s[at] == ' ')) {
    ++at;
    // A time needs hours and minutes. Seconds may be missing, and a fraction is accepted only
    // after them.
    if (!ReadDigits(s, at, 2, hour) || at >= s.size() || s[at++] != ':' ||
        !ReadDigits(s, at, 2, minute))
      return false;
    if (at < s.size() && s[at] == ':') {
      ++at;
      if (!ReadDigits(s, at, 2, second)) return false;
      if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        ++at;
        // Up to three digits, as milliseconds.
        int digits = 0;
        // The scale goes 100, 10, 1, so ".25" adds 200 and 50 and means 250 ms. A fourth digit
        // makes the whole text invalid.
        for (int scale = 100; at < s.size() && s[at] >= '0' && s[at] <= '9'; scale /= 10) {
          if (++digits > 3) return false;
          msec += (s[at++] - '0') * scale;
        }
        if (digits == 0) return false;
      }
    }
  }
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, msec, out.wallClock)) return false;
  if (at == s.size()) return true;
  out.zoned = true;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const int sign = s[at++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!ReadDigits(s, at, 2, oh)) return false;
    // The colon and the minutes are optional: "+03", "+0300" and "+03:00" all give 180, and
    // "-03:30" gives -210.
    if (at < s.size() && s[at] == ':') ++at;
    if (at < s.size() && !ReadDigits(s, at, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
    out.offsetMinutes = sign * (oh * 60 + om);
  } else {
    return false;
  }
  // Anything left after the zone makes the text invalid.
  return at == s.size();
}

[[noreturn]] void ThrowIsoError(std::string_view text) {
  throw EConvertError("Ошибка преобразования даты/времени: " + std::string(text));
}

TDateTime UtcToLocal(TDateTime utc) {
  const int64_t unixMs = static_cast<int64_t>(std::llround((utc - kUnixDateDelta) * kMsPerDay));
  int64_t secs = unixMs / 1000, ms = unixMs % 1000;
  // Before 1970 the remainder is negative, so a second is borrowed: -1 ms becomes second -1 with
  // 999 ms, as the encoder needs 0 to 999.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  return UnixToLocalDateTime(secs, int(ms));
}

}  // namespace

TDateTime ISO8601ToDate(std::string_view text, bool noZoneIsUtc) {
  IsoReading r;
  if (!ReadIso8601(text, r)) ThrowIsoError(text);
  // Text without a zone is taken as local time and returned as written, unless the caller says it
  // means UTC.
  if (!r.zoned && !noZoneIsUtc) return r.wallClock;
  // The offset counts east of UTC, so it is subtracted to reach UTC: +03:00 takes off 180/1440 =
  // 0.125 day.
  return UtcToLocal(r.wallClock - r.offsetMinutes / 1440.0);
}

TDateTime ISO8601ToUtc(std::string_view text, bool noZoneIsUtc) {
  IsoReading r;
  if (!ReadIso8601(text, r)) ThrowIsoError(text);
  if (r.zoned || noZoneIsUtc) return r.wallClock - r.offsetMinutes / 1440.0;
  // Local wall-clock time: the zone database decides its offset.
  const TDateParts p = DecodeDateTime(r.wallClock);
  // The milliseconds are taken out before the conversion and added again at the end, because
  // LocalDateTimeToUnix would round them to a whole second.
  return kUnixDateDelta +
         double(
             LocalDateTimeToUnix(DateOf(r.wallClock) + EncodeTime(p.hour, p.minute, p.second, 0))) /
             86400.0 +
         p.msec / double(kMsPerDay);
}

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
  std::string out;
  AppendDateTime(out, pattern, value);
  return out;
}

void AppendDateTime(std::string& out, std::string_view pattern, TDateTime value) {
  // An empty pattern means "c", the short date followed by the time unless it is midnight. Text
  // already in out is kept, and the result goes after it.
  AppendFormatted(out, pattern.empty() ? std::string_view("c") : pattern, DecodeDateTime(value),
                  DayOfWeek(value), 0);
}

}  // namespace morvanta
