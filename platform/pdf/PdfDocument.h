// The PDF document and page objects that scripts draw with: document
// defaults and paper sizes, fonts chosen from the process font cache with
// a fallback, text, wrapped text blocks, lines, rectangles, QR codes and
// EAN-13 symbols. The drawing state (line width, font, pen) belongs to the
// caller - one per script run - and is shared by all its pages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pdf/FontCache.h"
#include "platform/pdf/PdfWriter.h"

namespace morvanta {

class TStream;

// Receives the journal lines the drawing methods write; may be empty.
using TPdfJournal = std::function<void(const std::string&)>;

// One script run's drawing state. One thread.
struct TPdfDrawingState {
  float LineWidth = 1.0f;
  std::string FontName;
  const TFontCacheEntry* FontEntry = nullptr;  // nullptr until the first SetFont
  float PenX = 0;
  float PenY = 0;
  TPdfJournal Journal;

  void Log(const std::string& line) const {
    if (Journal) Journal(line);
  }
};

// Paper types with their size in points (portrait): 0 custom (0 x 0), 1 A4,
// 2 A5, 3 Letter, 4 Legal, 5 Executive, 6 Comm10, 7 Monarch, 8 DL, 9 C5, 10 B5.
struct TPaperSize {
  int width;
  int height;
};
// EArgumentOutOfRangeException for a code outside 0 to 10.
TPaperSize PaperSize(int64_t code);

class TPdfDocument;

// A page of a TPdfDocument, owned by it. After the document's NewDoc the
// page belongs to no document and every drawing call raises EPdfError.
class TPdfPage {
 public:
  TPdfPage(TPdfDocument& document, TPdfWriterPage& page) : document_(document), page_(&page) {}
  TPdfPage(const TPdfPage&) = delete;
  TPdfPage& operator=(const TPdfPage&) = delete;
  const char* ClassName() const { return "TPdfPage"; }

  TPdfDocument& Document() const { return document_; }
  TPdfWriterPage& Writer() const;

  int64_t GetPageWidth() const;
  void SetPageWidth(int64_t value);
  int64_t GetPageHeight() const;
  void SetPageHeight(int64_t value);

  // Chooses the family's face for style bits 1 (bold) and 2 (italic), else
  // the first cache entry whose family contains the name (letter case
  // ignored) with that style. Exception "TTF file not found for style: " +
  // name when there is none.
  void SetFont(TPdfDrawingState& state, const std::string& name, double size, int64_t style);
  void BeginText() {}
  void EndText() {}
  void TextOut(double x, double y, std::string_view text);
  // Exception "PDF font not found in cache" before any SetFont.
  double TextWidth(const TPdfDrawingState& state, std::string_view text) const;

  void SetLineWidth(TPdfDrawingState& state, double value) { state.LineWidth = float(value); }
  void MoveTo(TPdfDrawingState& state, double x, double y);
  void LineTo(TPdfDrawingState& state, double x, double y);
  // Filled with the fill colour, not stroked.
  void Rectangle(const TPdfDrawingState& state, double x1, double y1, double x2, double y2);
  // Every drawing call ends its own path, so these have no path to paint;
  // they write nothing rather than a lone painting operator.
  void Fill() {}
  void Stroke() {}
  void FillAndStroke() {}
  // Both set the stroking colour (0xRRGGBB); the fill colour stays black.
  void SetFillColor(int64_t color);
  void SetStrokeColor(int64_t color);

  // Draws the QR symbol of data (UTF-8 with a byte-order mark) with its top
  // left at (x, y) and the width given; height is not used. EPdfError when
  // the data is too long for any QR version.
  void QRCode(const TPdfDrawingState& state, double x, double y, double width, double height,
              std::string_view data);

  // The height of the text block at fontSize's line advance for a width.
  double ParagraphHeight(const TPdfDrawingState& state, std::string_view s, double fontSize,
                         double width) const;
  // Draws the text block from y (measured down from the page's top) between
  // the pads, aligned left (0 and others), centred (1) or right (2); returns
  // the y below it.
  double DrawParagraph(const TPdfDrawingState& state, std::string_view s, double y, double fontSize,
                       double leftPad, double rightPad, int64_t align = 0);

  // An EAN-13 symbol of the data digits (zeros in front to 12, then the
  // check digit) with its readable digits and extra text.
  void BuildBarcodePdf(const TPdfDrawingState& state, double x, double y, double width,
                       double height, std::string_view type, std::string_view barcode,
                       std::string_view extra);

 private:
  friend class TPdfDocument;
  TPdfDocument& document_;
  TPdfWriterPage* page_;  // nullptr once the document started again
};

// A PDF document as scripts make it. One thread.
class TPdfDocument {
 public:
  // Titled "Auto-generated document", fonts under /usr/share/fonts/truetype,
  // in points, started.
  TPdfDocument();
  TPdfDocument(const TPdfDocument&) = delete;
  TPdfDocument& operator=(const TPdfDocument&) = delete;
  const char* ClassName() const { return "TPdfDocument"; }

  void NewDoc();
  // A page of the default paper type and orientation.
  TPdfPage& AddPage();
  size_t PageCount() const { return pages_.size(); }
  TPdfPage& Page(size_t index) { return *pages_[index]; }

  // The default paper type's size, whatever the orientation; writing does nothing.
  int64_t GetDefaultPageWidth() const { return PaperSize(paperSize_).width; }
  void SetDefaultPageWidth(int64_t) {}
  int64_t GetDefaultPageHeight() const { return PaperSize(paperSize_).height; }
  void SetDefaultPageHeight(int64_t) {}
  int64_t GetDefaultPaperSize() const { return paperSize_; }
  void SetDefaultPaperSize(int64_t value);
  bool GetDefaultPageLandscape() const { return landscape_; }
  void SetDefaultPageLandscape(bool value) { landscape_ = value; }
  const std::string& FontFolder() const { return fontFolder_; }

  // 0 when the font cache has a regular face of the family, else -1.
  int64_t FindFont(std::string_view name) const;
  // Journals "Font family: " + family for every cache entry, in cache order.
  void ListFonts(const TPdfJournal& journal) const;

  // A document without pages is saved with one empty page of the default
  // paper.
  void SaveToStream(TStream& stream);
  void SaveToFile(const std::string& fileName);

  TPdfWriter& Writer() { return writer_; }

 private:
  void PrepareSave();
  TPdfWriter writer_;
  std::string fontFolder_ = "/usr/share/fonts/truetype";
  int64_t paperSize_ = 1;
  bool landscape_ = false;
  std::vector<std::unique_ptr<TPdfPage>> pages_;
  std::vector<std::unique_ptr<TPdfPage>> detached_;  // pages from before NewDoc
};

}  // namespace morvanta
