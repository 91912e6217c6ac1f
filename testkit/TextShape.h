// A light check of the shape of a text for tests that would otherwise pull
// in <regex> (slow to compile) for one line. Any thread.
#pragma once

#include <string_view>

namespace morvanta::testkit {

// True when the whole text has the shape: 'x' stands for one lower-case hex
// digit, 'N' for one or more decimal digits, any other character for itself.
bool MatchesShape(std::string_view text, std::string_view shape);

}  // namespace morvanta::testkit
