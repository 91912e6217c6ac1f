// The block ciphers scripts reach by name, in the chaining the stored data
// uses: whole blocks as C = E(P xor F), F := F xor C; a tail shorter than a
// block in 8-bit CFB. F starts as the vector filled up to the block with
// 0xFF. Keys are padded with zero bytes to the cipher's key size. One thread
// at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

MORVANTA_EXCEPTION_CLASS(EDECException, Exception);

class DecCipher {
 public:
  // algo is a registry name ("Rijndael") or its class name
  // ("TCipher_Rijndael"), any letter case. key and vector are raw bytes.
  // EDECException "Class TCipher_X is not registered" for a name without an
  // implementation, "Key is too long" for a key beyond the cipher's size.
  DecCipher(std::string_view algo, std::string_view key, std::string_view vector, bool encrypt);
  ~DecCipher();
  DecCipher(const DecCipher&) = delete;
  DecCipher& operator=(const DecCipher&) = delete;

  size_t BlockSize() const;
  // The next piece of one message (in and out may be the same). Pieces other
  // than the last should be whole blocks: once a partial block was done,
  // every further byte goes through the byte-wise tail mode.
  void Update(const uint8_t* in, uint8_t* out, size_t count);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hexadecimal text to bytes, either letter case. EConvertError "Invalid
// hexadecimal text" (the text itself is never repeated: it may be a key).
std::string HexToBytes(std::string_view hex);

}  // namespace morvanta
