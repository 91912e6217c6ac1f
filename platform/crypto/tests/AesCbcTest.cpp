#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/AesCbc.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/TextUtils.h"
#include "testkit/Process.h"

namespace morvanta {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  return HexOf(bytes, false);
}

const std::string kIv = Unhex("000102030405060708090a0b0c0d0e0f");
const std::string kPlain = Unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

struct Vector {
  const char* key;
  const char* cipher;  // the four blocks of the published vector
};

// NIST SP 800-38A, F.2.1, F.2.3 and F.2.5.
const Vector kVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// The openssl program as the reference, never our own code.
std::string OpenSslEnc(std::string_view key, std::string_view iv, std::string_view plain) {
  const char* mode = key.size() == 16   ? "-aes-128-cbc"
                     : key.size() == 24 ? "-aes-192-cbc"
                                        : "-aes-256-cbc";
  testkit::RunOptions options;
  options.input = std::string(plain);
  auto r = testkit::RunProgram("/usr/bin/openssl", {"enc", mode, "-K", Hex(key), "-iv", Hex(iv)},
                               options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(AesCbc, PublishedVectorsWithThePaddingBlock) {
  for (const Vector& v : kVectors) {
    const std::string key = Unhex(v.key);
    const std::string cipher = AesCbcEncrypt(key, kIv, kPlain);
    ASSERT_EQ(cipher.size(), 80u) << v.key;
    EXPECT_EQ(Hex(cipher.substr(0, 64)), v.cipher) << v.key;
    EXPECT_EQ(cipher, OpenSslEnc(key, kIv, kPlain)) << v.key;
    EXPECT_EQ(AesCbcDecrypt(key, kIv, cipher), kPlain) << v.key;
  }
}

TEST(AesCbc, EveryLengthUpToThreeBlocksMatchesTheOpenSslProgram) {
  const std::string key = Unhex(kVectors[2].key);
  std::string plain;
  for (int n = 0; n <= 33; ++n) {
    const std::string cipher = AesCbcEncrypt(key, kIv, plain);
    EXPECT_EQ(cipher.size(), (plain.size() / 16 + 1) * 16) << n;
    EXPECT_EQ(cipher, OpenSslEnc(key, kIv, plain)) << n;
    EXPECT_EQ(AesCbcDecrypt(key, kIv, cipher), plain) << n;
    plain += static_cast<char>('\x80' + n);
  }
}

TEST(AesCbc, RefusesBadKeysIvsAndCipherTexts) {
  const std::string key = Unhex(kVectors[0].key);
  const std::string cipher = AesCbcEncrypt(key, kIv, "secret pupil data");
  struct Case {
    std::string key, iv, data;
    const char* message;
  };
  const Case cases[] = {
      {std::string(15, 'k'), kIv, cipher, "AES key must be 16, 24 or 32 bytes"},
      {std::string(33, 'k'), kIv, cipher, "AES key must be 16, 24 or 32 bytes"},
      {"", kIv, cipher, "AES key must be 16, 24 or 32 bytes"},
      {key, std::string(15, 'i'), cipher, "AES-CBC IV must be 16 bytes"},
      {key, "", cipher, "AES-CBC IV must be 16 bytes"},
      {key, kIv, "", "Bad AES-CBC data"},
      {key, kIv, cipher.substr(0, 31), "Bad AES-CBC data"},
      {key, kIv, cipher + "x", "Bad AES-CBC data"},
      {Unhex(kVectors[2].key).substr(0, 16), kIv, cipher, "Bad AES-CBC data"},  // wrong key
  };
  for (const Case& c : cases) {
    try {
      AesCbcDecrypt(c.key, c.iv, c.data);
      ADD_FAILURE() << c.message << " expected";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  EXPECT_THROW(AesCbcEncrypt(std::string(20, 'k'), kIv, "x"), Exception);
  EXPECT_THROW(AesCbcEncrypt(key, std::string(17, 'i'), "x"), Exception);
}

}  // namespace
}  // namespace morvanta
