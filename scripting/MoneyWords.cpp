// The number speller behind MoneyToWords.
#include "scripting/MoneyWords.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"

namespace morvanta {

namespace {

// Indexed by the hundreds digit. Entry 0 is empty and is not read, because AppendGroup skips a
// zero digit.
constexpr std::string_view kHundreds[] = {"",          "сто",      "двести",   "триста",
                                          "четыреста", "пятьсот",  "шестьсот", "семьсот",
                                          "восемьсот", "девятьсот"};
constexpr std::string_view kTens[] = {
    "",          "десять",     "двадцать",  "тридцать",    "сорок",
    "пятьдесят", "шестьдесят", "семьдесят", "восемьдесят", "девяносто"};
// Indexed by the units digit of 11..19, so 14 is entry 4. Ten has no entry here: it comes from
// kTens[1].
constexpr std::string_view kTeens[] = {
    "",           "одиннадцать", "двенадцать", "тринадцать",   "четырнадцать",
    "пятнадцать", "шестнадцать", "семнадцать", "восемнадцать", "девятнадцать"};
constexpr std::string_view kUnitsMale[] = {"",     "один",  "два",  "три",    "четыре",
                                           "пять", "шесть", "семь", "восемь", "девять"};
// Differs from the male row only at 1 and 2, the two digits whose word changes with gender.
constexpr std::string_view kUnitsFemale[] = {"",     "одна",  "две",  "три",    "четыре",
                                             "пять", "шесть", "семь", "восемь", "девять"};

// A word in its three forms: plural, singular, paucal.
struct TWordForms {
  std::string_view plural, singular, paucal;
};
constexpr TWordForms kMilliards{"миллиардов", "миллиард", "миллиарда"};
constexpr TWordForms kMillions{"миллионов", "миллион", "миллиона"};
constexpr TWordForms kThousands{"тысяч", "тысяча", "тысячи"};
constexpr TWordForms kRoubles{"рублей", "рубль", "рубля"};
constexpr TWordForms kKopecks{"копеек", "копейка", "копейки"};

// Picks the form by the last two digits first, then by the last one: 21 gives the singular and 22
// the paucal, but 11 and 12 give the plural, as does 0.
std::string_view FormOf(const TWordForms& word, int64_t n) {
  const int64_t tail = n % 100;
  if (tail >= 11 && tail <= 19) return word.plural;
  switch (n % 10) {
    case 1:
      return word.singular;
    case 2:
    case 3:
    case 4:
      return word.paucal;
    default:
      return word.plural;
  }
}

// Words of a group 1..999, each followed by a space.
void AppendGroup(std::string& out, int group, bool feminine) {
  const int h = group / 100, t = (group / 10) % 10, u = group % 10;
  auto put = [&out](std::string_view word) {
    out += word;
    out += ' ';
  };
  if (h > 0) put(kHundreds[h]);
  // 10..19 is one word that uses up both digits, hence the return before the units: 215 gives
  // "двести пятнадцать".
  if (t == 1) {
    put(u == 0 ? kTens[1] : kTeens[u]);
    return;
  }
  if (t > 0) put(kTens[t]);
  if (u > 0) put(feminine ? kUnitsFemale[u] : kUnitsMale[u]);
}

// The text starts with a small Cyrillic letter (а..я, two bytes D0 B0..D1 8F).
void CapitaliseFirst(std::string& text) {
  if (text.size() < 2) return;
  auto b0 = static_cast<unsigned char>(text[0]), b1 = static_cast<unsigned char>(text[1]);
  uint32_t cp = ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
  if ((b0 & 0xE0u) != 0xC0u || cp < 0x430 || cp > 0x44F) return;
  // Capitals lie 0x20 below the small letters, which can change the lead byte too, so both bytes
  // are written anew: "т" D1 82 (0x442) becomes "Т" D0 A2 (0x422).
  cp -= 0x20;
  text[0] = static_cast<char>(0xC0 | (cp >> 6));
  text[1] = static_cast<char>(0x80 | (cp & 0x3F));
}

}  // namespace

std::string MoneyToWords(double amount) {
  // Whole kopecks in double precision, so that 12345678.9 keeps its digits.
  const double cents = std::nearbyint(amount * 100.0);
  // The test runs on the rounded sum: 2147483647.999 rounds up to 2^31 roubles and is refused. It
  // must come before the cast, since converting NaN or a huge double to int64_t is undefined.
  if (!std::isfinite(cents) || cents < 0 || cents >= 2147483648.0 * 100.0) {
    throw EConvertError("Сумма " + FloatToStr(amount) + " не может быть записана прописью");
  }
  const auto all = static_cast<int64_t>(cents);
  const int64_t roubles = all / 100;
  const int kopecks = static_cast<int>(all % 100);

  std::string out;
  if (roubles == 0) {
    out = "ноль ";
  } else {
    struct TGroup {
      int64_t divisor;
      const TWordForms* word;
    };
    // Highest group first, the order of speech. The units group has no word of its own.
    constexpr TGroup kGroups[] = {
        {1000000000, &kMilliards}, {1000000, &kMillions}, {1000, &kThousands}, {1, nullptr}};
    for (const TGroup& g : kGroups) {
      const int value = static_cast<int>((roubles / g.divisor) % 1000);
      // An empty group loses its word as well: 1000005 gives "один миллион пять" with no
      // thousands.
      if (value == 0) continue;
      AppendGroup(out, value, g.word == &kThousands);
      if (g.word) {
        out += FormOf(*g.word, value);
        out += ' ';
      }
    }
  }
  // The currency word stands outside the loop because it is needed even when the units group is
  // empty: 1000 gives "одна тысяча рублей".
  out += FormOf(kRoubles, roubles % 100);
  out += ' ';
  // Keeps kopecks at two digits: 5 is written "05", while the word form still follows the number
  // 5.
  if (kopecks < 10) out += '0';
  out += std::to_string(kopecks);
  out += ' ';
  out += FormOf(kKopecks, kopecks);
  CapitaliseFirst(out);
  return out;
}

}  // namespace morvanta
