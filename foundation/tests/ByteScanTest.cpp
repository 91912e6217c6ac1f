#include "foundation/ByteScan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvanta::bytescan {
namespace {

// Every length up to past the word forms, with one byte changed at every
// place: the word-at-a-time helpers against a plain loop over the bytes.
TEST(ByteScan, WordHelpersAgreeWithAByteLoop) {
  const char changes[] = {'\0', '\x1F', '"', '\\', '\x80', 'y', ' '};
  for (size_t size = 0; size <= 40; ++size) {
    std::string base;
    for (size_t i = 0; i < size; ++i) base += char('a' + i % 26);
    const TShortText key(base);
    for (size_t at = 0; at <= size; ++at) {
      for (char change : changes) {
        std::string text = base;
        if (at < size) text[at] = change;
        // Padded on both sides, so that a read or write past the text shows.
        const std::string padded = "##" + text + "##";
        const std::string_view view(padded.data() + 2, size);

        EXPECT_EQ(key.Same(view, base), view == base) << size << " " << at;
        const std::string_view shifted(padded.data() + 1, size);
        EXPECT_EQ(key.Same(shifted, base), shifted == base) << size << " " << at;

        if (size <= 16) {
          bool plain = true;
          for (unsigned char c : text) plain = plain && c >= 0x20 && c != '"' && c != '\\';
          EXPECT_EQ(ShortJsonPlain(view.data(), size), plain) << size << " " << at;

          std::string out(size + 4, '=');
          CopyShort(out.data() + 2, view.data(), size);
          EXPECT_EQ(out, "==" + text + "==") << size << " " << at;
        }
        if (size >= 1 && size <= 8) {
          uint64_t expected = 0;
          for (size_t i = 0; i < size; ++i) {
            expected |= uint64_t(static_cast<unsigned char>(text[i])) << (8 * i);
          }
          EXPECT_EQ(LoadUpTo8(view.data(), size), expected) << size << " " << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvanta::bytescan
