#include "foundation/Morvanta.JWT.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/ServerUtils.h"
#include "testkit/BuildCache.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// Keys, certificates and reference signatures come from the openssl tool, so
// the module is checked against an independent implementation.
class JWT : public ::testing::Test {
 protected:
  // Made once for every test process (the RSA keys take a while); copied
  // into a folder of this process, where tests sign more.
  void SetUp() override {
    if (dir_) return;
    const std::vector<std::vector<std::string>> commands = {
        {"genrsa", "-out", "key.pem", "2048"},
        {"rsa", "-in", "key.pem", "-traditional", "-out", "key_pkcs1.pem"},
        {"rsa", "-in", "key.pem", "-pubout", "-out", "pub.pem"},
        {"rsa", "-in", "key.pem", "-RSAPublicKey_out", "-out", "pub_pkcs1.pem"},
        {"req", "-x509", "-new", "-key", "key.pem", "-subj", "/CN=morvanta-test", "-days", "2",
         "-out", "cert.pem"},
        {"pkcs8", "-topk8", "-in", "key.pem", "-passout", "pass:secret", "-out", "key_enc.pem"},
        {"rsa", "-in", "key.pem", "-traditional", "-aes256", "-passout", "pass:secret", "-out",
         "key_enc_pkcs1.pem"},
        {"genrsa", "-out", "other.pem", "2048"},
        {"rsa", "-in", "other.pem", "-pubout", "-out", "other_pub.pem"},
        {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ec.pem"},
        {"pkey", "-in", "ec.pem", "-out", "ec_pkcs8.pem"},
        {"pkey", "-in", "ec.pem", "-pubout", "-out", "ec_pub.pem"},
        {"req", "-x509", "-new", "-key", "ec.pem", "-subj", "/CN=morvanta-ec", "-days", "2", "-out",
         "ec_cert.pem"},
    };
    std::string recipe;
    for (const auto& args : commands)
      for (const auto& arg : args) recipe += arg + (&arg == &args.back() ? "\n" : " ");
    const std::string made = testkit::BuiltOnce("jwt-keys", recipe, [&](const std::string& folder) {
      for (const auto& args : commands) {
        testkit::RunOptions options;
        options.workingDir = folder;
        const testkit::ProcessResult r = testkit::RunProgram("/usr/bin/openssl", args, options);
        if (r.exitCode != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
      }
    });
    auto dir = std::make_unique<testkit::TempDir>();
    std::filesystem::copy(made, dir->Path(), std::filesystem::copy_options::recursive);
    dir_ = std::move(dir);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static void OpenSsl(const std::vector<std::string>& args) {
    testkit::RunOptions options;
    options.workingDir = dir_->Path();
    testkit::ProcessResult result = testkit::RunProgram("/usr/bin/openssl", args, options);
    EXPECT_EQ(result.exitCode, 0) << args[0] << ": " << result.err;
  }
  static std::string Key(const std::string& name) { return dir_->Read(name); }

  static std::unique_ptr<testkit::TempDir> dir_;
};
std::unique_ptr<testkit::TempDir> JWT::dir_;

// Every public form of key.pem that verification accepts.
const char* const kVerifyingKeys[] = {"pub.pem", "pub_pkcs1.pem", "cert.pem", "key.pem",
                                      "key_pkcs1.pem"};

TEST(JWTBase64Url, ConvertsBothWays) {
  struct Case {
    const char* base64;
    const char* url;
  } cases[] = {{"", ""}, {"QQ==", "QQ"}, {"QUI=", "QUI"}, {"QUJD", "QUJD"}, {"+/8=", "-_8"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64ToBase64Url(c.base64), c.url) << c.base64;
    EXPECT_EQ(Base64UrlToBase64(c.url), c.base64) << c.url;
  }
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += char(i);
  std::string url = Base64ToBase64Url(EncodeBase64(bytes));
  EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(DecodeBase64(Base64UrlToBase64(url)), bytes);
}

TEST(JWTBase64Url, RefusesLengthWithRemainderOne) {
  for (const char* text : {"Q", "QUJDR", "QUJDRUZHS"}) {
    try {
      (void)Base64UrlToBase64(text);
      ADD_FAILURE() << text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), "Exception") << text;
      EXPECT_EQ(e.Message(), "Некорректная строка base64") << text;
    }
  }
}

TEST(JWTDecode, SplitsExactlyThreeParts) {
  struct Case {
    const char* token;
    const char* error;  // nullptr: decodes
    const char* header;
    const char* payload;
    const char* signature;
  } cases[] = {
      {"aGVhZA.Ym9keQ.QUI", nullptr, "aGVhZA", "Ym9keQ", "AB"},
      {"h.p.", nullptr, "h", "p", ""},
      {"..", nullptr, "", "", ""},
      {"h.p.-_8", nullptr, "h", "p", "\xfb\xff"},
      {"h.p", "Invalid JWT value", "", "", ""},
      {"h.p.s.x", "Invalid JWT value", "", "", ""},
      {"nodots", "Invalid JWT value", "", "", ""},
      {"", "Invalid JWT value", "", "", ""},
      {"h.p.QUJDR", "Некорректная строка base64", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string header, payload, signature;
    try {
      TMorvantaJWT::Decode(c.token, header, payload, signature);
      EXPECT_EQ(c.error, nullptr) << c.token;
      EXPECT_EQ(header, c.header) << c.token;
      EXPECT_EQ(payload, c.payload) << c.token;
      EXPECT_EQ(signature, c.signature) << c.token;
    } catch (const Exception& e) {
      ASSERT_NE(c.error, nullptr) << c.token << ": " << e.Message();
      EXPECT_EQ(e.Message(), c.error) << c.token;
      bool shape = std::string(c.error) == "Invalid JWT value";
      EXPECT_STREQ(e.ClassName(), shape ? "EJWTError" : "Exception") << c.token;
    }
  }
}

TEST_F(JWT, SignaturesMatchOpenSslTool) {
  const std::string data[] = {"", "eyJhbGciOiJSUzUxMiJ9.eyJzdWIiOiIxIn0", "Привет, мир",
                              std::string("\0\x01\xff\n", 4), std::string(100000, 'x')};
  for (const char* keyFile : {"key.pem", "key_pkcs1.pem"}) {
    for (size_t i = 0; i < std::size(data); ++i) {
      dir_->Write("data.bin", data[i]);
      OpenSsl({"dgst", "-sha512", "-sign", keyFile, "-out", "sig.bin", "data.bin"});
      std::string expected = dir_->Read("sig.bin");
      ASSERT_EQ(expected.size(), 256u);
      EXPECT_EQ(TMorvantaJWT::RsaSignSha512(data[i], Key(keyFile)), expected)
          << keyFile << " data #" << i;
      for (const char* verifying : kVerifyingKeys)
        EXPECT_TRUE(TMorvantaJWT::RsaVerifySha512(data[i], expected, Key(verifying)))
            << verifying << " data #" << i;
    }
  }
}

TEST_F(JWT, TokenRoundTripsAndDetectsTampering) {
  const std::string headerJson = R"({"alg":"RS512","typ":"JWT"})";
  const std::string payloadJson = R"({"sub":"Иванов","exp":1700000000})";
  std::string token = TMorvantaJWT::Encode(headerJson, payloadJson, Key("key.pem"));

  std::string header, payload, signature;
  TMorvantaJWT::Decode(token, header, payload, signature);
  EXPECT_EQ(DecodeBase64(Base64UrlToBase64(header)), headerJson);
  EXPECT_EQ(DecodeBase64(Base64UrlToBase64(payload)), payloadJson);
  EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
  std::string signedText = header + "." + payload;
  EXPECT_EQ(signature, TMorvantaJWT::RsaSignSha512(signedText, Key("key.pem")));

  for (const char* keyFile : kVerifyingKeys) {
    std::string key = Key(keyFile);
    EXPECT_TRUE(TMorvantaJWT::Verify(signedText, signature, key)) << keyFile;
    EXPECT_FALSE(TMorvantaJWT::Verify(signedText, "", key)) << keyFile;
    // A good token is remembered: nothing near it may pass for it.
    std::string forged = signature;
    forged.back() ^= 1;
    EXPECT_FALSE(TMorvantaJWT::Verify(signedText, forged, key)) << keyFile;
    EXPECT_FALSE(TMorvantaJWT::Verify(signedText + "e", signature, key)) << keyFile;
    for (size_t i = 0; i < payload.size(); ++i) {
      std::string tampered = payload;
      tampered[i] = tampered[i] == 'A' ? 'B' : 'A';
      EXPECT_FALSE(TMorvantaJWT::Verify(header + "." + tampered, signature, key))
          << keyFile << " position " << i;
    }
  }
  EXPECT_FALSE(TMorvantaJWT::Verify(signedText, signature, Key("other_pub.pem")));
  // Key files often begin with a blank line; the PEM kind is still recognised.
  EXPECT_TRUE(TMorvantaJWT::Verify(signedText, signature, "\r\n\n" + Key("pub_pkcs1.pem")));
  EXPECT_TRUE(TMorvantaJWT::RsaVerifyWithCertificate(signedText, signature, Key("cert.pem")));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(JWT, EmptySignaturePartIsRejected) {
  std::string token = TMorvantaJWT::Encode("{}", "{}", Key("key.pem"));
  token.erase(token.rfind('.') + 1);
  std::string header, payload, signature;
  TMorvantaJWT::Decode(token, header, payload, signature);
  EXPECT_TRUE(signature.empty());
  EXPECT_FALSE(TMorvantaJWT::Verify(header + "." + payload, signature, Key("pub.pem")));
}

TEST_F(JWT, BadKeysRaiseTheirErrors) {
  using Op = std::function<void(const std::string&)>;
  const Op sign = [](const std::string& k) { (void)TMorvantaJWT::RsaSignSha512("d", k); };
  const Op encode = [](const std::string& k) { (void)TMorvantaJWT::Encode("{}", "{}", k); };
  const Op verify = [](const std::string& k) { (void)TMorvantaJWT::RsaVerifySha512("d", "s", k); };
  const Op withCert = [](const std::string& k) {
    (void)TMorvantaJWT::RsaVerifyWithCertificate("d", "s", k);
  };
  const std::string garbled =
      "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n";
  const std::string badCert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string badPrivate = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string privateLoad = "[RSA] Unable to load private key: ";
  const std::string publicLoad = "[RSA] Unable to load public key: ";
  const std::string unsupported =
      "[CERT] Unsupported algorithm type in X509 public key (RSA expected)";
  struct Case {
    const char* op;
    const Op& call;
    std::string key;  // a file name of the kit or the key text itself
    std::string message;
    bool prefixOnly;  // the rest is OpenSSL's own wording
  } cases[] = {
      {"sign", sign, "", privateLoad, true},
      {"encode", encode, "", privateLoad, true},
      {"sign", sign, "not a key", privateLoad, true},
      {"sign", sign, badPrivate, privateLoad, true},
      {"sign", sign, "pub.pem", privateLoad, true},
      {"sign", sign, "cert.pem", privateLoad, true},
      {"sign", sign, "key_enc.pem", privateLoad, true},
      {"sign", sign, "key_enc_pkcs1.pem", privateLoad, true},
      {"sign", sign, "ec.pem", privateLoad, true},
      {"sign", sign, "ec_pkcs8.pem", privateLoad, true},
      {"verify", verify, "", publicLoad, true},
      {"verify", verify, "not a key", publicLoad, true},
      {"verify", verify, garbled, publicLoad, true},
      {"verify", verify, badPrivate, publicLoad, true},
      {"verify", verify, "ec_pub.pem", publicLoad, true},
      {"verify", verify, "ec.pem", publicLoad, true},
      {"verify", verify, "ec_pkcs8.pem", publicLoad, true},
      {"verify", verify, "key_enc.pem", publicLoad, true},
      {"verify", verify, "key_enc_pkcs1.pem", publicLoad, true},
      {"verify", verify, badCert, "[CERT] Failure by X509 certificate loading", false},
      {"verify", verify, "ec_cert.pem", unsupported, false},
      {"cert", withCert, "ec_cert.pem", unsupported, false},
      {"cert", withCert, badCert, "[CERT] Failure by X509 certificate loading", false},
      {"cert", withCert, "", "[CERT] No X509 certificate received", false},
      {"cert", withCert, "pub.pem", "[CERT] No X509 certificate received", false},
      {"cert", withCert, "key.pem", "[CERT] No X509 certificate received", false},
  };
  for (const Case& c : cases) {
    bool isFile = c.key.size() > 4 && c.key.find('\n') == std::string::npos &&
                  c.key.substr(c.key.size() - 4) == ".pem";
    std::string key = isFile ? Key(c.key) : c.key;
    std::string label = std::string(c.op) + " with " +
                        (isFile ? c.key : "[" + c.key.substr(0, c.key.find('\n')) + "]");
    try {
      c.call(key);
      ADD_FAILURE() << label << ": no exception";
      continue;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), "Exception") << label;
      if (c.prefixOnly) {
        EXPECT_EQ(e.Message().substr(0, c.message.size()), c.message)
            << label << ": " << e.Message();
        EXPECT_GT(e.Message().size(), c.message.size()) << label << ": OpenSSL gave no reason";
      } else {
        EXPECT_EQ(e.Message(), c.message) << label;
      }
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << label << ": error left on the queue";
  }
}

TEST(JWTOpenSSLErrorText, ReportsOldestErrorAndEmptiesQueue) {
  ERR_clear_error();
  EXPECT_EQ(OpenSSLErrorText(), "");
  ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  std::string text = OpenSSLErrorText();
  EXPECT_NE(text.find("expecting an rsa key"), std::string::npos) << text;
  EXPECT_LE(text.size(), 160u);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace morvanta
