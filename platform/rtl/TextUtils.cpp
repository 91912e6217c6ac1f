/*
 * Works byte by byte: the folding functions touch only ASCII letters, and the counting ones find
 * characters by skipping bytes of the form 10xxxxxx, without checking that the text is well
 * formed.
 */
#include "platform/rtl/TextUtils.h"

namespace morvanta {

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAsciiChar(a[i]) != LowerAsciiChar(b[i])) return false;
  }
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAsciiChar(c);
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

bool StartsWithTextAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

// An empty word is found at 0, even in an empty text.
size_t FindTextAscii(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return std::string_view::npos;
  for (size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (SameTextAscii(text.substr(at, word.size()), word)) return at;
  }
  return std::string_view::npos;
}

std::string HexOf(std::string_view bytes, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, because a negative char would shift to a negative index; byte 0xAF gives a and f.
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

// U+20AC takes the three-byte branch: 0xE0|2, 0x80|2 and 0x80|0x2C, that is E2 82 AC. Surrogates
// and values above 0x10FFFF are not filtered out.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

size_t Utf8Length(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view Utf8Left(std::string_view text, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the lead byte of the first character too many: with maxChars 2, "aéb" stops
    // at b, index 3, and keeps three bytes.
    if (chars++ == maxChars) return text.substr(0, i);
  }
  return text;
}

// The returned view shares text's memory, so it must not outlive it.
std::string_view FirstCharacters(std::string_view text, size_t n, bool& cut) {
  const std::string_view head = Utf8Left(text, n);
  cut = head.size() < text.size();
  return head;
}

}  // namespace morvanta
