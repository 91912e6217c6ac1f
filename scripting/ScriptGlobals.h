// The native side of the script unit's global functions that decide
// something themselves: text and number conversions, dates, access roles,
// host information. The unit's handlers forward here. Stateless unless a
// function says otherwise; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/DateUtils.h"
#include "server/AccessList.h"

namespace morvanta {

// The caller's role for an application: 0 without a list, 1 for the single
// entry "any", the role of an exact entry, else the roles of the entries
// "AppName(...)" combined (a role of 100 gives way to a later positive one,
// otherwise the smaller stays).
int64_t GetAppAccessRole(const TAccessList* list, std::string_view appName);

// The body of a quoted SQL literal: single quotes removed, upper-cased
// (Cyrillic included) when toUpper. Control characters other than tab raise
// Exception "Недопустимый символ в sql-запросе".
std::string EscapeSqlStr(std::string_view value, bool toUpper);

// Percent-decoding: "%XX" bytes and "%uXXXX" UTF-16 units; "+" stays; a "%"
// that starts no escape is kept as it is.
std::string DecodeURI(std::string_view value);
// Every byte <= 32 or >= 128 and * < > # % " { } | \ ^ [ ] ` as "%XX"
// (upper-case hex); a "%" that starts a two-hex-digit escape is kept.
std::string EncodeURIComponent(std::string_view value);

// The Windows-1251 character of a code 0..255 as UTF-8; other codes raise
// EConvertError.
std::string AnsiChr(int64_t code);

bool IsValidInteger(std::string_view value);  // a 32-bit signed integer
// The unchanged text, else with "." and "," swapped for each other.
bool IsValidFloat(std::string_view value);
double StrToFloat2(std::string_view value);
bool IsValidGuid(std::string_view value);  // "{" added when missing
bool CheckId(std::string_view value);      // empty or a GUID
bool StrToBoolean(std::string_view value);
// Fixed-point text with "." and `decimals` decimals; digits beyond
// `precision` significant ones are zeros. Integer part and fraction are
// written apart above 1e17, so large values keep their decimals.
std::string FloatToStrFixed(double value, int64_t precision, int64_t decimals);

int64_t BitShl(int64_t value, int64_t count);  // count mod 64
int64_t BitShr(int64_t value, int64_t count);  // logical

// TryStrToDate / TryStrToDateTime of scripts: the day number, or the default
// when the text is not a date (a date and time) in the process formats.
TDateTime StrToDateOr(std::string_view value, TDateTime defaultValue);
TDateTime StrToDateTimeOr(std::string_view value, TDateTime defaultValue);
// "dd.mm.yyyy[ hh:nn:ss]", "yyyy-mm-dd", or ISO 8601 with an optional
// offset (none means UTC), given as UTC or local time.
TDateTime ISO8601ToDateTime(std::string_view value, bool utc);
// Days of month 1..12; other months and years outside 1..9999 raise
// EConvertError.
int64_t DaysInAMonth(int64_t year, int64_t month);

// "RAM(available,total), HDD(?)" from a meminfo file; never raises.
std::string HardwareInfo(const std::string& memInfoFile = "/proc/meminfo");
// The whole file, or "" when it cannot be read.
std::string OSVersion(const std::string& versionFile = "/proc/version");

// File-name parts, "/" as separator.
std::string ExtractFileName(std::string_view fileName);
std::string ExtractFileDir(std::string_view fileName);
std::string ExtractFilePath(std::string_view fileName);
std::string ExtractFileExt(std::string_view fileName);
std::string ChangeFileExt(std::string_view fileName, std::string_view newExt);
bool FileExists(const std::string& fileName);  // a file, links followed

// The directory of the program path the process was started by, with "/".
std::string CurrentPath();
// The program directory + "htdata-in/app/service/", each level created when
// missing; names that are not a single plain segment raise "Некорректное имя".
std::string InQueueFolder(const std::string& appName, const std::string& serviceName);
// SecPol/MinPwdLength of settings.ini, read anew; 6 when missing.
int64_t MinPasswordLength();

// The running task's status text or progress (low 8 bits); nothing for an
// id no task has. Takes the task list lock.
void SetTaskMessage(int64_t taskId, std::string_view text);
void SetTaskProcess(int64_t taskId, int64_t value);

}  // namespace morvanta
