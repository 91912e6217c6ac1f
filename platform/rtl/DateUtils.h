// Date-time values as the whole system counts them: a double of days since
// 1899-12-30, local time, the fraction being the time of day. Negative
// values (before 1899-12-30) follow the same rule: the integral part is the
// day, the absolute fraction the time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvanta {

using TDateTime = double;

inline constexpr double kMsPerDay = 86400000.0;
inline constexpr double kSecsPerDay = 86400.0;
// 1970-01-01 as a TDateTime.
inline constexpr TDateTime kUnixDateDelta = 25569.0;

struct TDateParts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, msec = 0;
};

// Throws EConvertError for an invalid date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);
// Returns false instead of throwing.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& out);
// Splits a value; milliseconds are rounded, so 23:59:59.9996 becomes the next day.
TDateParts DecodeDateTime(TDateTime value);
int DayOfWeek(TDateTime value);  // 1 = Sunday ... 7 = Saturday
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// Unix time (seconds, UTC) to local TDateTime and back, through the time zone database.
TDateTime UnixToLocalDateTime(int64_t unixSeconds, int msec = 0);
int64_t LocalDateTimeToUnix(TDateTime value);

// Reads an ISO 8601 date or date-time: YYYY-MM-DD, optionally followed by
// "T" (or a blank) and hh:mm, hh:mm:ss or hh:mm:ss.f (up to three fraction
// digits), optionally followed by "Z" or an offset +hh:mm / -hh:mm / +hhmm /
// +hh. A text without zone is local time, or UTC with noZoneIsUtc. The result
// is local time. EConvertError "Ошибка преобразования даты/времени: " + text
// otherwise.
TDateTime ISO8601ToDate(std::string_view text, bool noZoneIsUtc = false);
// The same reading, the result in UTC.
TDateTime ISO8601ToUtc(std::string_view text, bool noZoneIsUtc);

// Formats by the classic pattern language: d dd ddd dddd, m mm mmm mmmm
// (minutes when right after h/hh, or right before s/ss), yy yyyy, h hh, n nn,
// s ss, z zzz, am/pm, "quoted" and 'quoted' literals, / and : as the
// separators of FormatSettings; c (also an empty pattern) is the short date
// and, unless midnight, the long time; ddddd the short date. Unknown letters
// are copied. Letters are case-insensitive ("YYYY-MM-DD HH:NN:SS" works).
std::string FormatDateTime(std::string_view pattern, TDateTime value);
// The same text appended to out.
void AppendDateTime(std::string& out, std::string_view pattern, TDateTime value);

}  // namespace morvanta
