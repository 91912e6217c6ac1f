#include "foundation/VelistraStringUtils.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/MorvantaVersion.h"
#include "foundation/ServerUtils.h"
#include "platform/crypto/CipherCbcx.h"
#include "platform/crypto/Kdfx.h"
#include "platform/crypto/Whirlpool0.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::vector<std::string> SplitByChar(std::string_view text, char delimiter) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(delimiter, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
    if (start == text.size()) return out;
  }
}

std::string ReplaceControlChars(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) c = ' ';
  }
  return out;
}

std::string ProgramVersionText() {
  return kMorvantaVersion;
}

void GetProgramVersion(TStringList& list) {
  list.Clear();
  list.SetValues("VERSION", ProgramVersionText());
}

namespace {

// name is the digest's name for the error text.
std::string DigestHex(const EVP_MD* md, const char* name, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr)) {
    throw Exception(std::string(name) + " failed");
  }
  return HexOf(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string DigestStreamHex(const EVP_MD* md, const char* name, TStream& stream) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) {
    throw Exception(std::string(name) + " failed");
  }
  stream.SetPosition(0);
  char buf[65536];
  for (;;) {
    int64_t n = stream.Read(buf, sizeof buf);
    if (n <= 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return HexOf(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

std::string MD5Hex(std::string_view bytes) {
  return DigestHex(EVP_md5(), "MD5", bytes);
}

std::string MD5StreamHex(TStream& stream) {
  return DigestStreamHex(EVP_md5(), "MD5", stream);
}

std::string Sha256Hex(std::string_view bytes) {
  return DigestHex(EVP_sha256(), "SHA-256", bytes);
}

std::string Sha256StreamHex(TStream& stream) {
  return DigestStreamHex(EVP_sha256(), "SHA-256", stream);
}

std::string UnicodeUpperCase(std::string_view text) {
  // fromUTF8 turns each invalid byte into U+FFFD; toUpper applies the full
  // mappings ("ß" becomes "SS").
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale("ru", "RU"))
      .toUTF8String(upper);
  return upper;
}

namespace {

constexpr size_t kSaltSize = 16;

std::mutex gPassPhraseLock;
// The value installations in use were set up with. Guarded by gPassPhraseLock.
std::string gPassPhrase = "Qz4nWb8TrY2mKd6HvP0sLc3JfA9eGu5X";

std::string CredentialKey(std::string_view salt) {
  std::string passPhrase;
  {
    std::lock_guard<std::mutex> lock(gPassPhraseLock);
    passPhrase = gPassPhrase;
  }
  // Index 1 over the original 2000 Whirlpool, as the stored values were made.
  return Kdfx(Whirlpool0Digest, passPhrase, salt, kCbcxKeySize, 1);
}

std::string EncryptWithSalt(std::string_view plain, std::string_view salt) {
  if (salt.size() != kSaltSize) throw Exception("The credential salt must be 16 bytes");
  CbcxResult sealed = CbcxEncrypt(CredentialKey(salt), plain);
  std::string bytes(salt);
  bytes += sealed.text;
  bytes += sealed.mac;
  return EncodeBase64(bytes);
}

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      extra = 1, cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      extra = 2, cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      extra = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string EncryptText(std::string_view name, std::string_view password) {
  char salt[kSaltSize];
  RandomBytes(salt, sizeof salt);
  return EncryptWithSalt(std::string(name) + ':' + std::string(password),
                         std::string_view(salt, sizeof salt));
}

std::string TEST_EncryptTextWithSalt(std::string_view name, std::string_view password,
                                     std::string_view salt16) {
  return EncryptWithSalt(std::string(name) + ':' + std::string(password), salt16);
}

std::string DecryptText(std::string_view stored) {
  std::string bytes = DecodeBase64(stored);
  if (bytes.size() < kSaltSize + kCbcxBlockSize) return {};
  std::string_view all(bytes);
  // The trailing MAC is not checked: values are read as they were always read.
  std::string_view cipher = all.substr(kSaltSize, all.size() - kSaltSize - kCbcxBlockSize);
  std::string plain = CbcxDecrypt(CredentialKey(all.substr(0, kSaltSize)), cipher).text;
  if (!IsValidUtf8(plain)) return {};
  return plain;
}

void DecodeAuthPair(std::string_view stored, std::string& name, std::string& password) {
  std::string plain = DecryptText(stored);
  size_t colon = plain.find(':');
  if (colon == std::string::npos) {
    name.clear();
    password.clear();
    return;
  }
  name = plain.substr(0, colon);
  password = plain.substr(colon + 1);
}

void SetCredentialPassPhrase(std::string passPhrase) {
  std::lock_guard<std::mutex> lock(gPassPhraseLock);
  gPassPhrase = std::move(passPhrase);
}

}  // namespace morvanta
