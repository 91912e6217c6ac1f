// The ASCII helpers must leave every other byte alone, so that UTF-8 text
// (Cyrillic names, headers with raw bytes) passes through unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/rtl/CodePages.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

TEST(TextUtils, CaseFoldingTouchesOnlyAsciiLetters) {
  const std::string mixed = "Content-Type: Имя \xC0\xFF@[`{";
  EXPECT_EQ(LowerAscii(mixed), "content-type: Имя \xC0\xFF@[`{");
  EXPECT_EQ(UpperAscii(mixed), "CONTENT-TYPE: Имя \xC0\xFF@[`{");
  EXPECT_TRUE(SameTextAscii("Keep-Alive", "kEEP-aLIVE"));
  EXPECT_FALSE(SameTextAscii("Имя", "ИМЯ"));
  EXPECT_FALSE(SameTextAscii("@", "`"));  // 0x40 and 0x60 differ by the case bit only
  EXPECT_TRUE(StartsWithTextAscii("POSTGRESQL-15", "postgres"));
  EXPECT_FALSE(StartsWithTextAscii("post", "postgres"));
  EXPECT_EQ(FindTextAscii("gzip, Chunked", "chunked"), 6u);
  EXPECT_EQ(FindTextAscii("close", "keep-alive"), std::string_view::npos);
}

TEST(TextUtils, HexGivesTwoDigitsPerByte) {
  const std::string bytes("\x00\x0F\xA5\xFF", 4);
  EXPECT_EQ(HexOf(bytes), "000fa5ff");
  EXPECT_EQ(HexOf(bytes, true), "000FA5FF");
  EXPECT_EQ(HexOf(""), "");
}

TEST(TextUtils, Utf8LeftCountsCharactersAndNeverSplitsOne) {
  EXPECT_EQ(Utf8Left("Жёлудь", 3), "Жёл");
  EXPECT_EQ(Utf8Left("ab", 5), "ab");
  EXPECT_EQ(Utf8Left("a€b", 2), "a€");
  EXPECT_EQ(Utf8Left("€", 0), "");
  bool cut = false;
  EXPECT_EQ(FirstCharacters("Жёлудь", 3, cut), "Жёл");
  EXPECT_TRUE(cut);
  EXPECT_EQ(FirstCharacters("Жё", 3, cut), "Жё");
  EXPECT_FALSE(cut);
}

// Runs of ASCII are copied whole when text is encoded: the result must be
// what encoding one character at a time gives, in every kind of page, and
// for UTF-8 what decoding and encoding each character again gives.
TEST(CodePages, EncodingMatchesCharacterByCharacterOnRandomTexts) {
  const std::string pieces[] = {"a",
                                "Z",
                                " ",
                                "\x7F",
                                "\xC3\xA9",
                                "\xD0\x96",
                                "\xE2\x82\xAC",
                                "\xEF\xBF\xBD",
                                "\xF0\x9F\x98\x80",
                                "\xC0\xAF",
                                "\xED\xA0\x80",
                                "\xE2\x82",
                                "\xFF",
                                "\x80"};
  std::mt19937 rng(7802);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (size_t i = rng() % 16; i > 0; --i) text += static_cast<char>('a' + rng() % 26);
    for (size_t i = rng() % 10; i > 0; --i) text += pieces[rng() % std::size(pieces)];
    for (size_t i = rng() % 8; i > 0; --i) text += static_cast<char>('0' + rng() % 10);

    std::string expected;
    for (size_t at = 0; at < text.size();) {
      uint32_t ch = 0;
      at += Utf8Decode(text, at, ch);
      AppendUtf8(expected, ch);
    }
    ASSERT_EQ(EncodeCodePage("utf-8", text), expected) << "round " << round;

    for (const char* page : {"windows-1251", "iso-8859-1", "us-ascii", "utf-16", "utf-16BE"}) {
      std::string oneByOne;
      for (size_t at = 0; at < text.size();) {
        uint32_t ch = 0;
        const size_t n = Utf8Decode(text, at, ch);
        oneByOne += EncodeCodePage(page, std::string_view(text).substr(at, n));
        at += n;
      }
      ASSERT_EQ(EncodeCodePage(page, text), oneByOne) << page << " round " << round;
    }
  }
}

}  // namespace
}  // namespace morvanta
