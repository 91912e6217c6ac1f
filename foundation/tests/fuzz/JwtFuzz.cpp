// Token parsing and verification. Any text is split and its signature checked
// against a key of this run: refusals are our exceptions, a forged signature
// is false. Some inputs are also signed as header and payload: such a token
// must split back into them and verify, and fail once its payload changes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "foundation/Morvanta.JWT.h"
#include "foundation/ServerUtils.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

namespace {

struct Keys {
  std::string privatePem;
  std::string publicPem;
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

// A small key keeps signing cheap; its size does not matter to the parser.
const Keys& RunKeys() {
  static const Keys keys = [] {
    Keys made;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    if (key == nullptr) std::abort();
    std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_PrivateKey(priv.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(pub.get(), key) != 1)
      std::abort();
    made.privatePem = BioText(priv.get());
    made.publicPem = BioText(pub.get());
    EVP_PKEY_free(key);
    return made;
  }();
  return keys;
}

std::string FromBase64Url(std::string_view text) {
  return DecodeBase64(Base64UrlToBase64(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Keys& keys = RunKeys();
  const std::string_view text = fuzz::AsText(data, size);

  std::string header, payload, signature;
  if (fuzz::Accepts([&] { TMorvantaJWT::Decode(text, header, payload, signature); })) {
    const std::string_view signedText = text.substr(0, text.rfind('.'));
    bool valid = false;
    fuzz::Accepts([&] { valid = TMorvantaJWT::Verify(signedText, signature, keys.publicPem); });
    // A token of this run's key cannot come from the corpus or a mutation.
    MORVANTA_FUZZ_CHECK(!valid);
  }
  fuzz::Accepts([&] { Base64UrlToBase64(text); });

  if (size == 0 || data[0] % 8 != 0) return 0;
  const auto [headerJson, payloadJson] = fuzz::SplitAt(text.substr(1), "\n");
  const std::string token = TMorvantaJWT::Encode(headerJson, payloadJson, keys.privatePem);
  TMorvantaJWT::Decode(token, header, payload, signature);
  MORVANTA_FUZZ_CHECK(FromBase64Url(header) == headerJson);
  MORVANTA_FUZZ_CHECK(FromBase64Url(payload) == payloadJson);
  const std::string signedText = header + "." + payload;
  MORVANTA_FUZZ_CHECK(TMorvantaJWT::Verify(signedText, signature, keys.publicPem));
  MORVANTA_FUZZ_CHECK(!TMorvantaJWT::Verify(signedText + "x", signature, keys.publicPem));
  return 0;
}
