// A thin layer over libharu: one PDF document with its pages, embedded
// TrueType fonts (UTF-8 text), JPEG images, lines, rectangles and colours.
// Coordinates are PDF points with the origin at a page's bottom-left corner.
// libharu reports errors through a C callback that only records them; every
// call is checked afterwards and a recorded error becomes an EPdfError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pdf/FontCache.h"

namespace morvanta {

class TStream;
class TPdfWriter;

struct TPdfRect {
  double x, y, width, height;
};

// A page of a TPdfWriter, owned by it. One thread, with its document.
class TPdfWriterPage {
 public:
  TPdfWriterPage(TPdfWriter& doc, void* page, double width, double height);
  TPdfWriterPage(const TPdfWriterPage&) = delete;
  TPdfWriterPage& operator=(const TPdfWriterPage&) = delete;

  TPdfWriter& Document() const { return doc_; }
  double Width() const { return width_; }
  double Height() const { return height_; }
  // The page's size in points; the media box keeps to libharu's limits
  // (3 to 14400) while Width/Height answer what was set.
  void SetSize(double width, double height);

  // Selects a document font (an index of TPdfWriter::AddFont) for later
  // text. Bold and italic are simulated when asked for and the face lacks them.
  void SetFont(int index, double size, bool simulateBold, bool simulateItalic);
  bool HasFont() const { return fontIndex_ >= 0; }
  int FontIndex() const { return fontIndex_; }
  // The current font's size; 10 when no font was set.
  double FontSize() const { return fontIndex_ >= 0 ? fontSize_ : 10.0; }
  bool FontBold() const { return simBold_; }
  bool FontItalic() const { return simItalic_; }

  // Writes a line of UTF-8 text with its baseline starting at (x, y),
  // underlined and struck out (in the text's colour) when asked. An empty
  // text writes nothing. EPdfError "Font not set before drawing" without a font.
  void TextOut(double x, double y, std::string_view utf8, bool underline = false,
               bool strikeout = false);
  // Writes a line of text turned by `degrees` counter-clockwise about its
  // baseline's start (x, y); simulated bold and italic are left out.
  void TextOutRotated(double x, double y, std::string_view utf8, double degrees);
  // A stroked straight line.
  void Line(double x1, double y1, double x2, double y2, double lineWidth);
  // Filled (not stroked) rectangles in the fill colour, one path.
  void FillRects(const TPdfRect* rects, size_t count, double lineWidth);
  void FillRect(const TPdfRect& r, double lineWidth) { FillRects(&r, 1, lineWidth); }
  // Colours as 0xRRGGBB.
  void SetStrokeColor(uint32_t rgb);
  void SetFillColor(uint32_t rgb);
  // Limits the drawing that follows to the rectangle, until EndClip. Clips
  // do not nest.
  void BeginClip(const TPdfRect& r);
  void EndClip();
  // Draws an image of TPdfWriter::AddJpegImage with its bottom-left corner at (x, y).
  void DrawImage(int index, double x, double y, double width, double height);

 private:
  void ApplyFont();
  void ApplyLineWidth(double width);

  TPdfWriter& doc_;
  void* page_;
  double width_;
  double height_;
  int fontIndex_ = -1;
  double fontSize_ = 0;
  bool simBold_ = false;
  bool simItalic_ = false;
  bool fontApplied_ = false;
  double lineWidth_ = -1;
  uint32_t strokeColor_ = 0;
  uint32_t fillColor_ = 0;
};

// One PDF document. One thread at a time; different documents may be used
// on different threads.
class TPdfWriter {
 public:
  TPdfWriter();  // EPdfError when libharu cannot start a document
  ~TPdfWriter();
  TPdfWriter(const TPdfWriter&) = delete;
  TPdfWriter& operator=(const TPdfWriter&) = delete;

  // Starts the document again: pages, fonts, images and sections are dropped
  // (references to old pages become invalid).
  void NewDoc();
  void SetTitle(const std::string& title);
  // How a viewer first shows the document: 0 pages only, 1 with outlines,
  // 2 with thumbnails, 3 full screen, 4 with optional content, 5 with the
  // attachment panel. EPdfError for other values.
  void SetPageMode(int mode);

  TPdfWriterPage& AddPage(double width, double height);
  size_t PageCount() const { return pages_.size(); }
  TPdfWriterPage& Page(size_t index) { return *pages_[index]; }

  // Document fonts, by the name they were added under.
  int FindFont(std::string_view name) const;
  // Embeds the entry's font file (once per file) under the name; returns the
  // new index. EPdfError when libharu cannot read the file.
  int AddFont(const std::string& name, const TFontCacheEntry& entry);
  const TFontCacheEntry& FontEntry(int index) const { return *fonts_[size_t(index)].entry; }
  size_t FontCount() const { return fonts_.size(); }

  // Adds a JPEG image given as its bytes, with its own pixel size; returns
  // its index. EPdfError "Invalid JPEG image data" for data that is not a JPEG
  // image libharu can embed.
  int AddJpegImage(std::string_view bytes);
  int ImageWidth(int index) const { return images_[size_t(index)].width; }
  int ImageHeight(int index) const { return images_[size_t(index)].height; }

  // Page sections: lists of pages, kept for the one-section rule before saving.
  size_t SectionCount() const { return sections_.size(); }
  void AddSection(std::vector<size_t> pages) { sections_.push_back(std::move(pages)); }
  const std::vector<size_t>& Section(size_t index) const { return sections_[index]; }

  // The whole document as PDF bytes.
  std::string SaveToString();
  void SaveToStream(TStream& stream);
  // EFCreateError when the file cannot be written.
  void SaveToFile(const std::string& fileName);

  // Raises the recorded libharu error, if any, naming the operation.
  void Check(const char* operation);
  void* Handle() const { return doc_; }
  void* FontHandle(int index) const { return fonts_[size_t(index)].font; }
  void* ImageHandle(int index) const { return images_[size_t(index)].image; }

 private:
  struct ErrorState {
    unsigned long error = 0;
    unsigned long detail = 0;
  };
  struct Font {
    std::string name;
    const TFontCacheEntry* entry;
    void* font;
  };
  struct Image {
    void* image;
    int width;
    int height;
  };
  struct LoadedFile {
    std::string file;
    int face;
    std::string haruName;
  };
  static void OnError(unsigned long error, unsigned long detail, void* user) noexcept;
  void StartDocument();

  std::unique_ptr<ErrorState> error_;
  void* doc_ = nullptr;
  std::vector<std::unique_ptr<TPdfWriterPage>> pages_;
  std::vector<Font> fonts_;
  std::vector<LoadedFile> loaded_;
  std::vector<Image> images_;
  std::vector<std::vector<size_t>> sections_;
};

}  // namespace morvanta
