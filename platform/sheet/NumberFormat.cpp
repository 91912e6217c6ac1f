// The number-format renderer: sections are tokenized once per call and
// walked left to right, digit placeholders filled from a decimal rounding of
// the value (half away from zero on 15 significant digits).
#include "platform/sheet/NumberFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace morvanta {

namespace {

// Shown when no conditional section accepts a number or when a date value has no date to show.
constexpr std::string_view kOutOfRange = "########";
constexpr int kMaxDecimals = 30;
constexpr int kMaxSections = 4;
// Powers of ten that percent signs and scaling commas may apply.
constexpr int kMaxShift = 100000;

enum class T : uint8_t {
  Lit,       // text
  Zero,      // 0
  Hash,      // #
  Quest,     // ?
  Point,     // .
  Comma,     // ,
  Percent,   // %
  Exp,       // E+ / E- (text holds the sign)
  Slash,     // /
  At,        // @
  General,   // General
  Year,      // n = letters
  Month,     // n = letters
  Day,       // n = letters
  Hour,      // n = letters
  Minute,    // n = letters
  Second,    // n = letters
  SubSec,    // n = digits after the point
  ElapsedH,  // [h], n = letters
  ElapsedM,
  ElapsedS,
  AmPm,  // text holds the form: "AM/PM" or "A/P" as written
};

// The meaning of n and text depends on the kind: n is a run length for date letters and a digit
// count for SubSec, and text is used by Lit, Exp and AmPm.
struct Tok {
  T kind;
  int n = 0;
  std::string text;
};

// isDate sends a number to DateTime instead of the Renderer, and hasText marks a section that
// FormatNumber may set aside as the one for texts.
struct Section {
  std::vector<Tok> toks;
  bool hasCond = false;
  std::string condOp;
  double condValue = 0;
  bool isDate = false;
  bool hasText = false;
  bool hasAmPm = false;
  bool russian = false;  // locale [$-419]: Russian month and day names
};

bool IsDigitTok(T k) {
  return k == T::Zero || k == T::Hash || k == T::Quest;
}

// Takes the length from the lead byte and cuts it to what is left, so a broken sequence at the end
// is not read past. A stray continuation byte counts as one, so the caller still moves on.
size_t CodePointLen(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(len, s.size() - i);
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

bool StartsWithNoCase(std::string_view s, size_t i, std::string_view w) {
  // i must not lie past the end of s, or the unsigned difference would wrap.
  if (s.size() - i < w.size()) return false;
  for (size_t k = 0; k < w.size(); ++k) {
    if (Lower(s[i + k]) != Lower(w[k])) return false;
  }
  return true;
}

// Joins neighbouring literals into one token. FindFraction gains from it: the "16" of "# ?/16"
// arrives one character at a time and has to end up as a single denominator.
void AddLit(std::vector<Tok>& toks, std::string_view text) {
  if (!toks.empty() && toks.back().kind == T::Lit) {
    toks.back().text.append(text);
  } else {
    toks.push_back({T::Lit, 0, std::string(text)});
  }
}

// Reads a bracket: a condition, a currency text, an elapsed time part or
// something shown nowhere (a colour, a locale).
void ReadBracket(std::string_view b, Section& sec) {
  if (b.empty()) return;
  // "[>=100]" stores the operator ">=" and the value 100. The number must fill the rest of the
  // bracket, otherwise the whole bracket is dropped.
  if (b[0] == '<' || b[0] == '>' || b[0] == '=') {
    size_t k = 1;
    if (k < b.size() && (b[k] == '=' || b[k] == '>')) ++k;
    std::string num(b.substr(k));
    char* end = nullptr;
    double v = std::strtod(num.c_str(), &end);
    if (end && end != num.c_str() && *end == '\0') {
      sec.hasCond = true;
      sec.condOp = std::string(b.substr(0, k));
      sec.condValue = v;
    }
    return;
  }
  // The part between '$' and '-' is shown as text and the part after it is a hexadecimal locale:
  // "$€-407" adds "€", while "$-419" adds nothing and only turns on Russian names.
  if (b[0] == '$') {
    size_t dash = b.find('-', 1);
    std::string_view currency =
        b.substr(1, dash == std::string_view::npos ? b.size() - 1 : dash - 1);
    if (!currency.empty()) AddLit(sec.toks, currency);
    if (dash != std::string_view::npos) {
      std::string_view code = b.substr(dash + 1);
      uint32_t lcid = 0;
      auto res = std::from_chars(code.data(), code.data() + code.size(), lcid, 16);
      // Only the low 16 bits name the language, so higher bits in the code do not matter.
      // Unreadable or missing digits leave the section non-Russian.
      sec.russian =
          res.ec == std::errc() && res.ptr == code.data() + code.size() && (lcid & 0xFFFF) == 0x419;
    }
    return;
  }
  char c = Lower(b[0]);
  if (c == 'h' || c == 'm' || c == 's') {
    // An elapsed part must repeat a single letter, as in "[hh]". This is what keeps a colour such
    // as "[Magenta]" from being taken for minutes.
    for (char x : b) {
      if (Lower(x) != c) return;
    }
    T kind = c == 'h' ? T::ElapsedH : c == 'm' ? T::ElapsedM : T::ElapsedS;
    sec.toks.push_back({kind, int(b.size()), {}});
    sec.isDate = true;
  }
}

Section ParseSection(std::string_view s) {
  Section sec;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    char lc = Lower(c);
    if (c == '"') {
      size_t e = s.find('"', i + 1);
      // Without a closing quote the text runs to the end of the section.
      if (e == std::string_view::npos) e = s.size();
      AddLit(sec.toks, s.substr(i + 1, e - i - 1));
      i = std::min(e + 1, s.size());
    } else if (c == '\\' || c == '_' || c == '*') {
      // All three take the next character with them, as a whole code point. A backslash shows it,
      // '_' puts one blank in its place and '*' shows nothing.
      ++i;
      if (i >= s.size()) break;
      size_t len = CodePointLen(s, i);
      if (c == '\\') AddLit(sec.toks, s.substr(i, len));
      if (c == '_') AddLit(sec.toks, " ");
      i += len;
    } else if (c == '[') {
      size_t e = s.find(']', i + 1);
      if (e == std::string_view::npos) {
        // A bracket that is never closed is shown as text together with its '['.
        AddLit(sec.toks, s.substr(i));
        break;
      }
      ReadBracket(s.substr(i + 1, e - i - 1), sec);
      i = e + 1;
    } else if (c == '0' || c == '#' || c == '?') {
      sec.toks.push_back({c == '0' ? T::Zero : c == '#' ? T::Hash : T::Quest, 0, {}});
      ++i;
    } else if (c == '.') {
      sec.toks.push_back({T::Point, 0, {}});
      ++i;
    } else if (c == ',') {
      sec.toks.push_back({T::Comma, 0, {}});
      ++i;
    } else if (c == '%') {
      // Two tokens for one sign: Percent only scales the number in Renderer::Run, and the literal
      // is what gets shown.
      sec.toks.push_back({T::Percent, 0, {}});
      AddLit(sec.toks, "%");
      ++i;
    } else if (lc == 'e' && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      sec.toks.push_back({T::Exp, 0, std::string(1, s[i + 1])});
      i += 2;
    } else if (c == '/') {
      sec.toks.push_back({T::Slash, 0, {}});
      ++i;
    } else if (c == '@') {
      sec.toks.push_back({T::At, 0, {}});
      sec.hasText = true;
      ++i;
    } else if (StartsWithNoCase(s, i, "General")) {
      sec.toks.push_back({T::General, 0, {}});
      i += 7;
    } else if (StartsWithNoCase(s, i, "AM/PM") || StartsWithNoCase(s, i, "A/P")) {
      size_t len = StartsWithNoCase(s, i, "AM/PM") ? 5 : 3;
      sec.toks.push_back({T::AmPm, 0, std::string(s.substr(i, len))});
      sec.hasAmPm = sec.isDate = true;
      i += len;
    } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      // A run of one letter is one token, and its length picks the form shown later, as in "d",
      // "dd", "ddd" and "dddd".
      size_t j = i;
      while (j < s.size() && Lower(s[j]) == lc) ++j;
      T kind = lc == 'y'   ? T::Year
               : lc == 'm' ? T::Month
               : lc == 'd' ? T::Day
               : lc == 'h' ? T::Hour
                           : T::Second;
      sec.toks.push_back({kind, int(j - i), {}});
      sec.isDate = true;
      i = j;
    } else {
      size_t len = CodePointLen(s, i);
      AddLit(sec.toks, s.substr(i, len));
      i += len;
    }
  }
  if (!sec.isDate) return sec;
  // "m" after an hour or before a second is minutes; ".00" after seconds is
  // a fraction of a second.
  auto& t = sec.toks;
  // Literals and commas are looked through when searching for a neighbour, so the ':' in "h:mm"
  // does not hide the hour.
  auto isTime = [](T k) { return k != T::Lit && k != T::Comma; };
  for (size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind == T::Month && t[k].n <= 2) {
      bool minute = false;
      // The nearest token before the "m" decides first; only if that is no hour does the nearest
      // one after it count. So "hh:mm" and "mm:ss" have minutes, while "dd.mm" keeps its month.
      for (size_t p = k; p-- > 0;) {
        if (!isTime(t[p].kind)) continue;
        minute = t[p].kind == T::Hour || t[p].kind == T::ElapsedH;
        break;
      }
      for (size_t q = k + 1; !minute && q < t.size(); ++q) {
        if (!isTime(t[q].kind)) continue;
        minute = t[q].kind == T::Second || t[q].kind == T::ElapsedS;
        break;
      }
      if (minute) t[k].kind = T::Minute;
    } else if (t[k].kind == T::Point && k > 0 &&
               (t[k - 1].kind == T::Second || t[k - 1].kind == T::ElapsedS)) {
      size_t q = k + 1;
      while (q < t.size() && t[q].kind == T::Zero) ++q;
      if (q > k + 1) {
        int digits = int(std::min<size_t>(q - k - 1, 3));
        // The zeros are removed first and then the point itself is replaced, so "ss.00" becomes
        // Second and SubSec with n = 2. More than three zeros are all removed but give only three
        // digits.
        t.erase(t.begin() + long(k) + 1, t.begin() + long(q));
        t[k] = {T::SubSec, digits, {}};
      }
    }
  }
  return sec;
}

std::vector<Section> ParseFormat(std::string_view format) {
  std::vector<Section> out;
  size_t start = 0, i = 0;
  // The index may reach format.size() so that the last section is stored too, even an empty one:
  // "" gives one section and "0;" gives two. Anything after the fourth section is ignored.
  while (i <= format.size() && int(out.size()) < kMaxSections) {
    if (i == format.size() || format[i] == ';') {
      out.push_back(ParseSection(format.substr(start, i - start)));
      start = ++i;
      continue;
    }
    char c = format[i];
    // Quoted, escaped and bracketed parts are stepped over, so a ';' inside them does not split
    // the format. The skipping has to agree with ParseSection.
    if (c == '"') {
      size_t e = format.find('"', i + 1);
      i = e == std::string_view::npos ? format.size() : e + 1;
    } else if (c == '\\' || c == '_' || c == '*') {
      i = std::min(i + 2, format.size());
    } else if (c == '[') {
      size_t e = format.find(']', i + 1);
      i = e == std::string_view::npos ? format.size() : e + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// --- decimal digits ---

// |a| x 10^shift rounded to `decimals` places, half away from zero on its
// 15 significant digits: the integer digits without leading zeros and
// exactly `decimals` fraction digits. The shift is applied to the decimal
// digits, so no scaling overflows or loses the value.
void Digits(double a, int shift, int decimals, std::string& intPart, std::string& fracPart) {
  intPart.clear();
  fracPart.clear();
  decimals = std::max(decimals, 0);
  std::string s;
  int point = 1;
  if (a != 0 && std::isfinite(a)) {
    char buf[40];
    // One digit before the point and 14 after it make the 15 significant digits. 1234.5 prints as
    // 1.23450000000000e+03, so s becomes 123450000000000 and, with no shift, point becomes 4.
    std::snprintf(buf, sizeof buf, "%.14e", std::fabs(a));
    for (const char* p = buf; *p && *p != 'e'; ++p) {
      if (*p >= '0' && *p <= '9') s += *p;
    }
    point = std::atoi(std::strchr(buf, 'e') + 1) + 1 + shift;
  } else {
    s = "0";
  }
  // Gives a small value its leading zeros: 0.05 has point -1, so two zeros go in front and point
  // becomes 1, which reads as 0.05.
  if (point <= 0) {
    s.insert(0, size_t(1 - point), '0');
    point = 1;
  }
  size_t keep = size_t(point) + size_t(std::min(decimals, kMaxDecimals));
  if (keep < s.size()) {
    // The first dropped digit decides, and the carry runs left through the nines. 9.99 with one
    // decimal keeps "99", turns it into "00" and needs the extra "1" below, giving 10.0.
    bool up = s[keep] >= '5';
    s.resize(keep);
    for (size_t k = keep; up && k-- > 0;) {
      if (s[k] == '9') {
        s[k] = '0';
      } else {
        ++s[k];
        up = false;
      }
    }
    if (up) {
      s.insert(0, "1");
      ++point;
    }
  }
  s.resize(size_t(point) + size_t(decimals), '0');
  // Leading zeros go, so the integer part is empty for a value below 1, and callers that want a
  // "0" there must write it.
  size_t nz = 0;
  while (nz < size_t(point) && s[nz] == '0') ++nz;
  intPart = s.substr(nz, size_t(point) - nz);
  fracPart = s.substr(size_t(point));
}

void TrimFraction(std::string& text) {
  // Without this test the zeros of a whole number such as "100" would be cut off.
  if (text.find('.') == std::string::npos) return;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
}

std::string Scientific(double a, int decimals) {
  int exp = a == 0 ? 0 : int(std::floor(std::log10(a)));
  std::string ip, fp;
  Digits(a, -exp, decimals, ip, fp);
  // Rounding can produce a second integer digit: 999999.5 starts with exponent 5 and rounds to
  // 10.00000, so the exponent rises to 6 and the result is "1E+06".
  if (ip.size() > 1) {
    ++exp;
    Digits(a, -exp, decimals, ip, fp);
  }
  std::string out = (ip.empty() ? "0" : ip) + "." + fp;
  TrimFraction(out);
  char buf[16];
  std::snprintf(buf, sizeof buf, "E%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  return out + buf;
}

// Expects a value without sign; FormatGeneral and the Renderer add the minus themselves.
std::string GeneralAbs(double a) {
  if (!std::isfinite(a)) return "#NUM!";
  if (a == 0) return "0";
  if (a >= 1e11 || a < 1e-9) return Scientific(a, 5);
  int intDigits = a >= 1 ? int(std::floor(std::log10(a))) + 1 : 1;
  std::string ip, fp;
  // Integer digits and decimals together make ten: 123.456789012 has three integer digits, so it
  // gets seven decimals and, once trimmed, shows as 123.456789.
  Digits(a, 0, std::max(0, 10 - intDigits), ip, fp);
  // Rounding can push a number just below 1e11 to twelve digits.
  if (int(ip.size()) > 11) return Scientific(a, 5);
  std::string out = (ip.empty() ? "0" : ip) + "." + fp;
  TrimFraction(out);
  if (out == "0") return Scientific(a, 5);
  // Small numbers that would lose digits fixed show in scientific form.
  if (a < 1e-4) {
    std::string sci = Scientific(a, 5);
    // Counts significant digits up to the 'E', leaving out leading zeros. 0.00001234567 is
    // 0.000012346 in fixed form with five and 1.23457E-05 with six, so the scientific form wins.
    auto sig = [](const std::string& t) {
      size_t n = 0;
      bool lead = true;
      for (char ch : t) {
        if (ch == 'E') break;
        if (ch < '0' || ch > '9') continue;
        if (ch != '0') lead = false;
        if (!lead) ++n;
      }
      return n;
    };
    if (sig(sci) > sig(out)) return sci;
  }
  return out;
}

// --- numbers ---

class Renderer {
 public:
  // a is the absolute value and minus says whether a sign is due. Run() adds to out_ and shift_,
  // so one object serves one call, and the section must outlive it.
  Renderer(const Section& sec, double a, bool minus) : sec_(sec), a_(a), minus_(minus) {}

  std::string Run() {
    const auto& t = sec_.toks;
    bool digits = false, general = false;
    for (const auto& k : t) {
      digits |= IsDigitTok(k.kind);
      general |= k.kind == T::General;
      // The percent signs must be counted before Scaled() or any digits are used; Classify() later
      // takes the scaling commas off the same shift.
      if (k.kind == T::Percent) shift_ = std::min(shift_ + 2, kMaxShift);
    }
    if (!digits) {
      for (const auto& k : t) {
        if (k.kind == T::General) {
          out_ += GeneralAbs(Scaled());
        } else if (k.kind == T::Lit) {
          out_ += k.text;
        } else if (k.kind == T::Comma) {
          out_ += ',';
        } else if (k.kind == T::Point) {
          out_ += '.';
        } else if (k.kind == T::Slash) {
          out_ += '/';
        }
      }
      // A section that shows nothing gets no lone minus sign, unless it holds General.
      if (minus_ && a_ != 0 && (general || !out_.empty())) out_.insert(0, "-");
      return out_;
    }
    // Must come first: it sets role_, point_, exp_ and the final shift_, which the three ways of
    // rendering below depend on.
    Classify();
    size_t slash = FindFraction();
    if (slash != npos) {
      Fraction(slash);
    } else if (exp_ != npos) {
      Exponent();
    } else {
      Fixed(shift_, 0, t.size());
    }
    // The sign depends on the digits shown, not on the value: -0.001 under "0.00" gives "0.00"
    // without a minus.
    if (minus_ && nonZero_) out_.insert(0, "-");
    return out_;
  }

 private:
  static constexpr size_t npos = size_t(-1);

  // Marks the commas (grouping or scaling by 1000) and finds the point and
  // the exponent.
  void Classify() {
    const auto& t = sec_.toks;
    role_.assign(t.size(), 0);
    for (size_t k = 0; k < t.size(); ++k) {
      if (t[k].kind == T::Exp && exp_ == npos) exp_ = k;
      // Only the first point before the exponent separates the decimals.
      if (t[k].kind == T::Point && point_ == npos && exp_ == npos) point_ = k;
    }
    bool seenDigit = false;
    for (size_t k = 0; k < t.size(); ++k) {
      if (IsDigitTok(t[k].kind)) seenDigit = true;
      if (t[k].kind != T::Comma || !seenDigit) continue;
      bool nextDigit = k + 1 < t.size() && IsDigitTok(t[k + 1].kind);
      // In "#,##0" the comma stands between digits and groups. In "0,," both commas follow the
      // last digit, so each takes three powers of ten off. A comma that fits neither case keeps
      // role 0 and is shown as text.
      if (nextDigit && (point_ == npos || k < point_) && (exp_ == npos || k < exp_)) {
        role_[k] = 1;  // grouping
      } else if (!nextDigit && (IsDigitTok(t[k - 1].kind) || role_[k - 1] == 2)) {
        role_[k] = 2;  // thousands scaling
        shift_ = std::max(shift_ - 3, -kMaxShift);
      }
    }
  }

  size_t FindFraction() const {
    const auto& t = sec_.toks;
    for (size_t k = 1; k < t.size(); ++k) {
      // A slash makes a fraction only with a placeholder right before it and a placeholder or a
      // number right after it; otherwise it is plain text.
      if (t[k].kind != T::Slash || !IsDigitTok(t[k - 1].kind)) continue;
      if (k + 1 < t.size() && (IsDigitTok(t[k + 1].kind) || DenLiteral(t[k + 1]))) return k;
    }
    return npos;
  }

  static bool DenLiteral(const Tok& k) {
    return k.kind == T::Lit && !k.text.empty() && k.text[0] >= '1' && k.text[0] <= '9';
  }

  void Literal(size_t k) {
    const Tok& tok = sec_.toks[k];
    switch (tok.kind) {
      case T::Lit:
        out_ += tok.text;
        break;
      case T::Comma:
        // Grouping and scaling commas are not shown at their own place; Integer() puts the group
        // separators where the digits need them.
        if (role_[k] == 0) out_ += ',';
        break;
      case T::Point:
        out_ += '.';
        break;
      case T::Slash:
        out_ += '/';
        break;
      case T::General:
        out_ += GeneralAbs(Scaled());
        break;
      default:
        break;  // date letters and text markers show nothing in a number
    }
  }

  // The integer placeholders of [from, to) filled with intPart, right aligned.
  void Integer(const std::string& ip, size_t from, size_t to) {
    const auto& t = sec_.toks;
    int n = 0;
    bool group = false;
    for (size_t k = from; k < to; ++k) {
      n += IsDigitTok(t[k].kind);
      group |= role_[k] == 1;
    }
    int len = int(ip.size());
    // pos counts from the right with the units at 0, so a separator follows each digit whose
    // position is a multiple of three, except the units.
    auto emitDigit = [&](char d, int pos) {
      out_ += d;
      if (d != '0') nonZero_ = true;
      if (group && pos > 0 && pos % 3 == 0) out_ += ',';
    };
    int idx = 0;
    for (size_t k = from; k < to; ++k) {
      if (!IsDigitTok(t[k].kind)) {
        Literal(k);
        continue;
      }
      int pos = n - 1 - idx;
      // Digits that exceed the placeholders all come out at the first one. 1234567 under "#,##0"
      // has four placeholders and seven digits, so "1,23" comes first and the result is
      // "1,234,567".
      if (idx == 0) {
        for (int e = 0; e < len - n; ++e) emitDigit(ip[size_t(e)], len - 1 - e);
      }
      // A placeholder without a digit shows a zero for '0', a blank for '?' and nothing for '#'.
      if (pos < len) {
        emitDigit(ip[size_t(len - 1 - pos)], pos);
      } else if (t[k].kind == T::Zero) {
        emitDigit('0', pos);
      } else if (t[k].kind == T::Quest) {
        out_ += ' ';
      }
      ++idx;
    }
  }

  // The value x 10^shift as a plain number over tokens [from, to): integer
  // part, point, decimals.
  void Fixed(int shift, size_t from, size_t to) {
    const auto& t = sec_.toks;
    size_t pt = point_ != npos && point_ >= from && point_ < to ? point_ : to;
    int decimals = 0;
    for (size_t k = pt; k < to; ++k) decimals += IsDigitTok(t[k].kind);
    std::string ip, fp;
    Digits(a_, shift, decimals, ip, fp);
    Integer(ip, from, pt);
    if (pt == to) return;
    // The point is shown even if no decimal follows it: 2 under "0.#" gives "2.".
    out_ += '.';
    // Decimals past the last non-zero one are trailing.
    const size_t lastNonZero = fp.find_last_not_of('0');
    int idx = 0;
    for (size_t k = pt + 1; k < to; ++k) {
      if (!IsDigitTok(t[k].kind)) {
        Literal(k);
        continue;
      }
      char d = fp[size_t(idx)];
      bool trailing = lastNonZero == std::string::npos || size_t(idx) > lastNonZero;
      if (d != '0') nonZero_ = true;
      if (t[k].kind == T::Zero || !trailing) {
        out_ += d;
      } else if (t[k].kind == T::Quest) {
        out_ += ' ';
      }
      ++idx;
    }
  }

  void Exponent() {
    const auto& t = sec_.toks;
    int n = 0;
    bool hash = false;
    size_t pt = point_ == npos ? exp_ : point_;
    for (size_t k = 0; k < pt; ++k) {
      if (IsDigitTok(t[k].kind)) {
        ++n;
        hash |= t[k].kind != T::Zero;
      }
    }
    n = std::max(n, 1);
    int decimals = 0;
    for (size_t k = pt; k < exp_; ++k) decimals += IsDigitTok(t[k].kind);
    int exp = 0;
    if (a_ != 0) {
      int e10 = int(std::floor(std::log10(a_))) + shift_;
      // With several integer placeholders of which one is not '0', the exponent moves in steps of
      // their number: 12345 under "##0.0E+0" has power 4, so the exponent is 3 and the result
      // "12.3E+3". Otherwise all the integer places are filled.
      exp = n > 1 && hash ? int(std::floor(double(e10) / n)) * n : e10 - (n - 1);
      std::string ip, fp;
      Digits(a_, shift_ - exp, decimals, ip, fp);
      // A trial rounding finds a carry before anything is written: 999.96 under "##0.0E+0" rounds
      // to 1000.0, so the exponent goes from 0 to 3 and the result is "1.0E+3".
      if (int(ip.size()) > n) exp += n > 1 && hash ? n : 1;  // rounded up to the next power
    }
    Fixed(shift_ - exp, 0, exp_);
    if (a_ != 0) nonZero_ = true;
    out_ += 'E';
    // A negative exponent shows its sign in either form; "E-" merely leaves out the plus.
    if (exp < 0) {
      out_ += '-';
    } else if (t[exp_].text == "+") {
      out_ += '+';
    }
    int zeros = 0;
    size_t k = exp_ + 1;
    for (; k < t.size() && IsDigitTok(t[k].kind); ++k) ++zeros;
    std::string e = std::to_string(std::abs(exp));
    if (int(e.size()) < zeros) e.insert(0, size_t(zeros) - e.size(), '0');
    out_ += e;
    for (; k < t.size(); ++k) Literal(k);
  }

  // The best fraction num/den of f with den <= maxDen (continued fractions).
  static void Approximate(double f, int64_t maxDen, int64_t& num, int64_t& den) {
    // p1/q1 is the latest convergent and p0/q0 the one before it. 0.375 with maxDen 9 passes
    // through 0/1, 1/2 and 1/3 and ends at 3/8.
    int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = f;
    for (int iter = 0; iter < 64; ++iter) {
      double a = std::floor(x);
      if (a > 1e15) break;
      auto ai = int64_t(a);
      int64_t q2 = q0 + ai * q1;
      if (q2 > maxDen) {
        // The next convergent would exceed maxDen, so the largest partial step that still fits is
        // tried and taken only if it lies closer to f. q1 is at least 1 by now, as the first step
        // sets it.
        int64_t k = (maxDen - q0) / q1;
        int64_t pb = p0 + k * p1, qb = q0 + k * q1;
        if (std::fabs(double(pb) / double(qb) - f) < std::fabs(double(p1) / double(q1) - f)) {
          p1 = pb;
          q1 = qb;
        }
        break;
      }
      int64_t p2 = p0 + ai * p1;
      p0 = p1;
      q0 = q1;
      p1 = p2;
      q1 = q2;
      // Stops on an almost exact hit, before the reciprocal of a tiny rest is taken.
      if (x - a < 1e-12) break;
      x = 1.0 / (x - a);
    }
    num = p1;
    den = q1;
  }

  void Fraction(size_t slash) {
    const auto& t = sec_.toks;
    // Numerator: the placeholders just before the slash; whole part: any
    // placeholders before those.
    size_t numFrom = slash;
    while (numFrom > 0 && IsDigitTok(t[numFrom - 1].kind)) --numFrom;
    bool whole = false;
    for (size_t k = 0; k < numFrom; ++k) whole |= IsDigitTok(t[k].kind);
    size_t denTo = slash + 1;
    std::string fixed;
    int denPlaces = 0;
    while (denTo < t.size() && (IsDigitTok(t[denTo].kind) || DenLiteral(t[denTo]))) {
      if (t[denTo].kind == T::Lit) {
        size_t d = 0;
        while (d < t[denTo].text.size() && t[denTo].text[d] >= '0' && t[denTo].text[d] <= '9') {
          fixed += t[denTo].text[d++];
        }
        if (d < t[denTo].text.size()) break;  // digits then text: the text follows
      } else {
        fixed += '0';
        ++denPlaces;
      }
      ++denTo;
    }
    // A denominator with a non-zero digit in the format is fixed, as in "?/16"; one made of
    // placeholders alone is searched for.
    bool fixedDen = fixed.find_first_not_of('0') != std::string::npos;
    double a = Scaled();
    // Past 2^53 a number has no fraction to show: it is a whole number of
    // its decimal digits (also when the scaling took it past the doubles).
    const bool huge = !(a < 9007199254740992.0);
    // Without a placeholder for the whole part the fraction takes in the full value: 1.5 under
    // "?/?" gives 3/2.
    double w = whole && !huge ? std::floor(a) : 0;
    double f = huge ? 0 : a - w;
    int64_t num = 0, den = 1;
    if (huge) {
      fixedDen = false;
    } else if (fixedDen) {
      // Nine digits at most are read, which keeps the number well inside int64_t.
      den = std::max<int64_t>(1, std::atoll(fixed.substr(0, 9).c_str()));
      num = std::llround(f * double(den));
    } else {
      int64_t maxDen = 1;
      // Each place adds a digit to the limit: one place allows up to 9, two up to 99. Seven places
      // are the most that count.
      for (int k = 0; k < std::min(denPlaces, 7); ++k) maxDen *= 10;
      Approximate(f, std::max<int64_t>(maxDen - 1, 1), num, den);
    }
    // The fraction can round up to a whole: 1.99 under "# ?/?" gives 1 and 1/1, which becomes 2
    // with no fraction.
    if (whole && num == den) {
      w += 1;
      num = 0;
    }
    if (a != 0) nonZero_ = true;
    std::string ip, fp;
    if (whole) {
      if (huge) {
        Digits(a_, shift_, 0, ip, fp);
      } else {
        Digits(w, 0, 0, ip, fp);
      }
      size_t lastWhole = 0;
      for (size_t k = 0; k < numFrom; ++k) {
        if (IsDigitTok(t[k].kind)) lastWhole = k;
      }
      Integer(ip, 0, lastWhole + 1);
      if (num == 0) {
        // A whole number: the fraction's place stays blank.
        if (ip.empty()) out_ += '0';
        // As many blanks as the fraction would have taken, so whole numbers line up with fractions
        // in a column.
        size_t width = 0;
        for (size_t k = lastWhole + 1; k < denTo; ++k) {
          width += t[k].kind == T::Lit ? t[k].text.size() : 1;
        }
        out_.append(width, ' ');
        for (size_t k = denTo; k < t.size(); ++k) Literal(k);
        return;
      }
      for (size_t k = lastWhole + 1; k < numFrom; ++k) Literal(k);
    } else {
      for (size_t k = 0; k < numFrom; ++k) Literal(k);
    }
    if (huge) {
      Digits(a_, shift_, 0, ip, fp);
    } else {
      ip = std::to_string(num);
    }
    Integer(ip, numFrom, slash);
    out_ += '/';
    std::string d = std::to_string(den);
    if (fixedDen) {
      out_ += fixed.find_first_not_of('0') == 0 ? fixed : d;
    } else {
      out_ += d;
      for (int k = int(d.size()); k < denPlaces; ++k) {
        size_t tk = slash + 1 + size_t(k);
        if (tk < t.size() && t[tk].kind == T::Zero) out_ += '0';
        if (tk < t.size() && t[tk].kind == T::Quest) out_ += ' ';
      }
    }
    for (size_t k = denTo; k < t.size(); ++k) Literal(k);
  }

  const Section& sec_;
  double a_;
  bool minus_;
  std::string out_;
  std::vector<int> role_;  // commas: 1 grouping, 2 scaling
  size_t point_ = npos, exp_ = npos;
  int shift_ = 0;  // powers of ten of the percent signs and scaling commas
  bool nonZero_ = false;

  // The value with the percent signs and scaling commas applied; infinite
  // when that leaves the doubles.
  double Scaled() const { return a_ * std::pow(10.0, shift_); }
};

// --- dates and times ---

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
// Index 0 is Sunday here and in the Russian day tables, matching wday in DateTime.
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
// Russian names as the spreadsheet programs show them: the genitive month
// after (or before) a day number, short names alike in both cases.
constexpr const char* kRuMonths[] = {"Январь",   "Февраль", "Март",   "Апрель",
                                     "Май",      "Июнь",    "Июль",   "Август",
                                     "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"};
constexpr const char* kRuMonthsGenitive[] = {"января",   "февраля", "марта",  "апреля",
                                             "мая",      "июня",    "июля",   "августа",
                                             "сентября", "октября", "ноября", "декабря"};
constexpr const char* kRuMonthsShort[] = {"янв", "фев", "мар", "апр", "май", "июн",
                                          "июл", "авг", "сен", "окт", "ноя", "дек"};
constexpr const char* kRuDays[] = {"воскресенье", "понедельник", "вторник", "среда",
                                   "четверг",     "пятница",     "суббота"};
constexpr const char* kRuDaysShort[] = {"Вс", "Пн", "Вт", "Ср", "Чт", "Пт", "Сб"};

// A Russian month name is genitive when the section shows the day of the
// month and no text other than a blank or a comma touches the name.
bool GenitiveMonth(const Section& sec, size_t k) {
  bool day = false;
  for (const auto& t : sec.toks) day |= t.kind == T::Day && t.n <= 2;
  if (!day) return false;
  // Under "d mmmm" the name stands between blanks and is genitive, "5 мая"; under "d.mmmm" the
  // point touches it and it stays "Май".
  auto touches = [](const Tok& t, bool before) {
    switch (t.kind) {
      case T::Lit: {
        char c = t.text.empty() ? ' ' : before ? t.text.back() : t.text.front();
        return c != ' ' && c != ',';
      }
      case T::Point:
      case T::Slash:
      case T::Zero:
        return true;
      default:
        return false;
    }
  };
  return !(k > 0 && touches(sec.toks[k - 1], true)) &&
         !(k + 1 < sec.toks.size() && touches(sec.toks[k + 1], false));
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day comes
  // last, so the month arithmetic below needs no special case for it.
  z += 719468;
  // A 400-year cycle has 146097 days. The correction for negative values makes the division round
  // down instead of toward zero.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = unsigned(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  auto yy = int64_t(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  y = int(yy + (m <= 2));
}

void Pad(std::string& out, int64_t v, int width) {
  std::string s = std::to_string(v);
  // width is a minimum; a longer number is shown in full.
  if (int(s.size()) < width) out.append(size_t(width) - s.size(), '0');
  out += s;
}

std::string DateTime(const Section& sec, double v, bool date1904) {
  // Days from 1899-12-31 (serial 1 = 1900-01-01); the serial 60 is the
  // 29 February 1900 that the first spreadsheet programs counted.
  constexpr int64_t kDaysTo1900 = -25567;           // 1900-01-01 from 1970-01-01
  double maxSerial = date1904 ? 2957004 : 2958466;  // past 9999-12-31
  // Written as a negated comparison so that NaN is refused as well.
  if (!(v >= 0) || v >= maxSerial) return std::string(kOutOfRange);
  int sub = 0;
  for (const auto& k : sec.toks) {
    if (k.kind == T::SubSec) sub = std::max(sub, k.n);
  }
  int64_t unit = sub == 0 ? 1 : sub == 1 ? 10 : sub == 2 ? 100 : 1000;
  // The value is rounded once, to the finest unit the section shows, and all parts are taken from
  // that one integer. So 0.999999 under "h:mm:ss" rounds to 86400 seconds and carries into the
  // next day as 0:00:00, never as 60 seconds.
  auto total = int64_t(std::llround(v * 86400.0 * double(unit)));
  int64_t perDay = 86400 * unit;
  int64_t day = total / perDay;
  int64_t rem = total % perDay;
  int64_t secs = rem / unit, frac = rem % unit;
  int64_t totalSecs = total / unit;
  int y = 1900, m = 1, d = 0;
  int wday = 0;
  if (date1904) {
    // The 1904 system counts from 1904-01-01, which lies 1460 days after 1900-01-01.
    CivilFromDays(day + kDaysTo1900 + 1460, y, m, d);
    wday = int((day + 1462 + 6) % 7);
  } else {
    // Serial 1 counts as a Sunday. From serial 61 on this agrees with the calendar: 1 March 1900
    // gives 4, a Thursday.
    wday = int((day + 6) % 7);
    if (day == 60) {
      m = 2;
      d = 29;
    } else if (day > 0) {
      // Serials after 60 lose one day more, because the 29 February 1900 that they count did not
      // exist. Serial 0 skips this and shows as day 0 of January 1900.
      CivilFromDays(day + kDaysTo1900 - (day > 60 ? 2 : 1), y, m, d);
    }
  }
  // Rounding can carry the last moments of 9999-12-31 into the year 10000, which the check on v
  // does not catch.
  if (y > 9999) return std::string(kOutOfRange);
  int hour = int(secs / 3600), minute = int(secs / 60 % 60), second = int(secs % 60);
  std::string out;
  for (size_t i = 0; i < sec.toks.size(); ++i) {
    const Tok& k = sec.toks[i];
    switch (k.kind) {
      case T::Year:
        if (k.n <= 2) {
          Pad(out, y % 100, 2);
        } else {
          Pad(out, y, 4);
        }
        break;
      case T::Month:
        if (k.n <= 2) {
          Pad(out, m, k.n);
        } else if (sec.russian) {
          if (k.n == 3) {
            out += kRuMonthsShort[m - 1];
          } else if (k.n == 4) {
            out += GenitiveMonth(sec, i) ? kRuMonthsGenitive[m - 1] : kRuMonths[m - 1];
          } else {
            out.append(kRuMonths[m - 1], 2);  // the first letter
          }
        } else if (k.n == 3) {
          out.append(kMonths[m - 1], 3);
        } else if (k.n == 4) {
          out += kMonths[m - 1];
        } else {
          out += kMonths[m - 1][0];
        }
        break;
      case T::Day:
        if (k.n <= 2) {
          Pad(out, d, k.n);
        } else if (sec.russian) {
          out += k.n == 3 ? kRuDaysShort[wday] : kRuDays[wday];
        } else if (k.n == 3) {
          out.append(kDays[wday], 3);
        } else {
          out += kDays[wday];
        }
        break;
      case T::Hour: {
        int h = hour;
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        if (sec.hasAmPm) h = h % 12 == 0 ? 12 : h % 12;
        Pad(out, h, std::min(k.n, 2));
        break;
      }
      case T::Minute:
        Pad(out, minute, std::min(k.n, 2));
        break;
      case T::Second:
        Pad(out, second, std::min(k.n, 2));
        break;
      case T::SubSec: {
        out += '.';
        std::string f;
        // frac is in units of the finest SubSec of the section, so it is padded to that width
        // first and then cut, not rounded, to this token's digits.
        Pad(f, frac, sub);
        out += f.substr(0, size_t(k.n));
        break;
      }
      case T::ElapsedH:
        // Counts from serial 0 and does not wrap at a day: 1.5 under "[h]" gives 36.
        Pad(out, totalSecs / 3600, k.n);
        break;
      case T::ElapsedM:
        Pad(out, totalSecs / 60, k.n);
        break;
      case T::ElapsedS:
        Pad(out, totalSecs, k.n);
        break;
      case T::AmPm: {
        bool pm = hour >= 12;
        // The short form takes its letters from the format, so "a/p" stays in lower case; the long
        // form is shown in capitals however it was written.
        if (k.text.size() == 3) {
          out += pm ? k.text[2] : k.text[0];
        } else {
          out += pm ? "PM" : "AM";
        }
        break;
      }
      case T::Lit:
        out += k.text;
        break;
      // Zeros left in a date section are plain characters; they are not filled from the value.
      case T::Zero:
        out += '0';
        break;
      case T::Point:
        out += '.';
        break;
      case T::Comma:
        out += ',';
        break;
      case T::Slash:
        out += '/';
        break;
      case T::General:
        out += GeneralAbs(v);
        break;
      default:
        break;
    }
  }
  return out;
}

bool Matches(const Section& s, double v) {
  const std::string& op = s.condOp;
  double c = s.condValue;
  if (op == "<") return v < c;
  if (op == "<=") return v <= c;
  if (op == ">") return v > c;
  if (op == ">=") return v >= c;
  if (op == "<>") return v != c;
  // What is left is "=".
  return v == c;
}

}  // namespace

std::string FormatGeneral(double value) {
  std::string out = GeneralAbs(std::fabs(value));
  // Keeps a zero from showing as "-0".
  if (value < 0 && out != "0") out.insert(0, "-");
  return out;
}

std::string FormatNumber(double value, std::string_view format, bool date1904) {
  if (!std::isfinite(value)) return "#NUM!";
  std::vector<Section> secs = ParseFormat(format);
  // A text section does not take numbers.
  size_t n = secs.size();
  // The fourth section is for texts even without "@"; with two or three sections the last is set
  // aside only if it has one.
  if (n == 4 || (n > 1 && secs[n - 1].hasText)) --n;
  if (n == 0 || (secs.size() == 1 && secs[0].hasText)) return FormatGeneral(value);
  const Section* sec = &secs[0];
  bool minus = value < 0;
  // A condition in either of the first two sections replaces the choice by sign. Under
  // "[<10]0;[<100]0.0;0.00" the value 50 fails the first, meets the second and shows as "50.0";
  // 500 falls to the third. With no third section to fall to, the result is "########".
  if (secs[0].hasCond || (n > 1 && secs[1].hasCond)) {
    if (secs[0].hasCond && Matches(secs[0], value)) {
      sec = &secs[0];
    } else if (n > 1 && secs[1].hasCond) {
      if (Matches(secs[1], value)) {
        sec = &secs[1];
      } else if (n > 2) {
        sec = &secs[2];
      } else {
        return std::string(kOutOfRange);
      }
    } else if (n > 1) {
      sec = &secs[1];
    } else {
      // A single section whose condition fails leaves the number to the General form.
      return FormatGeneral(value);
    }
    // A section kept for negative numbers by its condition shows them unsigned.
    if (minus && sec->hasCond && (sec->condOp == "<" || sec->condOp == "<=") &&
        sec->condValue <= 0) {
      minus = false;
    }
  } else if (n >= 2 && value < 0) {
    sec = &secs[1];
    // The negative section supplies its own marks, so -5 under "0;(0)" shows as "(5)".
    minus = false;
  } else if (n >= 3 && value == 0) {
    sec = &secs[2];
  }
  if (sec->isDate) {
    std::string out = DateTime(*sec, std::fabs(value), date1904);
    // A negative number has no date in the first section, but a section chosen for negative
    // numbers shows the date of its absolute value.
    if (value < 0 && sec == &secs[0] && out != kOutOfRange) return std::string(kOutOfRange);
    return out;
  }
  return Renderer(*sec, std::fabs(value), minus).Run();
}

std::string FormatText(std::string_view text, std::string_view format) {
  std::vector<Section> secs = ParseFormat(format);
  const Section* sec = nullptr;
  if (secs.size() == 4) {
    sec = &secs[3];
  } else if (!secs.empty() && secs.back().hasText) {
    sec = &secs.back();
  }
  std::string out;
  if (!sec) {
    // With no section for texts the format does not change the text; only the cap below applies.
    out.assign(text);
  } else {
    // Each "@" repeats the text: stop once the cap is certainly passed.
    for (const auto& k : sec->toks) {
      if (k.kind == T::At) {
        out += text;
      } else if (k.kind == T::Lit) {
        out += k.text;
      }
      // A UTF-8 character takes at most four bytes, so past this size the cap is surely exceeded,
      // and stopping early does not change the result.
      if (out.size() > 4 * kMaxDisplayedChars) break;
    }
  }
  CapDisplayedText(out);
  return out;
}

void CapDisplayedText(std::string& text) {
  // There are never more characters than bytes, so a short text needs no counting.
  if (text.size() <= kMaxDisplayedChars) return;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut below falls on the first byte of a character
    // and does not split one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++chars > kMaxDisplayedChars) {
      text.resize(i);
      return;
    }
  }
}

}  // namespace morvanta
