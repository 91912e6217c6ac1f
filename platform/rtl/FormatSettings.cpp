#include "platform/rtl/FormatSettings.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

// Significant digits of FloatToStr.
constexpr int kFloatDigits = 15;
// Two-digit years land within this many years before or after this year.
constexpr int kTwoDigitYearWindow = 50;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Spaces only: a tab or control byte makes a date or number text invalid.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Reads 1..maxDigits decimal digits at pos.
bool ReadNumber(std::string_view s, size_t& pos, int maxDigits, int& value, int* digits = nullptr) {
  size_t start = pos;
  value = 0;
  while (pos < s.size() && IsDigit(s[pos]) && pos - start < size_t(maxDigits)) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  if (digits) *digits = static_cast<int>(pos - start);
  return pos > start && (pos == s.size() || !IsDigit(s[pos]));
}

bool ReadTime(std::string_view s, size_t& pos, TDateTime& out) {
  const TFormatSettings& fs = FormatSettings();
  int hour, minute, second = 0, msec = 0;
  if (!ReadNumber(s, pos, 2, hour)) return false;
  if (pos >= s.size() || s[pos] != fs.timeSeparator) return false;
  ++pos;
  if (!ReadNumber(s, pos, 2, minute)) return false;
  if (pos < s.size() && s[pos] == fs.timeSeparator) {
    ++pos;
    if (!ReadNumber(s, pos, 2, second)) return false;
    if (pos < s.size() && s[pos] == fs.decimalSeparator) {
      ++pos;
      if (!ReadNumber(s, pos, 3, msec)) return false;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  out = EncodeTime(hour, minute, second, msec);
  return true;
}

[[noreturn]] void ThrowNotInteger(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace

const TFormatSettings& FormatSettings() {
  static const TFormatSettings settings;
  return settings;
}

std::string IntToStr(int64_t value) {
  return std::to_string(value);
}

std::string FloatToStr(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";

  // "-d.dddddddddddddde+XX": the value rounded to 15 significant digits.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*e", kFloatDigits - 1, value);
  std::string_view text(buf);
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t ePos = text.find('e');
  int exponent = std::atoi(text.data() + ePos + 1);
  std::string digits;
  for (char c : text.substr(0, ePos)) {
    if (IsDigit(c)) digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const char sep = FormatSettings().decimalSeparator;
  if (exponent >= kFloatDigits || exponent < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += sep;
      out.append(digits, 1);
    }
    out += 'E';
    out += std::to_string(exponent);
  } else if (exponent >= 0) {
    size_t intLen = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += sep;
      out.append(digits, intLen);
    }
  } else {
    out += '0';
    out += sep;
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string BoolToStr(bool value) {
  return value ? "True" : "False";
}

std::string DateTimeToStr(TDateTime value) {
  return FormatDateTime("c", value);
}

std::string DateToStr(TDateTime value) {
  return FormatDateTime(FormatSettings().shortDateFormat, value);
}

std::string TimeToStr(TDateTime value) {
  return FormatDateTime(FormatSettings().longTimeFormat, value);
}

bool TryStrToInt(std::string_view text, int64_t& out) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t magnitude = 0;
  if (i < text.size() && (text[i] == '$' || (text[i] == '0' && i + 1 < text.size() &&
                                             (text[i + 1] == 'x' || text[i + 1] == 'X')))) {
    i += text[i] == '$' ? 1 : 2;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
      int d = HexDigitValue(text[i]);
      if (d < 0 || magnitude >> 60 != 0) return false;
      magnitude = magnitude << 4 | static_cast<uint64_t>(d);
    }
    // Hexadecimal covers all 64 bits: $FFFFFFFFFFFFFFFF is -1.
    out = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
    return true;
  }
  if (i == text.size()) return false;
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (limit - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  out = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

int64_t StrToInt(std::string_view text) {
  int64_t value;
  if (!TryStrToInt(text, value)) ThrowNotInteger(text);
  return value;
}

int64_t StrToIntDef(std::string_view text, int64_t def) {
  int64_t value;
  return TryStrToInt(text, value) ? value : def;
}

bool TryStrToFloat(std::string_view text, double& out) {
  std::string_view s = TrimSpaces(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (SameTextAscii(s, "INF")) {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (SameTextAscii(s, "NAN")) {
    out = std::nan("");
    return true;
  }
  // Check the shape ourselves: from_chars would take "1e" as 1 and stop.
  std::string clean;
  size_t i = 0, mantissaDigits = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i, ++mantissaDigits) clean += s[i];
  if (i < s.size() && s[i] == FormatSettings().decimalSeparator) {
    clean += '.';
    for (++i; i < s.size() && IsDigit(s[i]); ++i, ++mantissaDigits) clean += s[i];
  }
  if (mantissaDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      if (s[i] == '-') clean += '-';
      ++i;
    }
    size_t expStart = i;
    for (; i < s.size() && IsDigit(s[i]); ++i) clean += s[i];
    if (i == expStart) return false;
  }
  if (i != s.size()) return false;
  const char* last = clean.data() + clean.size();
  double value;
  auto [end, ec] = std::from_chars(clean.data(), last, value);
  if (ec == std::errc::result_out_of_range) {
    // FloatToStr rounds the largest doubles up past DBL_MAX ("1.79769313486232E308");
    // such text must read back. Beyond that it is an overflow; tiny values become 0.
    long double wide;
    auto [wideEnd, wideEc] = std::from_chars(clean.data(), last, wide);
    if (wideEc != std::errc() || wideEnd != last) return false;
    if (wide >= 1.797693134862325e308L) return false;
    value = wide >= 1 ? DBL_MAX : 0.0;
  } else if (ec != std::errc() || end != last) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

double StrToFloat(std::string_view text) {
  double value;
  if (!TryStrToFloat(text, value)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  }
  return value;
}

bool TryStrToDateTime(std::string_view text, TDateTime& out) {
  std::string_view s = TrimSpaces(text);
  size_t pos = 0;
  // A time alone ("14:05") has no date part.
  size_t firstSep = 0;
  while (firstSep < s.size() && IsDigit(s[firstSep])) ++firstSep;
  if (firstSep < s.size() && s[firstSep] == FormatSettings().timeSeparator) {
    return ReadTime(s, pos, out) && pos == s.size();
  }

  const char sep = FormatSettings().dateSeparator;
  int day, month, year, yearDigits;
  if (!ReadNumber(s, pos, 2, day) || pos >= s.size() || s[pos++] != sep) return false;
  if (!ReadNumber(s, pos, 2, month) || pos >= s.size() || s[pos++] != sep) return false;
  if (!ReadNumber(s, pos, 4, year, &yearDigits)) return false;
  if (yearDigits <= 2) {
    int floor = DecodeDateTime(Now()).year - kTwoDigitYearWindow;
    year += floor / 100 * 100;
    if (year < floor) year += 100;
  }
  TDateTime time = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ') return false;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (!ReadTime(s, pos, time) || pos != s.size()) return false;
  }
  TDateParts t = DecodeDateTime(time);
  return TryEncodeDateTime(year, month, day, t.hour, t.minute, t.second, t.msec, out);
}

TDateTime StrToDateTime(std::string_view text) {
  TDateTime value;
  if (!TryStrToDateTime(text, value)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
  }
  return value;
}

}  // namespace morvanta
