// Line breaking of text blocks.
//
// The rule, in the 1-based positions of the remaining text S: start with n at
// the line's natural end; while the first n characters are too wide, step n
// back: skip a break character at n, scan back to the previous break b and
// take n := b for "-" and ",", else b - 1; no break left means a cut
// character by character. Each step lands on r(b), b being the last break
// before n, so the walk is fixed by the text alone. The code below takes the
// same walk in constant time per step (prefix sums, previous-break table)
// and starts it just above the widest fitting prefix, at a break every walk
// must pass, so that long paragraphs stay linear.
#include "platform/pdf/TextBlock.h"

namespace morvanta {

namespace {

bool IsBreak(char32_t c) {
  return c == ' ' || c == '-' || c == ',' || c == '\r' || c == '\n';
}
bool IsKeptBreak(char32_t c) {
  return c == '-' || c == ',';
}

}  // namespace

std::vector<TTextLine> BreakTextBlock(std::u32string_view text,
                                      const std::vector<int64_t>& advances, double maxWidth,
                                      const std::function<double(int64_t)>& unitsToWidth) {
  const size_t total = text.size();
  std::vector<int64_t> prefix(total + 1, 0);
  for (size_t i = 0; i < total; ++i) prefix[i + 1] = prefix[i] + advances[i];
  // lastBreak[i]: 1 + the index of the last break character at or before i - 1, 0 when none.
  std::vector<size_t> lastBreak(total + 1, 0);
  for (size_t i = 0; i < total; ++i) lastBreak[i + 1] = IsBreak(text[i]) ? i + 1 : lastBreak[i];
  // The next CR, LF and break character at or after each index, found once.
  std::vector<size_t> nextCr(total + 1, total), nextLf(total + 1, total),
      nextBreak(total + 1, total);
  for (size_t i = total; i-- > 0;) {
    nextCr[i] = text[i] == '\r' ? i : nextCr[i + 1];
    nextLf[i] = text[i] == '\n' ? i : nextLf[i + 1];
    nextBreak[i] = IsBreak(text[i]) ? i : nextBreak[i + 1];
  }

  std::vector<TTextLine> lines;
  size_t s = 0;
  while (s < total) {
    const size_t len = total - s;
    // 1-based character k of the remaining text is text[s + k - 1].
    auto at = [&](size_t k) { return text[s + k - 1]; };
    auto fits = [&](size_t k) { return unitsToWidth(prefix[s + k] - prefix[s]) <= maxWidth; };
    size_t n = len;
    const size_t cr = nextCr[s] < total ? nextCr[s] : nextLf[s];
    if (cr < total && cr - s + 1 > 1) n = cr - s;

    if (!fits(n)) {
      // e: the longest prefix within n that fits (widths grow with length);
      // 0 also when nothing fits.
      size_t lo = 0, hi = n - 1;
      if (!fits(0)) {
        hi = 0;
      } else {
        while (lo < hi) {
          const size_t mid = lo + (hi - lo + 1) / 2;
          if (fits(mid))
            lo = mid;
          else
            hi = mid - 1;
        }
      }
      const size_t e = fits(0) ? lo : 0;
      // The first break q >= e + 2 that no walk can step over.
      size_t x = n;
      for (size_t q = nextBreak[s + e + 1] - s + 1; q < n; q = nextBreak[s + q] - s + 1) {
        if (q == 1 || !IsBreak(at(q - 1)) || IsKeptBreak(at(q))) {
          x = q;
          break;
        }
      }
      const size_t charCut = e >= 1 ? e : 1;
      for (;;) {
        // The last break strictly before position x.
        const size_t abs = lastBreak[s + x - 1];
        const size_t b = abs > s ? abs - s : 0;
        if (b == 0) {
          n = charCut;
          break;
        }
        const size_t r = IsKeptBreak(at(b)) ? b : b - 1;
        if (r == 0) {
          n = charCut;
          break;
        }
        x = r;
        if (x <= e && fits(x)) {
          n = x;
          break;
        }
      }
    }
    lines.push_back({s, n});
    s += n;
    while (s < total && (text[s] == ' ' || text[s] == '\r' || text[s] == '\n')) ++s;
  }
  return lines;
}

}  // namespace morvanta
