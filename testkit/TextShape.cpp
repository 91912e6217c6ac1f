#include "testkit/TextShape.h"

namespace morvanta::testkit {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool MatchesShape(std::string_view text, std::string_view shape) {
  size_t at = 0;
  for (char s : shape) {
    if (s == 'N') {
      if (at == text.size() || !IsDigit(text[at])) return false;
      while (at < text.size() && IsDigit(text[at])) ++at;
      continue;
    }
    if (at == text.size()) return false;
    char c = text[at++];
    if (s == 'x' ? !(IsDigit(c) || (c >= 'a' && c <= 'f')) : c != s) return false;
  }
  return at == text.size();
}

std::string SqueezeBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool blank = c == ' ' || c == '\t';
    if (!blank) {
      out += c;
    } else if (out.empty() || out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

}  // namespace morvanta::testkit
