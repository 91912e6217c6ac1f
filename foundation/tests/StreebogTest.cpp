#include "foundation/Streebog.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

std::string Upper(std::string_view bytes) {
  return HexOf(bytes, true);
}

std::string Reversed(std::string_view bytes) {
  return std::string(bytes.rbegin(), bytes.rend());
}

// libgcrypt's digest, in its own (little-endian) convention.
std::string Gcrypt(std::string_view bytes, bool wide) {
  static const bool ready = gcry_check_version(nullptr) != nullptr;
  EXPECT_TRUE(ready);
  const int algo = wide ? GCRY_MD_STRIBOG512 : GCRY_MD_STRIBOG256;
  std::string digest(gcry_md_get_algo_dlen(algo), '\0');
  gcry_md_hash_buffer(algo, digest.data(), bytes.data(), bytes.size());
  return digest;
}

// Our value of x, by the oracle: the common convention with both ends reversed.
std::string OracleHex(std::string_view bytes, bool wide) {
  return Upper(Reversed(Gcrypt(Reversed(bytes), wide)));
}

std::string RandomBytes(std::mt19937& rng, size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = char(rng() & 0xFF);
  return bytes;
}

TEST(Streebog, StandardMessagesAsPrinted) {
  // M1 and M2 with their hashes, both written most significant byte first.
  const std::string m1 =
      "3231303938373635343332313039383736353433323130393837363534333231"
      "30393837363534333231303938373635343332313039383736353433323130";
  const std::string m2 =
      "fbe2e5f0eee3c820fbeafaebef20fffbf0e1e0f0f520e0ed20e8ece0ebe5f0f2"
      "f120fff0eeec20f120faf2fee5e2202ce8f6f3ede220e8e6eee1e8f0f2d1202c"
      "e8f0f2e5e220e5d1";
  struct Case {
    const std::string& message;
    bool wide;
    const char* hash;
  } cases[] = {
      {m1, true,
       "486F64C1917879417FEF082B3381A4E211C324F074654C38823A7B76F830AD00"
       "FA1FBAE42B1285C0352F227524BC9AB16254288DD6863DCCD5B9F54A1AD0541B"},
      {m1, false, "00557BE5E584FD52A449B16B0251D05D27F94AB76CBAA6DA890B59D8EF1E159D"},
      {m2, true,
       "28FBC9BADA033B1460642BDCDDB90C3FB3E56C497CCD0F62B8A2AD4935E85F03"
       "7613966DE4EE00531AE60F3B5A47F8DAE06915D5F2F194996FCABF2622E6881E"},
      {m2, false, "508F7E553C06501D749A66FC28C6CAC0B005746D97537FA85D9E40904EFED29D"},
  };
  for (const Case& c : cases) {
    const std::string bytes = FromHex(c.message);
    EXPECT_EQ(StreebogHashHex(bytes, c.wide), c.hash) << c.message << " wide=" << c.wide;
    uint8_t raw[64];
    Streebog(bytes, c.wide, raw);
    EXPECT_EQ(Upper(std::string_view(reinterpret_cast<char*>(raw), c.wide ? 64 : 32)), c.hash);
  }
}

TEST(Streebog, BlockBoundariesMatchLibgcrypt) {
  // 64 bytes are one full block and then an empty completed block.
  std::mt19937 rng(64);
  for (size_t size : {1, 63, 64, 65, 127, 128, 129}) {
    const std::string bytes = RandomBytes(rng, size);
    for (bool wide : {true, false})
      EXPECT_EQ(StreebogHashHex(bytes, wide), OracleHex(bytes, wide))
          << "size " << size << " wide=" << wide;
  }
}

TEST(Streebog, RandomLengthsMatchLibgcryptBothByteOrders) {
  std::mt19937 rng(20120);
  for (size_t size = 0; size <= 300; ++size) {
    const std::string bytes = RandomBytes(rng, size);
    for (bool wide : {true, false}) {
      uint8_t raw[64];
      Streebog(bytes, wide, raw);
      ASSERT_EQ(Upper(std::string_view(reinterpret_cast<char*>(raw), wide ? 64 : 32)),
                OracleHex(bytes, wide))
          << "size " << size << " wide=" << wide;
      ASSERT_EQ(StreebogCommonHex(bytes, wide), HexOf(Gcrypt(bytes, wide)))
          << "size " << size << " wide=" << wide;
    }
  }
}

TEST(Streebog, EmptyTextGivesEmptyResultButEmptyMessageHashes) {
  EXPECT_EQ(StreebogHashHex("", true), "");
  EXPECT_EQ(StreebogHashHex("", false), "");
  EXPECT_EQ(StreebogHashStreamHex(nullptr, true), "");
  TMemoryStream empty;
  EXPECT_EQ(StreebogHashStreamHex(&empty, true), OracleHex("", true));
  EXPECT_EQ(StreebogCommonHex("", false), HexOf(Gcrypt("", false)));
}

TEST(Streebog, CommonFormOfUtf8Password) {
  const std::string password = "Пароль-123";
  EXPECT_EQ(StreebogCommonHex(password, true), HexOf(Gcrypt(password, true)));
  EXPECT_EQ(StreebogCommonHex(password, true).size(), 128u);
}

TEST(Streebog, MemoryAndFileStreamsHashTheWholeStreamAlike) {
  std::mt19937 rng(7);
  testkit::TempDir dir;
  for (size_t size : {1, 64, 1000, 70000}) {
    const std::string bytes = RandomBytes(rng, size);
    TMemoryStream memory;
    memory.WriteString(bytes);  // position left at the end
    dir.Write("data.bin", bytes);
    TFileStream file(dir.File("data.bin"), fmOpenRead);
    file.Seek(0, TSeekOrigin::soEnd);
    for (bool wide : {true, false}) {
      const std::string expected = StreebogHashHex(bytes, wide);
      EXPECT_EQ(StreebogHashStreamHex(&memory, wide), expected) << size;
      EXPECT_EQ(StreebogHashStreamHex(&file, wide), expected) << size;
    }
    EXPECT_EQ(memory.Position(), int64_t(size)) << "hashed in place";
  }
}

}  // namespace
}  // namespace morvanta
