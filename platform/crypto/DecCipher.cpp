#include "platform/crypto/DecCipher.h"

#include <gcrypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

enum class Backend { OpenSslAes, Gcrypt };

struct CipherEntry {
  const char* name;
  Backend backend;
  int gcryAlgo;    // Gcrypt only
  size_t keySize;  // the size keys are padded to
  bool twoKeyEde;  // a 16-byte key used as K1 K2 K1
};

// The names of the registry that a packaged library implements as a block
// cipher; the others are refused as unregistered.
constexpr CipherEntry kCiphers[] = {
    {"Rijndael", Backend::OpenSslAes, 0, 32, false},
    {"Blowfish", Backend::Gcrypt, GCRY_CIPHER_BLOWFISH, 56, false},
    {"Twofish", Backend::Gcrypt, GCRY_CIPHER_TWOFISH, 32, false},
    {"IDEA", Backend::Gcrypt, GCRY_CIPHER_IDEA, 16, false},
    {"1DES", Backend::Gcrypt, GCRY_CIPHER_DES, 8, false},
    {"2DES", Backend::Gcrypt, GCRY_CIPHER_3DES, 16, true},
    {"3DES", Backend::Gcrypt, GCRY_CIPHER_3DES, 24, false},
    {"Cast128", Backend::Gcrypt, GCRY_CIPHER_CAST5, 16, false},
    {"Gost", Backend::Gcrypt, GCRY_CIPHER_GOST28147, 32, false},
    {"RC2", Backend::Gcrypt, GCRY_CIPHER_RFC2268_128, 128, false},
};

const CipherEntry& FindCipher(std::string_view algo) {
  std::string_view bare = algo;
  if (bare.size() > 8 && SameTextAscii(bare.substr(0, 8), "TCipher_")) bare.remove_prefix(8);
  for (const auto& c : kCiphers) {
    if (SameTextAscii(bare, c.name)) return c;
  }
  throw EDECException("Class TCipher_" + std::string(bare) + " is not registered");
}

void InitGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct Primitive {
  virtual ~Primitive() = default;
  virtual void Encrypt(const uint8_t* in, uint8_t* out) = 0;
  virtual void Decrypt(const uint8_t* in, uint8_t* out) = 0;
  // Whole blocks at once (count a multiple of the block size): chained
  // decryption lets the library run the blocks side by side.
  virtual void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t count) = 0;
};

struct EvpFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using EvpPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpFree>;

class AesPrimitive : public Primitive {
 public:
  explicit AesPrimitive(const std::string& key) {
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
    Init(enc_, c, key, 1);
    Init(dec_, c, key, 0);
  }
  void Encrypt(const uint8_t* in, uint8_t* out) override { Run(enc_, in, out, 16); }
  void Decrypt(const uint8_t* in, uint8_t* out) override { Run(dec_, in, out, 16); }
  void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t count) override {
    Run(dec_, in, out, count);
  }

 private:
  static void Init(EvpPtr& ctx, const EVP_CIPHER* c, const std::string& key, int enc) {
    ctx.reset(EVP_CIPHER_CTX_new());
    if (!ctx ||
        !EVP_CipherInit_ex(ctx.get(), c, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), nullptr, enc) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0)) {
      throw EDECException("Rijndael initialisation failed");
    }
  }
  static void Run(EvpPtr& ctx, const uint8_t* in, uint8_t* out, size_t count) {
    int len = 0;
    if (!EVP_CipherUpdate(ctx.get(), out, &len, in, int(count)) || len != int(count)) {
      throw EDECException("Rijndael block operation failed");
    }
  }
  EvpPtr enc_, dec_;
};

class GcryptPrimitive : public Primitive {
 public:
  GcryptPrimitive(int algo, const std::string& key) {
    InitGcrypt();
    if (gcry_cipher_open(&h_, algo, GCRY_CIPHER_MODE_ECB, 0)) {
      throw EDECException("Cipher initialisation failed");
    }
    blockSize_ = gcry_cipher_get_algo_blklen(algo);
    gcry_cipher_ctl(h_, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    gcry_error_t e = gcry_cipher_setkey(h_, key.data(), key.size());
    // A weak DES key is still set; stored data may use one.
    if (e && gcry_err_code(e) != GPG_ERR_WEAK_KEY) {
      gcry_cipher_close(h_);
      throw EDECException("Cipher key rejected");
    }
  }
  ~GcryptPrimitive() override { gcry_cipher_close(h_); }
  void Encrypt(const uint8_t* in, uint8_t* out) override {
    if (gcry_cipher_encrypt(h_, out, blockSize_, in, blockSize_)) {
      throw EDECException("Cipher block operation failed");
    }
  }
  void Decrypt(const uint8_t* in, uint8_t* out) override { DecryptBlocks(in, out, blockSize_); }
  void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t count) override {
    if (gcry_cipher_decrypt(h_, out, count, in, count)) {
      throw EDECException("Cipher block operation failed");
    }
  }
  size_t BlockSize() const { return blockSize_; }

 private:
  gcry_cipher_hd_t h_ = nullptr;
  size_t blockSize_ = 0;
};

}  // namespace

struct DecCipher::Impl {
  std::unique_ptr<Primitive> prim;
  size_t block = 0;
  bool encrypt = true;
  bool tail = false;  // the byte-wise mode has begun
  std::vector<uint8_t> feedback, work, plain;

  ~Impl() {
    OPENSSL_cleanse(feedback.data(), feedback.size());
    OPENSSL_cleanse(work.data(), work.size());
    OPENSSL_cleanse(plain.data(), plain.size());
  }

  // Encryption of one whole block: C = E(P xor F), F := F xor C.
  void Block(const uint8_t* in, uint8_t* out) {
    for (size_t i = 0; i < block; ++i) work[i] = in[i] ^ feedback[i];
    prim->Encrypt(work.data(), out);
    for (size_t i = 0; i < block; ++i) feedback[i] ^= out[i];
  }

  void Byte(const uint8_t* in, uint8_t* out) {
    prim->Encrypt(feedback.data(), work.data());
    uint8_t c = encrypt ? uint8_t(*in ^ work[0]) : *in;
    *out = uint8_t(*in ^ work[0]);
    std::memmove(feedback.data(), feedback.data() + 1, block - 1);
    feedback[block - 1] = c;
  }
};

DecCipher::DecCipher(std::string_view algo, std::string_view key, std::string_view vector,
                     bool encrypt)
    : impl_(std::make_unique<Impl>()) {
  const CipherEntry& entry = FindCipher(algo);
  if (key.size() > entry.keySize) throw EDECException("Key is too long");
  std::string k(key);
  if (entry.backend == Backend::OpenSslAes) {
    // The AES variant follows the length of the key given.
    k.resize(k.size() <= 16 ? 16 : k.size() <= 24 ? 24 : 32, '\0');
    impl_->prim = std::make_unique<AesPrimitive>(k);
    impl_->block = 16;
  } else {
    k.resize(entry.keySize, '\0');
    if (entry.twoKeyEde) k += k.substr(0, 8);
    auto g = std::make_unique<GcryptPrimitive>(entry.gcryAlgo, k);
    impl_->block = g->BlockSize();
    impl_->prim = std::move(g);
  }
  OPENSSL_cleanse(k.data(), k.size());
  impl_->encrypt = encrypt;
  impl_->feedback.assign(impl_->block, 0xFF);
  std::memcpy(impl_->feedback.data(), vector.data(), std::min(vector.size(), impl_->block));
  impl_->work.resize(impl_->block);
}

DecCipher::~DecCipher() = default;

size_t DecCipher::BlockSize() const {
  return impl_->block;
}

void DecCipher::Update(const uint8_t* in, uint8_t* out, size_t count) {
  Impl& s = *impl_;
  size_t i = 0;
  if (!s.tail && !s.encrypt) {
    // P = D(C) xor F, F := F xor C: the D(C) of all whole blocks first.
    size_t whole = count / s.block * s.block;
    s.plain.resize(whole);
    if (whole) s.prim->DecryptBlocks(in, s.plain.data(), whole);
    // Blocks are 8 or 16 bytes: whole 64-bit words.
    for (; i < whole; i += s.block) {
      for (size_t k = 0; k < s.block; k += 8) {
        uint64_t c, p, f;
        std::memcpy(&c, in + i + k, 8);  // in may be out
        std::memcpy(&p, s.plain.data() + i + k, 8);
        std::memcpy(&f, s.feedback.data() + k, 8);
        p ^= f;
        f ^= c;
        std::memcpy(out + i + k, &p, 8);
        std::memcpy(s.feedback.data() + k, &f, 8);
      }
    }
  }
  if (!s.tail && s.encrypt) {
    for (; i + s.block <= count; i += s.block) s.Block(in + i, out + i);
  }
  if (i < count) s.tail = true;
  for (; i < count; ++i) s.Byte(in + i, out + i);
}

std::string HexToBytes(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) throw EConvertError("Invalid hexadecimal text");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw EConvertError("Invalid hexadecimal text");
    out[i] = char(hi << 4 | lo);
  }
  return out;
}

}  // namespace morvanta
