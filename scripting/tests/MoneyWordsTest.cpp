// Amounts in words across groups, genders and forms.
#include "scripting/MoneyWords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/rtl/Exceptions.h"

namespace morvanta {
namespace {

// Thousands are feminine (одна, две) and roubles masculine (один, два). The last two digits choose
// the noun form before the last one does: 111 takes рублей but 121 рубль, and 0.11 takes копеек
// but 0.21 копейка. Kopecks stay as two digits.
TEST(MoneyWords, SpellsAmountsAcrossGroupsAndForms) {
  struct Case {
    // The amount is rounded to whole kopecks before it is split: 0.999 is 99.9 kopecks, rounds to
    // 100 and carries into one rouble. The exact tie 0.125, or 12.5 kopecks, goes to 12.
    double amount;
    const char* words;
  } cases[] = {
      {1234.56, "Одна тысяча двести тридцать четыре рубля 56 копеек"},
      {21.05, "Двадцать один рубль 05 копеек"},
      {0, "Ноль рублей 00 копеек"},
      {12, "Двенадцать рублей 00 копеек"},
      {2000000, "Два миллиона рублей 00 копеек"},
      {10, "Десять рублей 00 копеек"},
      {110, "Сто десять рублей 00 копеек"},
      {10010, "Десять тысяч десять рублей 00 копеек"},
      {11000, "Одиннадцать тысяч рублей 00 копеек"},
      {15000000, "Пятнадцать миллионов рублей 00 копеек"},
      {1001, "Одна тысяча один рубль 00 копеек"},
      {2002, "Две тысячи два рубля 00 копеек"},
      {5000, "Пять тысяч рублей 00 копеек"},
      {111, "Сто одиннадцать рублей 00 копеек"},
      {121, "Сто двадцать один рубль 00 копеек"},
      {1000000001, "Один миллиард один рубль 00 копеек"},
      {2147483647.99,
       "Два миллиарда сто сорок семь миллионов четыреста восемьдесят три тысячи шестьсот сорок "
       "семь рублей 99 копеек"},
      // Whole kopecks in double precision: no digits lost to a narrower type.
      {12345678.9,
       "Двенадцать миллионов триста сорок пять тысяч шестьсот семьдесят восемь рублей 90 копеек"},
      {0.999, "Один рубль 00 копеек"},
      {0.125, "Ноль рублей 12 копеек"},
      {0.01, "Ноль рублей 01 копейка"},
      {0.02, "Ноль рублей 02 копейки"},
      {0.11, "Ноль рублей 11 копеек"},
      {0.21, "Ноль рублей 21 копейка"},
      {900.5, "Девятьсот рублей 50 копеек"},
  };
  for (const Case& c : cases) EXPECT_EQ(MoneyToWords(c.amount), c.words) << c.amount;
}

TEST(MoneyWords, RefusesAmountsItCannotSpell) {
  // 2147483648 is the first whole amount above the range, while 2147483647.99 is still spelled.
  // NaN needs its own attention because it compares false with every bound.
  for (double amount :
       {-1.0, -0.5, 2147483648.0, 1e300, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(MoneyToWords(amount), EConvertError) << amount;
  }
}

}  // namespace
}  // namespace morvanta
