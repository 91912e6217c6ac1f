// Small text helpers every layer needs: ASCII case folding and UTF-8
// encoding of one code point. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvanta {

// Equal without regard to ASCII letter case (other bytes compare exactly).
bool SameTextAscii(std::string_view a, std::string_view b);
// ASCII letters lower-cased; other bytes unchanged.
std::string LowerAscii(std::string_view text);
// The first position of word in text without regard to ASCII letter case,
// or npos.
size_t FindTextAscii(std::string_view text, std::string_view word);
// Appends the UTF-8 form of a code point (the caller passes a valid one).
void AppendUtf8(std::string& out, uint32_t codePoint);
// The number of characters (code points) of a UTF-8 text: every byte that is
// not a continuation byte counts.
size_t Utf8Length(std::string_view text);

}  // namespace morvanta
