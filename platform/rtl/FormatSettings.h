// Process-wide formats for turning values into text, as every part of the
// server writes them unless it names its own format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/DateUtils.h"

namespace morvanta {

struct TFormatSettings {
  std::string shortDateFormat = "dd.mm.yyyy";
  std::string longTimeFormat = "hh:nn:ss";
  char dateSeparator = '.';
  char timeSeparator = ':';
  char decimalSeparator = '.';
};

// Read-only after start; never changed by the program.
const TFormatSettings& FormatSettings();

std::string IntToStr(int64_t value);
// Shortest text with at most 15 significant digits: 0.1 -> "0.1",
// 1e20 -> "1E20", 1.5e-7 -> "1.5E-7"; NaN "NAN", infinities "INF"/"-INF".
std::string FloatToStr(double value);
// The same text into a buffer of kFloatTextSize bytes, without an allocation;
// its length.
inline constexpr size_t kFloatTextSize = 32;
size_t FloatToText(double value, char* text);
std::string BoolToStr(bool value);  // "True" / "False"
// Date and time; the time is left out when it is midnight.
std::string DateTimeToStr(TDateTime value);
std::string DateToStr(TDateTime value);
std::string TimeToStr(TDateTime value);

// Whole-text conversions; EConvertError with the classic messages
// ("'x' is not a valid integer value") on failure. Integers: leading spaces,
// an optional sign, decimal digits or $hex / 0xhex. Floats: optional spaces
// around, sign, digits with "." and an exponent, or INF / NAN.
int64_t StrToInt(std::string_view text);
int64_t StrToIntDef(std::string_view text, int64_t def);
bool TryStrToInt(std::string_view text, int64_t& out);
double StrToFloat(std::string_view text);
bool TryStrToFloat(std::string_view text, double& out);
// "dd.mm.yyyy[ hh:nn[:ss[.zzz]]]"; EConvertError when not a date.
TDateTime StrToDateTime(std::string_view text);
bool TryStrToDateTime(std::string_view text, TDateTime& out);

}  // namespace morvanta
