#include "foundation/VelistraStringUtils.h"

#include <gtest/gtest.h>

#include "foundation/ServerUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "testkit/TextShape.h"

namespace morvanta {
namespace {

TEST(SplitByChar, EveryDelimiterEndsAnElement) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V expected;
  } cases[] = {
      {"a b", V{"a", "b"}}, {"a  b", V{"a", "", "b"}}, {"a ", V{"a"}}, {"", V{}},
      {" ", V{""}},         {"a  ", V{"a", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitByChar(c.text, ' '), c.expected) << '"' << c.text;
}

TEST(ReplaceControlChars, ControlsBecomeSpaces) {
  EXPECT_EQ(ReplaceControlChars(std::string("a\r\nb\tc\x7f\x01") + '\0' + "é"), "a  b c   é");
}

TEST(MD5, TextAndStreamAgree) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  std::string bytes(100000, 'z');
  bytes.back() = '!';
  TStringStream stream(bytes);
  stream.SetPosition(500);  // the digest covers the whole stream regardless
  EXPECT_EQ(MD5StreamHex(stream), MD5Hex(bytes));
}

TEST(Sha256, PublishedDigestsAndTheStreamForm) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  const char* kMillion = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(Sha256Hex(million), kMillion);
  TStringStream stream(million);
  stream.SetPosition(999);  // the digest covers the whole stream regardless
  EXPECT_EQ(Sha256StreamHex(stream), kMillion);
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4096);
  TStringStream bigStream(big);
  EXPECT_EQ(Sha256StreamHex(bigStream), Sha256Hex(big));
}

TEST(UnicodeUpperCase, RussianRulesFullMappingsAndInvalidBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ёжик", "ЁЖИК"},
      {"straße", "STRASSE"},
      {"ул. Ленина 5а", "УЛ. ЛЕНИНА 5А"},
      {"a\xff"
       "b",
       "A\xEF\xBF\xBD"
       "B"},
      {"\xD0", "\xEF\xBF\xBD"},  // a cut sequence
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeUpperCase(c.in), c.out) << c.in;
}

TEST(ProgramVersion, FourNumbers) {
  TStringList list;
  list.Add("junk");
  GetProgramVersion(list);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_TRUE(testkit::MatchesShape(list.Values("VERSION"), "N.N.N.N"));
  EXPECT_EQ(list.Values("VERSION"), ProgramVersionText());
}

// Sets the pass phrase for one test and puts the installations' value back.
class PassPhrase {
 public:
  explicit PassPhrase(std::string phrase) { SetCredentialPassPhrase(std::move(phrase)); }
  ~PassPhrase() { SetCredentialPassPhrase("Qz4nWb8TrY2mKd6HvP0sLc3JfA9eGu5X"); }
};

const std::string kSaltA = "0123456789abcdef";
const std::string kSaltB(16, '\xA5');

TEST(Credentials, PairSplitsAtTheFirstColon) {
  std::string name, password;
  DecodeAuthPair(EncryptText("admin", "x:y"), name, password);
  EXPECT_EQ(name, "admin");
  EXPECT_EQ(password, "x:y");
  DecodeAuthPair(EncryptText("", ""), name, password);
  EXPECT_EQ(name + "|" + password, "|");
  DecodeAuthPair(EncryptText("Пётр", "пароль ✓"), name, password);
  EXPECT_EQ(name + "|" + password, "Пётр|пароль ✓");
}

TEST(Credentials, SaltMakesEveryValueDifferent) {
  EXPECT_NE(EncryptText("admin", "secret"), EncryptText("admin", "secret"));
}

TEST(Credentials, ForeignValuesGiveEmptyCredentials) {
  std::string stored = TEST_EncryptTextWithSalt("admin", "secret", kSaltA);
  std::string otherPhrase;
  {
    PassPhrase other("AnotherPassPhrase-0123456789abcd");
    otherPhrase = TEST_EncryptTextWithSalt("admin", "secret", kSaltA);
  }
  struct Case {
    const char* what;
    std::string value;
  } cases[] = {
      {"not base64", "not base64"},
      {"empty", ""},
      {"made under another pass phrase", otherPhrase},
      {"cut below salt and MAC", stored.substr(0, 40)},
      {"salt only", EncodeBase64(kSaltA)},
  };
  for (const Case& c : cases) {
    std::string name = "x", password = "y";
    EXPECT_EQ(DecryptText(c.value), "") << c.what;
    DecodeAuthPair(c.value, name, password);
    EXPECT_EQ(name + password, "") << c.what;
  }
}

// Fixed outputs of the reading taken (index 1 over the original Whirlpool,
// CBC with an 8-bit CFB tail, vector = E(FF..FF)); a change of any part of it
// shows up here.
TEST(Credentials, KnownAnswers) {
  PassPhrase test("TestPassPhrase-0123456789abcdef!");
  struct Case {
    const char* name;
    const char* password;
    const std::string& salt;
    const char* stored;
  } cases[] = {
      {"admin", "x:y", kSaltA, "MDEyMzQ1Njc4OWFiY2RlZiYgzevUClYoTXltWu2fkNP38BpPyodPcPk="},
      {"SYSDBA", "masterkey-Пароль-2024", kSaltB,
       "paWlpaWlpaWlpaWlpaWlpZwiIvkbYq5St/L5RLRs/t0nwqHA1fhIlFArso0Mz6KM9NBXIYhpI+c5s6bBSlOUh3WQ"},
  };
  for (const Case& c : cases) {
    std::string stored = TEST_EncryptTextWithSalt(c.name, c.password, c.salt);
    EXPECT_EQ(stored, c.stored) << c.name;
    std::string name, password;
    DecodeAuthPair(c.stored, name, password);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(password, c.password);
  }
}

}  // namespace
}  // namespace morvanta
