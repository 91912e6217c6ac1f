#include "foundation/Morvanta.JWT.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "foundation/ServerUtils.h"

namespace morvanta {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;

// Errors left on the queue would be read later by unrelated OpenSSL users
// of the same thread (TLS code checks the queue), and stale ones from them
// must not be reported as ours: empty it on the way in and on the way out.
class ErrorQueueScope {
 public:
  ErrorQueueScope() { ERR_clear_error(); }
  ~ErrorQueueScope() { ERR_clear_error(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// Keys never carry a pass phrase; refusing here keeps OpenSSL from
// prompting on a terminal for an encrypted key.
int NoPassword(char*, int, int, void*) {
  return 0;
}

BioPtr MemoryBio(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  // BIO_new_mem_buf refuses a null pointer even for zero length.
  const char* data = text.empty() ? "" : text.data();
  return BioPtr(BIO_new_mem_buf(data, static_cast<int>(text.size())));
}

enum class PemKind { Certificate, RsaPublicKey, PrivateKey, Other };

// The kind named by the first PEM header line. Leading blank lines are
// skipped, as OpenSSL's own readers skip them.
PemKind FirstPemKind(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return PemKind::Other;
  text.remove_prefix(start);
  constexpr std::string_view kBegin = "-----BEGIN ";
  if (text.substr(0, kBegin.size()) != kBegin) return PemKind::Other;
  text.remove_prefix(kBegin.size());
  size_t end = text.find("-----");
  if (end == std::string_view::npos) return PemKind::Other;
  std::string_view label = text.substr(0, end);
  if (label == "CERTIFICATE") return PemKind::Certificate;
  if (label == "RSA PUBLIC KEY") return PemKind::RsaPublicKey;
  constexpr std::string_view kPrivate = "PRIVATE KEY";
  if (label.size() >= kPrivate.size() && label.substr(label.size() - kPrivate.size()) == kPrivate)
    return PemKind::PrivateKey;
  return PemKind::Other;
}

// Only plain RSA keys sign with PKCS #1 v1.5 padding (RSA-PSS keys do not).
// A foreign key is reported through the queue so the caller's message
// carries a reason in OpenSSL's own form.
bool IsRsaOrQueueError(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return true;
  ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
  return false;
}

PKeyPtr ReadPrivateKey(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return nullptr;
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (key && !IsRsaOrQueueError(key.get())) return nullptr;
  return key;
}

PKeyPtr ReadRsaPublicKeyPkcs1(BIO* bio) {
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY,
                                                  nullptr, nullptr));
  if (!ctx || OSSL_DECODER_from_bio(ctx.get(), bio) != 1) {
    EVP_PKEY_free(raw);
    return nullptr;
  }
  return PKeyPtr(raw);
}

PKeyPtr ReadPublicKey(std::string_view pem, PemKind kind) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return nullptr;
  PKeyPtr key;
  if (kind == PemKind::PrivateKey)
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  else if (kind == PemKind::RsaPublicKey)
    key = ReadRsaPublicKeyPkcs1(bio.get());
  else
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassword, nullptr));
  if (key && !IsRsaOrQueueError(key.get())) return nullptr;
  return key;
}

// A copy holding only the public half, so verification never touches the
// private material.
PKeyPtr PublicHalf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return nullptr;
  const unsigned char* p = der;
  PKeyPtr result(d2i_PUBKEY(nullptr, &p, length));
  OPENSSL_free(der);
  return result;
}

bool VerifyWithKey(std::string_view data, std::string_view signature, EVP_PKEY* key) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &keyCtx, EVP_sha512(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) <= 0)
    throw Exception("[RSA] Unable to init context: " + OpenSSLErrorText());
  if (EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) != 1)
    throw Exception("[RSA] Unable to update context with payload: " + OpenSSLErrorText());
  // 0 is a wrong signature, below 0 a malformed one (an empty one, say):
  // both are a negative answer.
  return EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size()) == 1;
}

bool VerifyWithCertificate(std::string_view data, std::string_view signature,
                           std::string_view certPem) {
  if (FirstPemKind(certPem) != PemKind::Certificate)
    throw Exception("[CERT] No X509 certificate received");
  BioPtr bio = MemoryBio(certPem);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
  if (!cert) throw Exception("[CERT] Failure by X509 certificate loading");
  EVP_PKEY* key = X509_get0_pubkey(cert.get());  // owned by cert
  if (!key) throw Exception("[CERT] Failure by public key extracting from X509 certificate");
  if (!EVP_PKEY_is_a(key, "RSA"))
    throw Exception("[CERT] Unsupported algorithm type in X509 public key (RSA expected)");
  return VerifyWithKey(data, signature, key);
}

}  // namespace

std::string Base64ToBase64Url(std::string_view base64) {
  size_t end = base64.find_last_not_of('=');
  base64 = base64.substr(0, end == std::string_view::npos ? 0 : end + 1);
  std::string result(base64);
  for (char& c : result) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return result;
}

std::string Base64UrlToBase64(std::string_view base64Url) {
  std::string result(base64Url);
  for (char& c : result) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  switch (result.size() % 4) {
    case 1:
      throw Exception("Некорректная строка base64");
    case 2:
      result += "==";
      break;
    case 3:
      result += '=';
      break;
    default:
      break;
  }
  return result;
}

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char buffer[161];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

std::string TMorvantaJWT::Encode(std::string_view headerJson, std::string_view payloadJson,
                                 std::string_view privateKeyPem) {
  std::string signedText = Base64ToBase64Url(EncodeBase64(headerJson)) + "." +
                           Base64ToBase64Url(EncodeBase64(payloadJson));
  std::string signature = RsaSignSha512(signedText, privateKeyPem);
  return signedText + "." + Base64ToBase64Url(EncodeBase64(signature));
}

void TMorvantaJWT::Decode(std::string_view token, std::string& header, std::string& payload,
                          std::string& signature) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    throw EJWTError("Invalid JWT value");
  header = token.substr(0, first);
  payload = token.substr(first + 1, second - first - 1);
  signature = DecodeBase64(Base64UrlToBase64(token.substr(second + 1)));
}

bool TMorvantaJWT::Verify(std::string_view signedText, std::string_view signature,
                          std::string_view publicKeyPem) {
  // A signed-in client sends the same token with every request, and an RSA
  // check costs more than the rest of a small request: a token once found
  // good with a key is remembered, by its whole text, not by a hash that
  // could be made to collide.
  static std::mutex lock;
  static std::string cachedKey;                    // guarded by lock
  static std::unordered_set<std::string> trusted;  // guarded by lock
  constexpr size_t kMaxTrusted = 4096;
  std::string entry;
  entry.reserve(signedText.size() + 1 + signature.size());
  entry.append(signedText).append(1, '.').append(signature);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (cachedKey == publicKeyPem && trusted.count(entry) != 0) return true;
  }
  if (!RsaVerifySha512(signedText, signature, publicKeyPem)) return false;
  std::lock_guard<std::mutex> guard(lock);
  if (cachedKey != publicKeyPem) {
    trusted.clear();
    cachedKey = publicKeyPem;
  }
  if (trusted.size() >= kMaxTrusted) trusted.clear();
  trusted.insert(std::move(entry));
  return true;
}

std::string TMorvantaJWT::RsaSignSha512(std::string_view data, std::string_view privateKeyPem) {
  ErrorQueueScope errors;
  PKeyPtr key = ReadPrivateKey(privateKeyPem);
  if (!key) throw Exception("[RSA] Unable to load private key: " + OpenSSLErrorText());

  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
  std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key.get())), '\0');
  size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), &keyCtx, EVP_sha512(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) <= 0 ||
      EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) !=
          1)
    throw Exception("[RSA] Unable to sign RSA message digest");
  signature.resize(length);
  return signature;
}

bool TMorvantaJWT::RsaVerifySha512(std::string_view data, std::string_view signature,
                                   std::string_view keyPem) {
  ErrorQueueScope errors;
  PemKind kind = FirstPemKind(keyPem);
  if (kind == PemKind::Certificate) return VerifyWithCertificate(data, signature, keyPem);
  PKeyPtr key = ReadPublicKey(keyPem, kind);
  if (!key) throw Exception("[RSA] Unable to load public key: " + OpenSSLErrorText());
  if (kind == PemKind::PrivateKey) {
    key = PublicHalf(key.get());
    if (!key) throw Exception("[RSA] Unable to extract public key: " + OpenSSLErrorText());
  }
  return VerifyWithKey(data, signature, key.get());
}

bool TMorvantaJWT::RsaVerifyWithCertificate(std::string_view data, std::string_view signature,
                                            std::string_view certPem) {
  ErrorQueueScope errors;
  return VerifyWithCertificate(data, signature, certPem);
}

}  // namespace morvanta
