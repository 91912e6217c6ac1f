#include "platform/crypto/AesCbc.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/rtl/Exceptions.h"

namespace morvanta {
namespace {

constexpr size_t kBlock = 16;

const EVP_CIPHER* CipherFor(std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cbc();
      break;
    case 24:
      cipher = EVP_aes_192_cbc();
      break;
    case 32:
      cipher = EVP_aes_256_cbc();
      break;
    default:
      throw Exception("AES key must be 16, 24 or 32 bytes");
  }
  if (iv.size() != kBlock) throw Exception("AES-CBC IV must be 16 bytes");
  return cipher;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// One pass through OpenSSL; false when it refuses (a bad padding on decrypt).
bool Run(bool encrypt, std::string_view key, std::string_view iv, std::string_view in,
         std::string& out) {
  const EVP_CIPHER* cipher = CipherFor(key, iv);
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw Exception("AES-CBC: out of memory");
  out.assign(in.size() + kBlock, '\0');
  auto* dest = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int final = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, Bytes(key), Bytes(iv), encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx.get(), dest, &written, Bytes(in), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx.get(), dest + written, &final) == 1;
  if (!ok) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(written + final));
  return true;
}

}  // namespace

std::string AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  std::string out;
  if (!Run(true, key, iv, plain, out)) throw Exception("AES-CBC encryption failed");
  return out;
}

std::string AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher) {
  CipherFor(key, iv);  // argument errors before data errors
  std::string out;
  if (cipher.empty() || cipher.size() % kBlock != 0 || !Run(false, key, iv, cipher, out)) {
    throw Exception("Bad AES-CBC data");
  }
  return out;
}

}  // namespace morvanta
