// The ASCII helpers must leave every other byte alone, so that UTF-8 text
// (Cyrillic names, headers with raw bytes) passes through unchanged.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvanta
