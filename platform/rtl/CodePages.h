// Text in named code pages ("UTF-8", "windows-1251", "koi8-r" ...), to and
// from the UTF-8 the program holds. Stateless; any thread.
//
// Decoding never fails on the bytes: every byte that does not begin a
// well-formed character of the code page (a stray UTF-8 byte, a cut UTF-16
// unit, an unassigned single-byte code) becomes one U+FFFD. Encoding writes
// "?" for a character the code page cannot hold, and no byte-order mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

// A name that is no code page at all.
MORVANTA_EXCEPTION_CLASS(EEncodingError, Exception);

// Looks the name up (any letter case). Unknown name: EEncodingError
// "Invalid code page name: <name>"; a known code page this program has no
// converter for: Exception "Кодировка не найдена".
void CheckCodePage(std::string_view name);
std::string DecodeCodePage(std::string_view name, std::string_view bytes);
std::string EncodeCodePage(std::string_view name, std::string_view utf8);

// The character at pos of a UTF-8 text and its length in bytes; a byte that
// begins no well-formed character is U+FFFD of length 1.
size_t Utf8Decode(std::string_view text, size_t pos, uint32_t& codePoint);
// Whether the text is well-formed UTF-8: no overlong form, surrogate or value past U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace morvanta
