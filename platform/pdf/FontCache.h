// The process-wide TrueType font cache: every TrueType face found in the
// font folders that fontconfig names, with its family and style read from
// the face itself, and the advance widths that measure text for layout.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

MORVANTA_EXCEPTION_CLASS(EPdfError, Exception);

// One face of a font file. Immutable once the cache is filled; its metrics
// are read on first use (thread-safe) and never change afterwards.
class TFontCacheEntry {
 public:
  TFontCacheEntry(std::string fileName, int faceIndex, std::string familyName,
                  std::string styleName, bool bold, bool italic, int weight, int widthClass);
  TFontCacheEntry(const TFontCacheEntry&) = delete;
  TFontCacheEntry& operator=(const TFontCacheEntry&) = delete;

  const std::string& FileName() const { return fileName_; }
  int FaceIndex() const { return faceIndex_; }
  const std::string& FamilyName() const { return familyName_; }
  const std::string& StyleName() const { return styleName_; }
  bool Bold() const { return bold_; }
  bool Italic() const { return italic_; }
  int Weight() const { return weight_; }
  int WidthClass() const { return widthClass_; }

  // The sum of the font's own advance widths (kerning off) of the code
  // points, in font units; a code point without a glyph counts as the
  // face's missing-glyph advance. EPdfError when the file cannot be read.
  int64_t AdvanceUnits(char32_t codePoint) const;
  int64_t TextUnits(std::u32string_view text) const;
  int64_t TextUnits(std::string_view utf8) const;
  // Font units per em (1000 or 2048 for most TrueType faces).
  int UnitsPerEm() const;
  // Where underline and strikeout lines lie (centre, font units above the
  // baseline) and how thick they are.
  struct TDecorationLine {
    int position;
    int thickness;
  };
  TDecorationLine Underline() const;
  TDecorationLine Strikeout() const;

  // The entry's width of a text in pixels at 96 dpi for a size in points:
  // units / em x size x 4/3.
  double TextWidth(std::string_view utf8, double size) const;

 private:
  struct Metrics {
    int unitsPerEm = 1000;
    uint16_t missingAdvance = 0;
    TDecorationLine underline{-100, 50};
    TDecorationLine strikeout{250, 50};
    std::vector<uint16_t> low;  // code points below kLowCount
    std::unordered_map<char32_t, uint16_t> high;
  };
  static constexpr char32_t kLowCount = 0x530;  // Latin, Greek and Cyrillic
  const Metrics& LoadMetrics() const;

  std::string fileName_;
  int faceIndex_;
  std::string familyName_;
  std::string styleName_;
  bool bold_;
  bool italic_;
  int weight_;
  int widthClass_;
  mutable std::once_flag metricsOnce_;
  mutable std::unique_ptr<Metrics> metrics_;
};

// Filled once (before other threads use it), then only read: any thread.
class TFontCache {
 public:
  TFontCache() = default;
  TFontCache(const TFontCache&) = delete;
  TFontCache& operator=(const TFontCache&) = delete;

  // Adds every TrueType face of the files below the folders (recursively).
  // Faces that FreeType cannot open or that have no TrueType outlines are
  // passed over. Entries stay sorted: by family, then the face closest to a
  // normal weight and width, then the file name.
  void AddFolders(const std::vector<std::string>& folders);
  // The font folders of the fontconfig configuration.
  static std::vector<std::string> FontconfigFolders();

  // The first entry of the family (exact name) with these style flags, or
  // nullptr.
  const TFontCacheEntry* Find(std::string_view family, bool bold, bool italic) const;
  const std::vector<std::unique_ptr<TFontCacheEntry>>& Entries() const { return entries_; }

 private:
  std::vector<std::unique_ptr<TFontCacheEntry>> entries_;
};

// The process's cache. InitPdfFontCache fills it from fontconfig's folders
// once, at module initialisation; later calls do nothing.
void InitPdfFontCache();
const TFontCache& PdfFontCache();

// Appends the code points of a UTF-8 text; an invalid byte becomes U+FFFD,
// so no sequence is ever split or lost track of.
void DecodeUtf8(std::string_view text, std::u32string& out);
std::u32string DecodeUtf8(std::string_view text);
std::string EncodeUtf8(std::u32string_view text);
// The text itself when it is valid UTF-8, else with invalid bytes as U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace morvanta
