// Barcode symbologies: EAN-13 (GS1, ISO/IEC 15420) and Code 39 (ISO/IEC 16388).
#include "platform/pdf/Barcodes.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/pdf/FontCache.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"

namespace morvanta {

namespace {

// The position of a character here is both its check value and its index into kCode39Patterns, so
// the two must change together. The "*" stands last, at 43, because it is the start and stop
// character and lies outside the modulo 43 of the check sum.
constexpr std::string_view kCode39Alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%*";

// Nine elements per character, bar first; a set bit (from the high end) is a
// wide element. Index order of kCode39Alphabet.
constexpr unsigned kCode39Patterns[44] = {
    0x034, 0x121, 0x061, 0x160, 0x031, 0x130, 0x070, 0x025, 0x124, 0x064, 0x109,
    0x049, 0x148, 0x019, 0x118, 0x058, 0x00D, 0x10C, 0x04C, 0x01C, 0x103, 0x043,
    0x142, 0x013, 0x112, 0x052, 0x007, 0x106, 0x046, 0x016, 0x181, 0x0C1, 0x1C0,
    0x091, 0x190, 0x0D0, 0x085, 0x184, 0x0C4, 0x0A8, 0x0A2, 0x08A, 0x02A, 0x094};

// EAN-13 left-hand odd-parity (L) codes; R is L inverted, G is R reversed.
constexpr std::string_view kEanL[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                        "0110001", "0101111", "0111011", "0110111", "0001011"};
// Row d is chosen by the first digit, which has no modules of its own: a reader recovers it from
// the L and G order of the next six. A first digit of 4 gives LGLLGG.
constexpr std::string_view kEanParity[10] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                             "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};

// The digit value of one character, with the platform's conversion error.
int DigitOf(std::string_view ch) {
  return int(StrToInt(ch));
}

// The characters (code points, as UTF-8 pieces) of a text.
std::vector<std::string> Characters(std::string_view text) {
  // Lengths and positions are counted in characters, not bytes, so a two-byte letter counts once.
  // An invalid byte arrives as U+FFFD and counts as one character too.
  std::vector<std::string> out;
  for (char32_t cp : DecodeUtf8(text)) out.push_back(EncodeUtf8(std::u32string_view(&cp, 1)));
  return out;
}

int Code39Index(const std::string& ch) {
  // A character of more than one byte cannot be in the ASCII alphabet. Lower-case letters are not
  // found either, since nothing here folds case.
  if (ch.size() != 1) return -1;
  const size_t pos = kCode39Alphabet.find(ch[0]);
  return pos == std::string_view::npos ? -1 : int(pos);
}

std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

std::string Bar(double x, double y, double w, double h) {
  return "<rect x=\"" + Num(x) + "mm\" y=\"" + Num(y) + "mm\" width=\"" + Num(w) +
         "mm\" height=\"" + Num(h) + "mm\" />";
}

// y is the baseline. The text goes into the markup as it stands, so the caller must escape
// whatever may hold XML characters.
std::string Text(double x, double y, double size, std::string_view text, bool anchorEnd) {
  return "<text x=\"" + Num(x) + "mm\" y=\"" + Num(y) + "mm\" font-family=\"Tahoma\" font-size=\"" +
         Num(size) + (anchorEnd ? "mm\" text-anchor=\"end\">" : "mm\">") + std::string(text) +
         "</text>";
}

// Working byte by byte is right for UTF-8, because the bytes of a multi-byte character are all
// 0x80 or above and cannot match these four.
std::string EscapeXmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Ean13Svg(double x, double y, double width, double height, std::string_view barcode) {
  const std::vector<std::string> chars = Characters(barcode);
  if (chars.size() != 13) throw Exception("Длина кода EAN13 должна быть 13 символов");
  std::string digits;
  for (const std::string& c : chars) digits += char('0' + DigitOf(c));
  const std::string modules = Ean13Modules(digits);
  std::string out;
  // A rectangle taller than wide turns the symbol: the modules run down the full height, 95 to the
  // side, and no digits are printed. A square counts as lying.
  if (height > width) {
    const double m = height / 95;
    for (int i = 1; i <= 95; ++i)
      if (modules[size_t(i - 1)] == '1') out += Bar(x, y + (i - 1) * m, width, m);
    return out;
  }
  // Seven modules on the left are kept for the first digit, hence 95 + 7 = 102. With a width of 51
  // a module is 0.5, the first bar starts at x + 3.5 and the last one ends at x + 51.
  const double m = width / 102;
  // The height given up below the shortened bars to make room for the digits: for height 20 and
  // module 0.5 it is min(5, 9) = 5, and the digits get size 4.
  const double ext = std::min(height * 0.25, m * 18);
  for (int i = 1; i <= 95; ++i)
    if (modules[size_t(i - 1)] == '1')
      out += Bar(x + (i + 6) * m, y, m, IsEan13GuardModule(i) ? height : height - ext);
  const double f = 0.8 * ext;
  for (int k = 1; k <= 13; ++k) {
    double tx = x;
    // Each digit stands under its own seven modules. Digit 2 starts at module 4, which is drawn at
    // x + 10m, and digit 8 after the middle guard at x + 57m.
    if (k >= 2 && k <= 7) tx = x + (7 * k - 4) * m + 0.3 * f;
    if (k >= 8) tx = x + (7 * k + 1) * m + 0.3 * f;
    out += Text(tx, y + height, f, digits.substr(size_t(k - 1), 1), false);
  }
  return out;
}

std::string Code39Svg(double x, double y, double width, double height, std::string_view barcode,
                      std::string_view rightText) {
  const std::vector<std::string> chars = Characters(barcode);
  if (chars.size() > 39) throw Exception("Длина кода CODE39 должна быть не более 39 символов");
  std::vector<int> indexes;
  for (const std::string& c : chars) {
    const int index = Code39Index(c);
    if (index < 0) throw Exception("Недопустимый символ в CODE39");
    indexes.push_back(index);
  }
  // Element lengths in units; bars at even positions of each character.
  struct Element {
    double length;
    bool bar;
  };
  std::vector<Element> elements;
  auto addCharacter = [&](int index) {
    for (int e = 0; e < 9; ++e) {
      // Bit 8 is the first element. For "0", 0x034 is 000110100, so elements 4, 5 and 7 of the
      // nine are wide.
      const bool wide = (kCode39Patterns[index] >> (8 - e)) & 1;
      elements.push_back({wide ? 2.25 : 1.0, e % 2 == 0});
    }
    // The narrow gap that parts this character from the next. It is added after the stop character
    // as well, and the unit length below counts on that.
    elements.push_back({1.0, false});
  };
  addCharacter(43);
  for (int index : indexes) addCharacter(index);
  addCharacter(43);

  // Every pattern has three wide and six narrow elements: 3 x 2.25 + 6 + 1 for the gap = 13.75
  // units. The 2 stands for the start and stop characters. Ten characters in a width of 66 give 66
  // / (12 x 13.75) = 0.4.
  const double u = (height > width ? height : width) / ((double(chars.size()) + 2) * 13.75);
  std::string out;
  if (height > width) {
    double runY = y;
    for (const Element& e : elements) {
      if (e.bar) out += Bar(x, runY, width, e.length * u);
      runY += e.length * u;
    }
    return out;
  }
  // The readable text: the code without its check character, a space before
  // characters 5, 9, 13... of the text as it grows.
  std::vector<std::string> readable(chars.begin(), chars.empty() ? chars.end() : chars.end() - 1);
  // Both the index and the size count the spaces already put in, so the first group has four
  // characters and the later ones three: ABCDEFGHIJKL becomes "ABCD EFG HIJ KL". Exactly five
  // characters stay unbroken.
  for (size_t i = 5; i < readable.size(); i += 4)
    readable.insert(readable.begin() + long(i - 1), " ");
  std::string text;
  for (const std::string& c : readable) text += c;
  // A code of one character or none leaves nothing to print, and the test keeps the division from
  // meeting a zero size. Otherwise long texts get a smaller size so that they fit the width.
  const double f =
      readable.empty() ? height / 5 : std::min(height / 5, width * 1.5 / double(readable.size()));
  const double t = f / 0.8;
  // No escaping is needed: the alphabet has none of the characters that EscapeXmlText replaces.
  out += Text(x, y + height, f, text, false);
  double runX = x;
  for (const Element& e : elements) {
    if (e.bar) out += Bar(runX, y, e.length * u, height - t);
    runX += e.length * u;
  }
  if (!rightText.empty()) out += Text(x + width, y + height, f, EscapeXmlText(rightText), true);
  return out;
}

}  // namespace

std::string BarcodeChecksum(std::string_view s, std::string_view type) {
  const std::vector<std::string> chars = Characters(s);
  if (type == "ean13") {
    int64_t sum = 0;
    for (size_t i = 0; i < chars.size(); ++i) {
      // Weights are counted from the right, so the result does not depend on a fixed length. For
      // 123456789012 the sum is 92 and the check digit 8; an empty text gives "0".
      const size_t fromRight = chars.size() - i;  // the last character is number 1
      sum += DigitOf(chars[i]) * (fromRight % 2 == 1 ? 3 : 1);
    }
    return sum % 10 == 0 ? "0" : std::to_string(10 - sum % 10);
  }
  if (type == "code39") {
    int64_t sum = 0;
    for (const std::string& c : chars) {
      const int index = Code39Index(c);
      if (index < 0) throw Exception("Недопустимый символ в code39");
      sum += index;
    }
    // "AB" gives 10 + 11 = 21, which is "L". The modulo keeps the result below 43, so "*" is never
    // a check character.
    return std::string(1, kCode39Alphabet[size_t(sum % 43)]);
  }
  throw Exception("Неподдерживаемый тип штрихкода " + std::string(type));
}

bool IsEan13GuardModule(int i) {
  return i <= 3 || (i >= 45 && i <= 49) || i >= 93;
}

std::string Ean13Modules(std::string_view digits) {
  const std::vector<std::string> chars = Characters(digits);
  int d[13];
  // Missing digits count as 0 and characters past the thirteenth are ignored; the length rule is
  // enforced by Ean13Svg, not here.
  for (size_t i = 0; i < 13; ++i) d[i] = i < chars.size() ? DigitOf(chars[i]) : 0;
  std::string out = "101";
  for (int k = 1; k <= 6; ++k) {
    const std::string_view l = kEanL[d[k]];
    if (kEanParity[d[0]][size_t(k - 1)] == 'L') {
      out += l;
    } else {
      // Walking L backwards while inverting it gives G in one pass: for 1, 0011001 becomes
      // 0110011.
      for (size_t j = l.size(); j-- > 0;) out += l[j] == '1' ? '0' : '1';  // G: R reversed
    }
  }
  out += "01010";
  for (int k = 7; k <= 12; ++k)
    for (char c : kEanL[d[k]]) out += c == '1' ? '0' : '1';  // R: L inverted
  out += "101";
  return out;
}

std::string BuildBarcodeSvg(double x, double y, double width, double height, std::string_view type,
                            std::string_view barcode, std::string_view rightText) {
  std::string body;
  if (type == "ean13") {
    body = Ean13Svg(x, y, width, height, barcode);
  } else if (type == "code39") {
    // Only this symbology takes the right-hand text, and it prints it only when the symbol lies
    // flat.
    body = Code39Svg(x, y, width, height, barcode, rightText);
  } else if (type != "code128" && type != "qr") {
    throw Exception("Неподдерживаемый тип штрихкода: " + std::string(type));
  }
  return "<g fill=\"black\">" + body + "</g>";
}

}  // namespace morvanta
