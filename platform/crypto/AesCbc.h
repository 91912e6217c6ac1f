// AES in CBC mode with PKCS #7 padding, the form outside services exchange
// encrypted fields in. The key length chooses AES-128, -192 or -256. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace morvanta {

// Throws Exception "AES key must be 16, 24 or 32 bytes" or
// "AES-CBC IV must be 16 bytes".
std::string AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain);

// Also throws Exception "Bad AES-CBC data" for a cipher text that is not whole
// blocks or whose padding is wrong; no partial plain text is ever returned.
std::string AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher);

}  // namespace morvanta
