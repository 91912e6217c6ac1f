// A sum of money in Russian words for printed documents: whole roubles in
// words, kopecks as two digits, each followed by its currency word.
#pragma once

#include <string>

namespace morvanta {

// "Одна тысяча двести тридцать четыре рубля 56 копеек". The amount is
// rounded to whole kopecks first (halves to even). Amounts that are not
// finite, negative, or of 2^31 roubles and more raise EConvertError.
std::string MoneyToWords(double amount);

}  // namespace morvanta
