// Package signing with keys made by the openssl program, each signature
// checked by the openssl program too; a signed SOAP request posted to a
// peer on 127.0.0.1 that checks the signature over the bytes it received.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "exchanges/regional/RegionHandlerUnit.h"
#include "exchanges/regional/tests/RegionTestKit.h"
#include "foundation/NeoXml.h"
#include "foundation/qvLogs.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "testkit/HttpPeer.h"

namespace morvanta {
namespace {

using regiontest::ErrorOf;
using regiontest::InstallKey;
using regiontest::PublicKeyFile;
using regiontest::QueryValue;
using testkit::HttpPeer;
using testkit::HttpReply;

bool UpperHex(const std::string& text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::islower(static_cast<unsigned char>(c)))
      return false;
  return !text.empty();
}

class RegionSigningTest : public ::testing::Test {
 protected:
  void SetUp() override { TEST_ResetLog(dir_.Path() + "/"); }
  void TearDown() override { TEST_ResetContentCache(); }
  testkit::TempDir dir_;
};

TEST_F(RegionSigningTest, SignaturesAreUpperHexOfTheKeysSizeAndOpensslAcceptsThem) {
  struct Case {
    const char* key;
    size_t length;
  };
  // PKCS #1 and PKCS #8 keys.
  for (const Case& c : {Case{"rsa2048", 512}, Case{"rsa4096", 1024}}) {
    InstallKey(dir_, c.key);
    const std::string text = "Данные пакета\n'\x01\xc2\xa0";
    const std::string signature = SignString(text);
    EXPECT_EQ(signature.size(), c.length) << c.key;
    EXPECT_TRUE(UpperHex(signature)) << c.key;
    EXPECT_TRUE(HttpPeer::VerifyRsaSha512(PublicKeyFile(c.key), text, signature)) << c.key;
    EXPECT_EQ(SignString(text), signature) << "PKCS #1 v1.5 signatures are deterministic";

    // A stream is signed whole from wherever it stands, and left at its end.
    TStringStream stream(text);
    stream.Seek(0, TSeekOrigin::soEnd);
    EXPECT_EQ(SignStream(stream), signature) << c.key;
    EXPECT_EQ(stream.Position(), stream.Size());
    stream.SetPosition(3);
    EXPECT_EQ(SignStream(stream), signature) << c.key;

    TStringStream empty;
    const std::string emptySignature = SignStream(empty);
    EXPECT_TRUE(HttpPeer::VerifyRsaSha512(PublicKeyFile(c.key), "", emptySignature)) << c.key;
  }
}

TEST_F(RegionSigningTest, AMissingOrProtectedKeySignsNothing) {
  InstallKey(dir_, "");
  // Only the public half of the installation's key.
  dir_.Write("certificates/this.public", ReadFileBytes(PublicKeyFile()));
  AddKeyFile(dir_.File("certificates/this.public"));
  TStringStream stream("x");
  for (const std::string& message :
       {ErrorOf([] { SignString("x"); }), ErrorOf([&] { SignStream(stream); }),
        ErrorOf([] { SignXmlRequest(TXmlDocument()); })})
    EXPECT_EQ(message, "Не найден файл закрытого ключа, невозможно подписать пакет данных");

  InstallKey(dir_, "protected");
  EXPECT_EQ(ErrorOf([] { SignString("x"); }).rfind("[RSA] Unable to load private key: ", 0), 0u)
      << ErrorOf([] { SignString("x"); });
}

// The signature of a request is over exactly the bytes the SOAP client posts:
// a peer checks it over what it received, whatever the text holds.
TEST_F(RegionSigningTest, ASignedRequestIsSignedOverThePostedBody) {
  InstallKey(dir_, "rsa2048");
  HttpPeer peer;
  std::string verdict;
  peer.OnCall("POST", "/api/region/identify", [&](const testkit::HttpRequest& r) {
    verdict = HttpPeer::VerifyRsaSha512(PublicKeyFile(), r.body, QueryValue(r.query, "s")) ? "good"
                                                                                           : "bad";
    return HttpReply{200, {{"Content-Type", "text/xml"}}, "<?xml version=\"1.0\"?><a/>"};
  });
  TStringList params;
  params.SetText("uri=" + peer.BaseUrl());

  TXmlDocument doc;
  TXmlNode* body = NewRegionRequest(doc, "api/region/identify");
  body->AddChild("wsdl:SchoolIdentity")
      ->AddChild("org_id")
      ->SetValue("школа '№1'\x01 \xc2\xa0 & <b>");
  const std::string before = doc.GetXml();
  const std::string signature = SignXmlRequest(doc);
  EXPECT_EQ(doc.GetXml(), before) << "the caller's document stays as it was";

  RegionPost(params, doc, "identify", true);
  ASSERT_EQ(peer.Requests().size(), 1u);
  const testkit::HttpRequest sent = peer.Requests()[0];
  EXPECT_EQ(verdict, "good");
  EXPECT_EQ(QueryValue(sent.query, "s"), signature);
  EXPECT_EQ(sent.Header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(sent.body.find("path_suffix"), std::string::npos);
  EXPECT_EQ(sent.body.find("query_method"), std::string::npos);

  // Without control elements the document's own text is what is signed.
  TXmlDocument plain;
  plain.Root()->SetName("Envelope");
  plain.Root()->AddChild("Body")->SetValue("значение 'x'");
  TStringStream text;
  plain.SaveToStream(text);
  EXPECT_EQ(SignXmlRequest(plain), SignString(text.DataString()));
}

}  // namespace
}  // namespace morvanta
