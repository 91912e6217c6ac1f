// The script streams' Rijndael chaining over 32 MB in memory, both ways,
// against OpenSSL's AES-256-CBC on the same bytes: the same chained shape
// (encryption block after block, decryption free to run blocks side by side).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/BenchUtil.h"
#include "platform/rtl/Streams.h"
#include "scripting/ScriptStreamOps.h"

namespace {

// Fills a buffer with repeatable pseudo-random bytes, runs both ciphers over it in both directions
// and compares the fastest time of each. The four lambdas in Run share the buffers, and the order
// matters: oursDec reads what oursEnc left in sealed. After the last round the decrypted bytes are
// compared with the input, so a fast but wrong result stops the benchmark.
constexpr size_t kBytes = 32u << 20;
constexpr int kRounds = 3;
const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

double Cbc(const std::string& in, std::string& out, bool encrypt) {
  unsigned char key[32] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  out.resize(in.size());
  int len = 0;
  const double s = bench::Timed([&] {
    // With padding off and an input that is a multiple of 16 bytes, the one update call puts out
    // every byte and no final call is needed. The decryption run is fed the plain data, not a
    // ciphertext: without padding CBC decrypts any whole blocks at the same cost.
    if (!EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) ||
        !EVP_CIPHER_CTX_set_padding(ctx, 0) ||
        !EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()))) {
      throw std::runtime_error("OpenSSL failed");
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  return s;
}

int Run() {
  std::string data(kBytes, '\0');
  std::mt19937_64 rng(3121);
  for (size_t i = 0; i < kBytes; i += 8) {
    const uint64_t v = rng();
    // The low byte goes first by shifting, so the data does not depend on the machine's byte
    // order.
    for (size_t j = 0; j < 8; ++j) data[i + j] = char(v >> (8 * j));
  }
  morvanta::TStringStream plain(data);
  morvanta::TMemoryStream sealed, opened;
  std::string cbcOut;
  unsigned sink = 0;
  const auto oursEnc = [&] {
    sealed.Clear();
    plain.SetPosition(0);
    const double s =
        bench::Timed([&] { morvanta::StreamEncrypt(plain, sealed, -1, "Rijndael", kKey, "01"); });
    // One byte of each result feeds a sum that is printed at the end, which keeps the work
    // observable to the optimizer.
    sink += uint8_t(sealed.View()[7]);
    return s;
  };
  const auto oursDec = [&] {
    sealed.SetPosition(0);
    const double s =
        bench::Timed([&] { morvanta::StreamDecrypt(sealed, opened, -1, "Rijndael", kKey, "01"); });
    sink += uint8_t(opened.View()[7]);
    return s;
  };
  const auto theirsEnc = [&] {
    const double s = Cbc(data, cbcOut, true);
    sink += uint8_t(cbcOut[7]);
    return s;
  };
  const auto theirsDec = [&] {
    const double s = Cbc(data, cbcOut, false);
    sink += uint8_t(cbcOut[7]);
    return s;
  };
  double oe = std::numeric_limits<double>::infinity(), od = oe, te = oe, td = oe;
  for (int round = 0; round < kRounds; ++round) {
    oe = std::min(oe, bench::BestSeconds(oursEnc));
    te = std::min(te, bench::BestSeconds(theirsEnc));
    od = std::min(od, bench::BestSeconds(oursDec));
    td = std::min(td, bench::BestSeconds(theirsDec));
  }
  if (opened.View() != data) throw std::runtime_error("the round trip changed the data");
  const double mb = double(kBytes) / 1e6;
  bench::PrintComparisons("ours", "openssl-cbc", {{"encrypt", mb, oe, te}, {"decrypt", mb, od, td}},
                          {0.5, 0.5});
  std::printf("(sink %u)\n", sink & 1);
  return 0;
}

}  // namespace

int main() {
  return bench::Main("stream_cipher_bench", Run);
}
