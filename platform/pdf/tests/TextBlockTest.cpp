// Line breaking of text blocks: tables of cases, and the fast walk against a
// plain reading of the rule on random texts.
#include "platform/pdf/TextBlock.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/pdf/FontCache.h"

namespace morvanta {
namespace {

// A line may end at any of these. Hyphen and comma stay at the end of their line, while a blank or
// line break at the cut is dropped.
bool IsBreak(char32_t c) {
  return c == ' ' || c == '-' || c == ',' || c == '\r' || c == '\n';
}

// Units are passed through unchanged as widths, so the tests can state widths directly in the
// units of their advances.
std::vector<std::string> Lines(const std::u32string& text, const std::vector<int64_t>& advances,
                               double width) {
  std::vector<std::string> out;
  for (const TTextLine& line :
       BreakTextBlock(text, advances, width, [](int64_t u) { return double(u); }))
    out.push_back(EncodeUtf8(text.substr(line.start, line.length)));
  return out;
}

// The rule as written, one measurement per candidate, 1-based positions.
std::vector<std::string> Reference(std::u32string s, const std::vector<int64_t>& advancesIn,
                                   double w) {
  // The copy is shortened together with the text, so that adv[i] stays the advance of s[i] for the
  // line being built.
  std::vector<int64_t> adv = advancesIn;
  std::vector<std::string> out;
  auto width = [&](size_t n) {
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += adv[i];
    return double(sum);
  };
  while (!s.empty()) {
    size_t n = s.size();
    // A CR anywhere is preferred to an LF, even to an earlier one. A break in the very first
    // position does not end the line, as that would give an empty one.
    size_t p = s.find(U'\r');
    if (p == std::u32string::npos) p = s.find(U'\n');
    if (p != std::u32string::npos && p + 1 > 1) n = p;
    auto ch = [&](size_t k) { return s[k - 1]; };
    while (n > 0) {
      if (width(n) <= w) break;
      const size_t lineLength = n;
      // Steps off a break at the end, goes back to the previous one and drops it unless it is a
      // hyphen or comma. For "abc def" at width 5, n goes 7, 4, 3 and the line is "abc"; for
      // "abc-def" it stops at 4 with "abc-".
      if (IsBreak(ch(n))) --n;
      while (n > 0 && !IsBreak(ch(n))) --n;
      if (n > 0 && ch(n) != U'-' && ch(n) != U',') --n;
      if (n == 0) {
        // With no break left to go back to, the word itself is cut, starting from the last
        // candidate that was too wide. At least one character is kept, or the outer loop would not
        // end.
        size_t k = lineLength;
        while (k > 1 && width(k) > w) --k;
        n = k;
        break;
      }
    }
    out.push_back(EncodeUtf8(s.substr(0, n)));
    s.erase(0, n);
    adv.erase(adv.begin(), adv.begin() + long(n));
    // Blanks and line breaks are removed before the next line, so "a\n\nb" gives no empty line
    // between the two.
    while (!s.empty() && (s[0] == U' ' || s[0] == U'\r' || s[0] == U'\n')) {
      s.erase(0, 1);
      adv.erase(adv.begin());
    }
  }
  return out;
}

TEST(TextBlock, BreaksFromTable) {
  struct Case {
    const char* text;
    double width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"abc def", 5, {"abc", "def"}},
      {"abc def", 7, {"abc def"}},
      {"abc-def", 5, {"abc-", "def"}},
      {"abc,def", 5, {"abc,", "def"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"a\r\nb", 10, {"a", "b"}},
      {"a\nb\n\nc", 10, {"a", "b", "c"}},
      {"", 10, {}},
      {"abc", 0, {"a", "b", "c"}},
      {"abc", -5, {"a", "b", "c"}},
      {"abc  def", 5, {"abc ", "def"}},
      {" abcdef", 3, {" ab", "cde", "f"}},
      {"ab cd ef gh", 5, {"ab cd", "ef gh"}},
      {"ab - cd", 4, {"ab -", "cd"}},
      {"x", 0, {"x"}},
      {"Привет мир", 6, {"Привет", "мир"}},
  };
  for (const Case& c : cases) {
    const std::u32string text = DecodeUtf8(c.text);
    // Each character counts 1, so a case's width is a number of characters. The text is decoded
    // first: "Привет" is 6 characters but 12 bytes.
    const std::vector<int64_t> advances(text.size(), 1);
    EXPECT_EQ(Lines(text, advances, c.width), c.lines)
        << "text \"" << c.text << "\" width " << c.width;
  }
}

TEST(TextBlock, WideCharactersAndZeroWidths) {
  // "W" is 3 units, "i" 1, space 1: the cut keeps what fits, at least one character.
  const std::u32string text = U"WWW ii";
  const std::vector<int64_t> advances = {3, 3, 3, 1, 1, 1};
  EXPECT_EQ(Lines(text, advances, 2), (std::vector<std::string>{"W", "W", "W", "ii"}));
  // Characters of no width never stop a line from fitting.
  EXPECT_EQ(Lines(U"abc", {0, 0, 0}, 0), (std::vector<std::string>{"abc"}));
}

TEST(TextBlock, SameLinesAsTheRuleOnRandomTexts) {
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 rng(20261217);
  const std::u32string alphabet = U"abcd  -,\r\nЖ";
  for (int round = 0; round < 3000; ++round) {
    const size_t length = rng() % 40;
    std::u32string text;
    std::vector<int64_t> advances;
    for (size_t i = 0; i < length; ++i) {
      text.push_back(alphabet[rng() % alphabet.size()]);
      advances.push_back(int64_t(rng() % 4));
    }
    // Widths run from -2 to 11, covering negative and zero ones. The cast to int comes before the
    // subtraction, which would otherwise wrap around as unsigned.
    const double width = double(int(rng() % 14) - 2);
    ASSERT_EQ(Lines(text, advances, width), Reference(text, advances, width))
        << "round " << round << " text \"" << EncodeUtf8(text) << "\" width " << width;
  }
}

TEST(TextBlock, HugeParagraphsEndInLinearTime) {
  // One word of a million characters and a million characters of words:
  // the plain rule would measure each candidate anew (quadratic).
  std::u32string word(1'000'000, U'x');
  std::vector<int64_t> ones(word.size(), 1);
  auto lines = BreakTextBlock(word, ones, 100, [](int64_t u) { return double(u); });
  // A word without breaks is cut into full lines: 1,000,000 characters at 100 per line give
  // 10,000, and the last one must end exactly at the end of the text.
  ASSERT_EQ(lines.size(), 10'000u);
  EXPECT_EQ(lines.back().start + lines.back().length, word.size());

  std::u32string words;
  while (words.size() < 1'000'000) words += U"lorem ipsum, dolor-sit ";
  ones.assign(words.size(), 1);
  lines = BreakTextBlock(words, ones, 60, [](int64_t u) { return double(u); });
  for (const TTextLine& line : lines) ASSERT_LE(line.length, 60u);
  EXPECT_GT(lines.size(), words.size() / 60);
}

}  // namespace
}  // namespace morvanta
