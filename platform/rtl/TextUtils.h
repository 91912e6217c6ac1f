// Small text helpers every layer needs: ASCII case folding, hex digits and
// UTF-8 encoding of one code point. Stateless; any thread. The folding never
// looks at the locale, so bytes of UTF-8 text stay as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvanta {

// c lower-cased when it is an ASCII capital letter.
inline char LowerAsciiChar(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

// Equal without regard to ASCII letter case (other bytes compare exactly).
bool SameTextAscii(std::string_view a, std::string_view b);
// ASCII letters lower-cased; other bytes unchanged.
std::string LowerAscii(std::string_view text);
// ASCII letters upper-cased; other bytes unchanged.
std::string UpperAscii(std::string_view text);
// True when text begins with prefix without regard to ASCII letter case.
bool StartsWithTextAscii(std::string_view text, std::string_view prefix);
// The first position of word in text without regard to ASCII letter case,
// or npos.
size_t FindTextAscii(std::string_view text, std::string_view word);
// Two hex digits per byte, lower case unless upperCase.
std::string HexOf(std::string_view bytes, bool upperCase = false);
// Appends the UTF-8 form of a code point (the caller passes a valid one).
void AppendUtf8(std::string& out, uint32_t codePoint);
// The number of characters (code points) of a UTF-8 text: every byte that is
// not a continuation byte counts.
size_t Utf8Length(std::string_view text);
// The first maxChars characters (code points) of a UTF-8 text, never
// ending inside a sequence; all of it when it is not longer.
std::string_view Utf8Left(std::string_view text, size_t maxChars);
// Utf8Left, and whether anything was left off.
std::string_view FirstCharacters(std::string_view text, size_t n, bool& cut);

}  // namespace morvanta
