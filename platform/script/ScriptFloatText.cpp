// Float to text: significant digits with ties away from zero, fixed, exponent and general forms,
// FloatToStrF and FormatFloat pictures.
#include "platform/script/ScriptFloatText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

namespace morvanta::ds::fmt {

namespace {

// Adds one to a decimal digit string ("129" -> "130", "99" -> "100").
void incrementDigits(std::string& d) {
  // Works from the last digit to the left. Each 9 turns to 0 and passes the carry on, and the
  // first other digit takes it and ends the loop. A string of nines only grows by one digit, so
  // callers must expect a longer result.
  for (size_t k = d.size(); k-- > 0;) {
    if (d[k] != '9') {
      ++d[k];
      return;
    }
    d[k] = '0';
  }
  d.insert(d.begin(), '1');
}

// `precision` fills the `*` of the format. The longest text asked for here is 309 integer digits,
// a point and about 1100 decimals, which fits the buffer with room to spare.
std::string printed(const char* format, int precision, double ax) {
  // A double's exact expansion has at most 767 significant digits and 1074 decimals.
  std::vector<char> buf(2048);
  std::snprintf(buf.data(), buf.size(), format, precision, ax);
  return buf.data();
}

// Digits printed past the rounding place. Printing rounds them too; only a carry into the
// rounding place misleads ("4999.." printed as "5000"), so that tail is printed again exactly.
constexpr int kGuardDigits = 4;
// A guard tail of "5000" may be a true tie, a little more, or a 4999.6 that printing pushed up;
// only the last must not round up. Other tails decide the same way before and after printing. An
// empty tail needs no second look.
bool mayHaveCarried(std::string_view rest) {
  return !rest.empty() && rest[0] == '5' &&
         rest.find_first_not_of('0', 1) == std::string_view::npos;
}

// Keeps `keep` digits of `all` (which has more), rounding half up on the exact digits.
std::string roundKeep(const std::string& all, size_t keep) {
  // The first dropped digit decides alone, so all[keep] must exist. Keeping 2 of "995" gives "99",
  // then "100": one digit more than asked for, which both callers handle.
  std::string kept = all.substr(0, keep);
  if (all[keep] >= '5') incrementDigits(kept);
  return kept;
}

int clampInt(int v, int lo, int hi) {
  return std::min(std::max(v, lo), hi);
}

// NaN is tested first because every comparison with it is false and it would come out as "INF".
// Callers that print no sign pass the absolute value.
std::string special(double x) {
  if (std::isnan(x)) return "NAN";
  return x < 0 ? "-INF" : "INF";
}

// Pads with zeros up to `minDigits` but never cuts: 7 with a plus and 3 digits gives "+007", while
// 123 with 2 digits stays "123".
std::string exponentText(int exp, bool plus, int minDigits) {
  std::string digits = std::to_string(exp < 0 ? -exp : exp);
  if (static_cast<int>(digits.size()) < minDigits)
    digits.insert(0, static_cast<size_t>(minDigits) - digits.size(), '0');
  return (exp < 0 ? "-" : plus ? "+" : "") + digits;
}

// Spaces count as zeros because grouped text is tested too. An empty string also counts as zero,
// which a picture without digits relies on.
bool allZero(const std::string& digits) {
  return digits.find_first_not_of("0. ") == std::string::npos;
}

}  // namespace

std::string roundedDigits(double ax, int digits, int& exp) {
  // Splits "1.2346e+03" into mantissa "12346" and exponent 3. The point is sure to be at index 1,
  // since the guard digits ask for at least four decimals.
  auto split = [&](const std::string& t, std::string& mant) {
    size_t e = t.find('e');
    exp = std::atoi(t.c_str() + e + 1);
    mant = t.substr(0, 1) + t.substr(2, e - 2);
  };
  std::string mant;
  split(printed("%.*e", digits - 1 + kGuardDigits, ax), mant);
  // 800 decimals cover the longest exact expansion, so the second tail is not rounded at all. The
  // split replaces both the mantissa and `exp`.
  if (mayHaveCarried(std::string_view(mant).substr(static_cast<size_t>(digits))))
    split(printed("%.*e", 800, ax), mant);
  std::string kept = roundKeep(mant, static_cast<size_t>(digits));
  // A carry out of the top leaves one digit too many: 9.96 to two digits goes from "99" to "100".
  // Dropping the last zero and raising `exp` gives "10" with exponent 1.
  if (kept.size() > static_cast<size_t>(digits)) {
    kept.pop_back();
    ++exp;
  }
  return kept;
}

std::string fixed(double x, int decimals) {
  double ax = std::fabs(x);
  if (!std::isfinite(x)) return special(ax);
  // Returns the digits without their point and the number of decimals among them. `extra` is above
  // zero in both calls, so there is a point to find even when `decimals` is 0.
  auto digitsOf = [&](int extra) {
    std::string t = printed("%.*f", decimals + extra, ax);
    size_t dot = t.find('.');
    return std::make_pair(t.substr(0, dot) + t.substr(dot + 1), t.size() - dot - 1);
  };
  auto [all, places] = digitsOf(kGuardDigits);
  // Integer digits plus wanted decimals. 0.125 to two decimals prints as "0.125000": 7 digits, 6
  // of them decimals, so 3 are kept. The tail "5000" forces the exact print, and the tie then
  // rounds "012" up to "013", giving "0.13".
  size_t keep = all.size() - places + static_cast<size_t>(decimals);
  if (mayHaveCarried(std::string_view(all).substr(keep))) {
    std::tie(all, places) = digitsOf(1100);
    // The longer print changes both the size and `places`, so the cut is worked out again.
    keep = all.size() - places + static_cast<size_t>(decimals);
  }
  std::string digits = roundKeep(all, keep);
  // The point is placed from the right because a carry may lengthen the integer part: 9.996 to two
  // decimals becomes "1000", then "10.00".
  size_t intLen = digits.size() - static_cast<size_t>(decimals);
  return decimals > 0 ? digits.substr(0, intLen) + "." + digits.substr(intLen) : digits;
}

std::string groupThousands(const std::string& fixed) {
  size_t dot = fixed.find('.');
  std::string whole = fixed.substr(0, dot), out;
  for (size_t k = 0; k < whole.size(); ++k) {
    // A space goes in where a multiple of three digits is left. A sign would be counted as a
    // digit, so callers add the minus after grouping.
    if (k > 0 && (whole.size() - k) % 3 == 0) out += ' ';
    out += whole[k];
  }
  return dot == std::string::npos ? out : out + fixed.substr(dot);
}

std::string exponent(double x, int digits, int expDigits) {
  if (!std::isfinite(x)) return special(std::fabs(x));
  // Zero has no leading digit for roundedDigits to find, so it keeps these zeros and exponent 0:
  // three digits and two exponent digits give "0.00E+00". `digits` must be at least 1.
  std::string kept(static_cast<size_t>(digits), '0');
  int exp = 0;
  if (x != 0) kept = roundedDigits(std::fabs(x), digits, exp);
  return kept.substr(0, 1) + (digits > 1 ? "." + kept.substr(1) : "") + "E" +
         exponentText(exp, true, expDigits);
}

std::string general(double x, int precision, int expDigits) {
  if (!std::isfinite(x)) return special(x);
  if (x == 0) return "0";
  int exp = 0;
  // The form is chosen from the exponent after rounding. 999999999999999.9 to 15 digits carries to
  // exponent 15 and so prints as "1E15", not as a 16-digit integer.
  std::string digits = roundedDigits(std::fabs(x), precision, exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = x < 0 ? "-" : "";
  if (exp >= -5 && exp < precision) {
    if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    auto intLen = static_cast<size_t>(exp) + 1;
    // Trailing zeros were stripped above, and those that stood for integer places are put back:
    // 1200 is held as "12" with four integer places.
    if (digits.size() <= intLen) return out + digits + std::string(intLen - digits.size(), '0');
    return out + digits.substr(0, intLen) + "." + digits.substr(intLen);
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "E" + exponentText(exp, false, expDigits);
}

std::string floatToStrF(double x, FloatFormat format, int precision, int digits) {
  if (!std::isfinite(x)) return special(x);
  precision = clampInt(precision, 1, 15);
  if (format == FloatFormat::General) return general(x, precision, clampInt(digits, 0, 4));
  if (format == FloatFormat::Exponent)
    return (x < 0 ? "-" : "") + exponent(x, precision, clampInt(digits, 0, 4));
  int decimals = clampInt(digits, 0, 18);
  double ax = std::fabs(x);
  std::string text = fixed(ax, decimals);
  size_t first = text.find_first_not_of("0.");
  size_t dot = text.find('.');
  // Counts digits from the first nonzero one, leaving out the point when it lies among them:
  // "123.45" has 5, "0.0012" has 2.
  size_t shown = first == std::string::npos
                     ? 0
                     : text.size() - first - (dot != std::string::npos && dot > first ? 1 : 0);
  if (shown > static_cast<size_t>(precision)) {
    // Fewer significant digits than the decimals ask for: round there, then pad with zeros.
    int exp = 0;
    // Rounds from the number and not from `text`, which has been rounded once already. 123.456
    // with precision 4 and three decimals gives "1235" with exponent 2, so "123" and "5", padded
    // to "123.500".
    std::string sig = roundedDigits(ax, precision, exp);
    // Leaves before grouping and the currency suffix; `general` adds its own sign.
    if (exp >= precision) return general(x, precision, 0);  // more integer digits than precision
    std::string whole = exp < 0 ? "0" : sig.substr(0, static_cast<size_t>(exp) + 1);
    std::string frac = exp < 0 ? std::string(static_cast<size_t>(-exp - 1), '0') + sig
                               : sig.substr(static_cast<size_t>(exp) + 1);
    frac.resize(static_cast<size_t>(decimals), '0');
    text = decimals > 0 ? whole + "." + frac : whole;
  }
  if (format != FloatFormat::Fixed) text = groupThousands(text);
  // A value that rounds away to zero loses its minus: -0.001 with two decimals is "0.00".
  if (x < 0 && !allZero(text)) text.insert(0, "-");
  if (format == FloatFormat::Currency) text += " р.";
  return text;
}

namespace {

// One section of a picture, read once for its placeholders, then rendered.
struct Picture {
  // A view into the caller's picture, which must outlive this struct.
  std::string_view text;
  // "#,##0.00" has 4 integer places of which 1 is required, and 2 decimals, both required.
  int intPlaces = 0, minInt = 0, decPlaces = 0, minDec = 0;
  bool grouping = false, scientific = false, expPlus = false;
  int expDigits = 0;
};

// Calls `literal(text)` for literal runs and `token(c, index)` for placeholders and markers.
template <class Literal, class Token>
void walk(std::string_view s, Literal literal, Token token) {
  // Both readPicture and `render` run this walk, so the placeholders counted in the first pass
  // come in the same order in the second. After the exponent marker everything is literal, apart
  // from the quotes themselves.
  bool afterPoint = false, afterExp = false;
  for (size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (c == '\'' || c == '"') {
      size_t end = s.find(c, k + 1);
      // An unclosed quote takes the rest of the section as its text.
      if (end == std::string_view::npos) end = s.size();
      literal(s.substr(k + 1, end - k - 1));
      k = end;
    } else if (!afterExp && (c == 'E' || c == 'e') && k + 1 < s.size() &&
               (s[k + 1] == '+' || s[k + 1] == '-')) {
      size_t zeros = 0;
      while (k + 2 + zeros < s.size() && s[k + 2 + zeros] == '0') ++zeros;
      token(c, static_cast<int>(s[k + 1] == '+'), static_cast<int>(zeros));
      afterExp = true;
      k += 1 + zeros;
    } else if (!afterExp && (c == '0' || c == '#')) {
      token(afterPoint ? 'd' : 'i', c == '0', 0);
    } else if (!afterExp && c == '.' && !afterPoint) {
      token('.', 0, 0);
      afterPoint = true;
    } else if (!afterExp && c == ',') {
      token(',', afterPoint ? 0 : 1, 0);
    } else {
      literal(s.substr(k, 1));
    }
  }
}

Picture readPicture(std::string_view s) {
  Picture p;
  p.text = s;
  // A 0 makes all integer places to its right required, and all decimal places to its left: "#0#"
  // needs two integer digits, ".0#0" three decimals.
  int firstZero = -1, lastZero = 0;
  walk(
      s, [](std::string_view) {},
      [&](char kind, int a, int b) {
        switch (kind) {
          case 'i':
            if (a && firstZero < 0) firstZero = p.intPlaces;
            ++p.intPlaces;
            break;
          case 'd':
            ++p.decPlaces;
            if (a) lastZero = p.decPlaces;
            break;
          case ',':
            p.grouping = p.grouping || a;
            break;
          case '.':
            break;
          default:  // E+ / E-
            p.scientific = true;
            p.expPlus = a;
            p.expDigits = std::min(b, 4);
        }
      });
  p.minInt = firstZero < 0 ? 0 : p.intPlaces - firstZero;
  p.minDec = lastZero;
  p.decPlaces = std::min(p.decPlaces, 18);
  p.minDec = std::min(p.minDec, p.decPlaces);
  return p;
}

// The section's text of |x|; `zero` tells whether every digit shown is 0.
std::string render(const Picture& p, double ax, bool& zero) {
  std::string whole, frac, expText;
  if (p.scientific) {
    int mantInt = std::max(p.intPlaces, 1);
    int sig = std::min(mantInt + p.decPlaces, 18);
    std::string digits(static_cast<size_t>(sig), '0');
    int exp = 0;
    if (ax != 0) {
      digits = roundedDigits(ax, sig, exp);
      // With several integer places the exponent shrinks to match: 12345 under "00.0E+0" has
      // digits "123" and exponent 4, shown as "12.3E+3".
      exp -= mantInt - 1;
    }
    whole = digits.substr(0, static_cast<size_t>(mantInt));
    frac = digits.substr(static_cast<size_t>(mantInt));
    expText = exponentText(exp, p.expPlus, std::max(p.expDigits, 1));
  } else {
    std::string t = fixed(ax, p.decPlaces);
    size_t dot = t.find('.');
    whole = t.substr(0, dot);
    if (dot != std::string::npos) frac = t.substr(dot + 1);
    // Leading zeros go first, and only required places bring them back: 0.5 is ".5" under "#.##"
    // and "0.5" under "0.##".
    whole.erase(0, whole.find_first_not_of('0'));
    if (static_cast<int>(whole.size()) < p.minInt)
      whole.insert(0, static_cast<size_t>(p.minInt) - whole.size(), '0');
  }
  zero = allZero(whole + frac);
  while (static_cast<int>(frac.size()) > p.minDec && frac.back() == '0') frac.pop_back();
  if (p.grouping) whole = groupThousands(whole);

  std::string out;
  int intIndex = 0, decIndex = 0;
  // Surplus digits all go to the first placeholder: 12345 under "00-00" has one extra and gives
  // "123-45". When negative, that many leading placeholders print nothing. Grouped text is written
  // whole at the first placeholder instead.
  int extra = p.grouping ? 0 : static_cast<int>(whole.size()) - p.intPlaces;
  walk(
      p.text, [&](std::string_view lit) { out.append(lit); },
      [&](char kind, int, int) {
        switch (kind) {
          case 'i': {
            int k = intIndex++;
            if (p.grouping) {
              if (k == 0) out += whole;
            } else if (k == 0) {
              if (extra >= 0) out += whole.substr(0, static_cast<size_t>(extra) + 1);
            } else if (k + extra >= 0) {
              out += whole[static_cast<size_t>(k + extra)];
            }
            break;
          }
          case '.':
            // Without integer placeholders the integer digits still appear, before the point: 12.5
            // under ".00" is "12.50".
            if (p.intPlaces == 0) out += whole;
            if (!frac.empty()) out += '.';
            break;
          case 'd':
            if (decIndex < static_cast<int>(frac.size()))
              out += frac[static_cast<size_t>(decIndex)];
            ++decIndex;
            break;
          case ',':
            break;
          default:
            // `kind` is the letter from the picture, so its case is kept.
            out += kind;
            out += expText;
        }
      });
  return out;
}

}  // namespace

std::string formatFloat(std::string_view picture, double x) {
  if (!std::isfinite(x)) return special(x);
  std::vector<std::string_view> sections;
  size_t start = 0;
  char quote = 0;
  for (size_t k = 0; k <= picture.size(); ++k) {
    // An imagined semicolon past the end closes the last section, so there is at least one section
    // even for an empty picture.
    char c = k < picture.size() ? picture[k] : ';';
    if (quote) {
      if (c == quote) quote = 0;
      // At the end an open quote falls through, so its section is still stored.
      if (k < picture.size()) continue;
    } else if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != ';' || sections.size() == 3) continue;
    sections.push_back(picture.substr(start, k - start));
    start = k + 1;
  }
  double ax = std::fabs(x);
  std::string_view section = sections[0];
  bool minus = x < 0;
  if (x < 0 && sections.size() > 1 && !sections[1].empty()) {
    section = sections[1];
    // The negative section brings its own sign, if any. An empty one falls back to the first
    // section with a minus in front.
    minus = false;
  }
  if (section.empty()) return general(x, 15, 0);
  bool zero = false;
  std::string out = render(readPicture(section), ax, zero);
  // Tests the digits shown, not the value: 0.001 under "0.00;;'none'" rounds to zero and gives
  // "none".
  if (zero && sections.size() > 2 && !sections[2].empty())
    return render(readPicture(sections[2]), 0, zero);
  return minus && !zero ? "-" + out : out;
}

}  // namespace morvanta::ds::fmt
