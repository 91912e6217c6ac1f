// Light checks of the shape of a text, for tests that would otherwise pull
// in <regex> (slow to compile) for a line or two. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace morvanta::testkit {

// True when the whole text has the shape: 'x' stands for one lower-case hex
// digit, 'N' for one or more decimal digits, any other character for itself.
bool MatchesShape(std::string_view text, std::string_view shape);

// The text with every run of spaces and tabs cut to one space, so that
// columns a tool lays out read as "a b c" whatever their widths.
std::string SqueezeBlanks(std::string_view text);

}  // namespace morvanta::testkit
