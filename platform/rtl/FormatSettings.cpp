#include "platform/rtl/FormatSettings.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>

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

// The significant digits of a finite non-zero magnitude and the power of ten
// of the first: "d.ddde+XX" as to_chars writes it, shortest or with a precision.
struct TDecimal {
  char digits[24];
  int count = 0;
  int exponent = 0;
};

void ReadScientific(const char* text, const char* end, TDecimal& out) {
  out.count = 0;
  for (; text != end && *text != 'e'; ++text) {
    if (*text != '.') out.digits[out.count++] = *text;
  }
  std::from_chars(text + (text[1] == '+' ? 2 : 1), end, out.exponent);
}

// value rounded to kFloatDigits significant digits, as printf's "%.14e"
// rounds the exact binary value (ties to even), trailing zeros dropped.
// The shortest text that reads back is far cheaper than an exact rounding
// and gives the same digits in all but a few cases, which take the exact way:
// - up to 15 digits: every 15-digit decimal survives the trip through a
//   normal double and back, so the shortest text is the rounded one (not so
//   for subnormals, whose shortest texts are coarser);
// - 16 or 17 digits: the shortest text and the value lie in the same interval
//   of values that read back as it, and the nearest shortest text is taken, so
//   no 16-digit midpoint between two 15-digit neighbours can lie strictly
//   between them; only a text that is itself such a midpoint (16 digits
//   ending in 5) leaves the direction open.
void RoundedDigits(double magnitude, TDecimal& out) {
  char text[40];
  auto shortest = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  ReadScientific(text, shortest.ptr, out);
  const bool normal = magnitude >= DBL_MIN;
  if (normal && out.count <= kFloatDigits) return;
  if (normal && !(out.count == kFloatDigits + 1 && out.digits[kFloatDigits] == '5')) {
    // 17 digits never end in 0, so the digits after the 15th are never exactly half.
    const bool up = out.digits[kFloatDigits] >= '5';
    out.count = kFloatDigits;
    if (up) {
      int at = kFloatDigits - 1;
      while (at >= 0 && out.digits[at] == '9') out.digits[at--] = '0';
      if (at < 0) {
        out.digits[0] = '1';
        ++out.exponent;
      } else {
        ++out.digits[at];
      }
    }
  } else {
    auto exact = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific,
                               kFloatDigits - 1);
    ReadScientific(text, exact.ptr, out);
  }
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
}

}  // namespace

const TFormatSettings& FormatSettings() {
  static const TFormatSettings settings;
  return settings;
}

std::string IntToStr(int64_t value) {
  return std::to_string(value);
}

size_t FloatToText(double value, char* text) {
  auto put = [text](std::string_view word) {
    std::copy(word.begin(), word.end(), text);
    return word.size();
  };
  if (std::isnan(value)) return put("NAN");
  if (std::isinf(value)) return put(value < 0 ? "-INF" : "INF");
  if (value == 0) return put("0");
  char* at = text;
  if (value < 0) *at++ = '-';
  TDecimal d;
  RoundedDigits(std::fabs(value), d);
  const char sep = FormatSettings().decimalSeparator;
  if (d.exponent >= kFloatDigits || d.exponent < -4) {
    *at++ = d.digits[0];
    if (d.count > 1) {
      *at++ = sep;
      at = std::copy(d.digits + 1, d.digits + d.count, at);
    }
    *at++ = 'E';
    at = std::to_chars(at, at + 8, d.exponent).ptr;
  } else if (d.exponent >= 0) {
    const int whole = d.exponent + 1;
    if (d.count <= whole) {
      at = std::copy(d.digits, d.digits + d.count, at);
      at = std::fill_n(at, whole - d.count, '0');
    } else {
      at = std::copy(d.digits, d.digits + whole, at);
      *at++ = sep;
      at = std::copy(d.digits + whole, d.digits + d.count, at);
    }
  } else {
    *at++ = '0';
    *at++ = sep;
    at = std::fill_n(at, -d.exponent - 1, '0');
    at = std::copy(d.digits, d.digits + d.count, at);
  }
  return size_t(at - text);
}

std::string FloatToStr(double value) {
  char text[kFloatTextSize];
  return std::string(text, FloatToText(value, text));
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
