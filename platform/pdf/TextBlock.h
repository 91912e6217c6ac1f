// Line breaking of a wrapped text block: where each line of a paragraph
// starts and ends for a width, with texts measured by additive advances.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace morvanta {

struct TTextLine {
  size_t start;   // code points from the beginning of the text
  size_t length;  // at least 1
};

// Cuts text (code points) into lines no wider than maxWidth where it can:
// a line ends before the first CR (else LF); a line too wide goes back to
// the last space, CR or LF (dropped) or "-" or "," (kept at the line's end);
// a word with no such break is cut character by character, keeping at least
// one character. Leading spaces, CRs and LFs of the following line are
// skipped. advances[i] is the width of character i in font units and
// unitsToWidth (monotone) turns a sum of them into a width. Linear in the
// text's length for ordinary texts; never loops without progress.
std::vector<TTextLine> BreakTextBlock(std::u32string_view text,
                                      const std::vector<int64_t>& advances, double maxWidth,
                                      const std::function<double(int64_t)>& unitsToWidth);

}  // namespace morvanta
