// Small text helpers: splitting, control characters, the program's version,
// digests and the Unicode upper case. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

class TStream;
class TStringList;

// Every delimiter ends one element; a missing final delimiter is implied.
// An empty text gives no elements.
std::vector<std::string> SplitByChar(std::string_view text, char delimiter);

// ASCII control characters (0-31, 127) become spaces.
std::string ReplaceControlChars(std::string_view text);

// The program's four-part version, "1.2.3.4".
std::string ProgramVersionText();
// Clears list and sets its value VERSION to the program's version.
void GetProgramVersion(TStringList& list);

// Lower-case hexadecimal MD5 of the bytes, or of a whole stream read from
// position 0 (the stream is left at its end).
std::string MD5Hex(std::string_view bytes);
std::string MD5StreamHex(TStream& stream);
// The same for SHA-256.
std::string Sha256Hex(std::string_view bytes);
std::string Sha256StreamHex(TStream& stream);

// The UTF-8 text upper-cased with the Russian locale's rules and the full
// mappings ("ß" becomes "SS"); an invalid byte becomes U+FFFD.
std::string UnicodeUpperCase(std::string_view text);

// The credential cipher of settings values (sign-in pairs): MIME Base64 of
// salt (16) + cipher text (as long as the plain text) + MAC (16), under a key
// derived from the installation's pass phrase (SetCredentialPassPhrase).
std::string EncryptText(std::string_view name, std::string_view password);
// The plain text; empty when the value is shorter than salt and MAC or does
// not decipher to valid UTF-8 (another pass phrase, not a stored value).
std::string DecryptText(std::string_view stored);
// Deciphers and splits at the first ":"; both empty when there is none.
void DecodeAuthPair(std::string_view stored, std::string& name, std::string& password);
// The pass phrase of this installation (System/CredentialPassPhrase).
void SetCredentialPassPhrase(std::string passPhrase);
// EncryptText with a given 16-byte salt instead of a random one.
std::string TEST_EncryptTextWithSalt(std::string_view name, std::string_view password,
                                     std::string_view salt16);

}  // namespace morvanta
