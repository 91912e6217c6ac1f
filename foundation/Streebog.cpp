// GOST R 34.11-2012 (RFC 6986). A 512-bit value is held as eight 64-bit words,
// word 0 least significant, so that the standard's additions and its 64-bit
// linear map work on whole words; S, P and L are folded into eight 256-entry
// tables built at compile time.
#include "foundation/Streebog.h"

#include <array>
#include <bit>
#include <cstring>

#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

static_assert(std::endian::native == std::endian::little, "word loads assume a little-endian host");

using Words = std::array<uint64_t, 8>;

// The substitution π.
constexpr uint8_t kPi[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240,
    219, 147, 46,  153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,
    239, 33,  129, 28,  60,  66,  139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,
    11,  237, 152, 127, 212, 211, 31,  235, 52,  44,  81,  234, 200, 72,  171, 242, 42,  104, 162,
    253, 58,  206, 204, 181, 112, 14,  86,  8,   12,  118, 18,  191, 114, 19,  71,  156, 183, 93,
    135, 21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177, 50,  117,
    25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169, 62,
    168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188,
    220, 232, 40,  80,  78,  51,  10,  74,  167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,
    130, 100, 159, 38,  65,  173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213,
    149, 59,  7,   88,  179, 64,  134, 172, 29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225,
    27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144, 202, 216, 133, 97,  32,  113, 103, 164,
    45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,  89,  166, 116, 210, 230, 244, 180,
    192, 209, 102, 175, 194, 57,  75,  99,  182};

// The rows of the matrix A; row 0 belongs to the most significant bit.
constexpr uint64_t kA[64] = {
    0x8e20faa72ba0b470, 0x47107ddd9b505a38, 0xad08b0e0c3282d1c, 0xd8045870ef14980e,
    0x6c022c38f90a4c07, 0x3601161cf205268d, 0x1b8e0b0e798c13c8, 0x83478b07b2468764,
    0xa011d380818e8f40, 0x5086e740ce47c920, 0x2843fd2067adea10, 0x14aff010bdd87508,
    0x0ad97808d06cb404, 0x05e23c0468365a02, 0x8c711e02341b2d01, 0x46b60f011a83988e,
    0x90dab52a387ae76f, 0x486dd4151c3dfdb9, 0x24b86a840e90f0d2, 0x125c354207487869,
    0x092e94218d243cba, 0x8a174a9ec8121e5d, 0x4585254f64090fa0, 0xaccc9ca9328a8950,
    0x9d4df05d5f661451, 0xc0a878a0a1330aa6, 0x60543c50de970553, 0x302a1e286fc58ca7,
    0x18150f14b9ec46dd, 0x0c84890ad27623e0, 0x0642ca05693b9f70, 0x0321658cba93c138,
    0x86275df09ce8aaa8, 0x439da0784e745554, 0xafc0503c273aa42a, 0xd960281e9d1d5215,
    0xe230140fc0802984, 0x71180a8960409a42, 0xb60c05ca30204d21, 0x5b068c651810a89e,
    0x456c34887a3805b9, 0xac361a443d1c8cd2, 0x561b0d22900e4669, 0x2b838811480723ba,
    0x9bcf4486248d9f5d, 0xc3e9224312c8c1a0, 0xeffa11af0964ee50, 0xf97d86d98a327728,
    0xe4fa2054a80b329c, 0x727d102a548b194e, 0x39b008152acb8227, 0x9258048415eb419d,
    0x492c024284fbaec0, 0xaa16012142f35760, 0x550b8e9e21f7a530, 0xa48b474f9ef5dc18,
    0x70a6a56e2440598e, 0x3853dc371220a247, 0x1ca76e95091051ad, 0x0edd37c48a08a6d8,
    0x07e095624504536c, 0x8d70c431ac02a736, 0xc83862965601dd1b, 0x641c314b2b8ee083};

// The iteration constants C1..C12 as printed, most significant digit first.
constexpr const char* kCHex[12] = {
    "b1085bda1ecadae9ebcb2f81c0657c1f2f6a76432e45d016714eb88d7585c4fc"
    "4b7ce09192676901a2422a08a460d31505767436cc744d23dd806559f2a64507",
    "6fa3b58aa99d2f1a4fe39d460f70b5d7f3feea720a232b9861d55e0f16b50131"
    "9ab5176b12d699585cb561c2db0aa7ca55dda21bd7cbcd56e679047021b19bb7",
    "f574dcac2bce2fc70a39fc286a3d843506f15e5f529c1f8bf2ea7514b1297b7b"
    "d3e20fe490359eb1c1c93a376062db09c2b6f443867adb31991e96f50aba0ab2",
    "ef1fdfb3e81566d2f948e1a05d71e4dd488e857e335c3c7d9d721cad685e353f"
    "a9d72c82ed03d675d8b71333935203be3453eaa193e837f1220cbebc84e3d12e",
    "4bea6bacad4747999a3f410c6ca923637f151c1f1686104a359e35d7800fffbd"
    "bfcd1747253af5a3dfff00b723271a167a56a27ea9ea63f5601758fd7c6cfe57",
    "ae4faeae1d3ad3d96fa4c33b7a3039c02d66c4f95142a46c187f9ab49af08ec6"
    "cffaa6b71c9ab7b40af21f66c2bec6b6bf71c57236904f35fa68407a46647d6e",
    "f4c70e16eeaac5ec51ac86febf240954399ec6c7e6bf87c9d3473e33197a93c9"
    "0992abc52d822c3706476983284a05043517454ca23c4af38886564d3a14d493",
    "9b1f5b424d93c9a703e7aa020c6e41414eb7f8719c36de1e89b4443b4ddbc49a"
    "f4892bcb929b069069d18d2bd1a5c42f36acc2355951a8d9a47f0dd4bf02e71e",
    "378f5a541631229b944c9ad8ec165fde3a7d3a1b258942243cd955b7e00d0984"
    "800a440bdbb2ceb17b2b8a9aa6079c540e38dc92cb1f2a607261445183235adb",
    "abbedea680056f52382ae548b2e4f3f38941e71cff8a78db1fffe18a1b336103"
    "9fe76702af69334b7a1e6c303b7652f43698fad1153bb6c374b4c7fb98459ced",
    "7bcd9ed0efc889fb3002c6cd635afe94d8fa6bbbebab07612001802114846679"
    "8a1d71efea48b9caefbacd1d7d476e98dea2594ac06fd85d6bcaa4cd81f32d1b",
    "378ee767f11631bad21380b00449b17acda43c32bcdf1d77f82012d430219f9b"
    "5d80ef9d1891cc86e71da4aa88e12852faf417d5d9b21b9948bc924af11bd720"};

constexpr std::array<Words, 12> BuildC() {
  std::array<Words, 12> c{};
  for (int i = 0; i < 12; ++i)
    for (int k = 0; k < 8; ++k)
      for (int d = 0; d < 16; ++d)
        c[i][k] = (c[i][k] << 4) | uint64_t(HexDigitValue(kCHex[i][128 - 16 * (k + 1) + d]));
  return c;
}

// Table j maps byte k of input word j to its share of output word k of
// L(P(S(x))): P moves that byte to byte j of word k, where π and then the
// rows of A for its eight bits apply.
constexpr std::array<std::array<uint64_t, 256>, 8> BuildLps() {
  std::array<std::array<uint64_t, 256>, 8> t{};
  for (int j = 0; j < 8; ++j)
    for (int x = 0; x < 256; ++x) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b)
        if ((kPi[x] >> b) & 1) v ^= kA[63 - (8 * j + b)];
      t[j][x] = v;
    }
  return t;
}

constexpr std::array<Words, 12> kC = BuildC();
alignas(64) constexpr std::array<std::array<uint64_t, 256>, 8> kLps = BuildLps();

// Two ways to the same LPS: byte k of input word j read back from memory, or
// shifted out of the register. The key and the state are independent chains,
// so giving each its own way spreads the work over load and ALU ports.
inline Words LpsByLoads(const Words& x) {
  uint8_t b[64];
  std::memcpy(b, x.data(), 64);
  Words r;
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k)
    r[k] = kLps[0][b[k]] ^ kLps[1][b[8 + k]] ^ kLps[2][b[16 + k]] ^ kLps[3][b[24 + k]] ^
           kLps[4][b[32 + k]] ^ kLps[5][b[40 + k]] ^ kLps[6][b[48 + k]] ^ kLps[7][b[56 + k]];
  return r;
}

inline Words LpsByShifts(const Words& x) {
  Words r{};
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    uint64_t w = x[j];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k, w >>= 8) r[k] ^= kLps[j][uint8_t(w)];
  }
  return r;
}

inline Words Xor(const Words& a, const Words& b) {
  Words r;
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) r[k] = a[k] ^ b[k];
  return r;
}

// h = g_N(h, m) with N's higher words zero (N counts bits of an in-memory message).
inline void Compress(Words& h, uint64_t n, const Words& m) {
  Words key = h;
  key[0] ^= n;
  key = LpsByLoads(key);
  Words s = Xor(m, key);
  for (int i = 0; i < 12; ++i) {
    key = LpsByLoads(Xor(key, kC[i]));
    s = Xor(LpsByShifts(s), key);
  }
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) h[k] ^= s[k] ^ m[k];
}

inline void AddTo(Words& sum, const Words& m) {
  uint64_t carry = 0;
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const uint64_t a = sum[k] + carry;
    carry = a < carry;
    sum[k] = a + m[k];
    carry += sum[k] < a;
  }
}

inline uint64_t LoadLe(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The block whose least significant byte is at p[63] (our order, reversed)
// or at p[0] (the common order).
template <bool kCommon>
inline Words LoadBlock(const uint8_t* p) {
  Words m;
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k)
    m[k] = kCommon ? LoadLe(p + 8 * k) : __builtin_bswap64(LoadLe(p + 56 - 8 * k));
  return m;
}

// The final h for the message of n bytes at data, full blocks first from the
// message's least significant end, then the completed head.
template <bool kCommon>
Words HashWords(const uint8_t* data, size_t n, bool wide) {
  Words h;
  h.fill(wide ? 0 : 0x0101010101010101);
  Words sigma{};
  uint64_t bits = 0;
  size_t done = 0;
  for (; n - done >= 64; done += 64) {
    const Words m = LoadBlock<kCommon>(kCommon ? data + done : data + n - done - 64);
    Compress(h, bits, m);
    bits += 512;
    AddTo(sigma, m);
  }
  const size_t rest = n - done;
  uint8_t block[64] = {};
  if (kCommon) {
    if (rest) std::memcpy(block, data + done, rest);
    block[rest] = 1;
  } else {
    if (rest) std::memcpy(block + 64 - rest, data, rest);
    block[63 - rest] = 1;
  }
  const Words m = LoadBlock<kCommon>(block);
  Compress(h, bits, m);
  bits += 8 * rest;
  AddTo(sigma, m);
  Words nWords{};
  nWords[0] = bits;
  Compress(h, 0, nWords);
  Compress(h, 0, sigma);
  return h;
}

std::string UpperHexOf(std::string_view message, bool wide) {
  uint8_t digest[64];
  Streebog(message, wide, digest);
  return HexOf(std::string_view(reinterpret_cast<const char*>(digest), wide ? 64 : 32), true);
}

}  // namespace

void Streebog(std::string_view message, bool wide, uint8_t* out) {
  const Words h =
      HashWords<false>(reinterpret_cast<const uint8_t*>(message.data()), message.size(), wide);
  const int words = wide ? 8 : 4;
  for (int i = 0; i < words; ++i) {
    const uint64_t be = __builtin_bswap64(h[7 - i]);
    std::memcpy(out + 8 * i, &be, 8);
  }
}

std::string StreebogHashHex(std::string_view text, bool wide) {
  return text.empty() ? std::string() : UpperHexOf(text, wide);
}

std::string StreebogHashStreamHex(TStream* stream, bool wide) {
  if (stream == nullptr) return {};
  if (const auto* memory = dynamic_cast<const TMemoryStream*>(stream))
    return UpperHexOf(memory->View(), wide);
  stream->SetPosition(0);
  return UpperHexOf(stream->ReadRest(), wide);
}

std::string StreebogCommonHex(std::string_view bytes, bool wide) {
  const Words h =
      HashWords<true>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), wide);
  std::string bytesOut;
  bytesOut.reserve(wide ? 64 : 32);
  for (int k = wide ? 0 : 4; k < 8; ++k)
    for (int j = 0; j < 8; ++j) bytesOut += char(uint8_t(h[k] >> (8 * j)));
  return HexOf(bytesOut);
}

}  // namespace morvanta
