// Script PDF documents and pages.
#include "platform/pdf/PdfDocument.h"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/pdf/Barcodes.h"
#include "platform/pdf/PdfHelpers.h"
#include "platform/pdf/TextBlock.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {

namespace {

// Turns script calls into drawing on writer pages. The document wraps each writer page in an
// object whose Writer() raises once NewDoc has cleared its pointer. SetFont has to run before text
// is drawn or measured: it puts the cache entry, which supplies the glyph advances, into the
// caller's state and the size on the writer page. Paragraph measuring and drawing share one layout
// helper, so they break lines alike for the same width. Saving first makes sure there is a page
// and a section.
constexpr TPaperSize kPaperSizes[] = {{0, 0},      {595, 842}, {420, 595}, {612, 792},
                                      {612, 1008}, {522, 756}, {297, 684}, {279, 540},
                                      {312, 624},  {459, 649}, {499, 709}};

// The quiet zone around a QR symbol, in modules.
constexpr int kQrQuietZone = 4;

std::string Fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

struct LaidOutBlock {
  std::u32string text;
  std::vector<int64_t> advances;
  std::vector<TTextLine> lines;
};

// The lines of a text block measured as MeasurePdfText measures them.
LaidOutBlock LayOutBlock(const TPdfWriterPage& page, const TFontCacheEntry* entry,
                         std::string_view s, double width) {
  LaidOutBlock block;
  DecodeUtf8(s, block.text);
  // Empty text returns before the font check, so an empty block needs no SetFont and has no lines.
  // DrawParagraph relies on this and reads the entry only when there is a line.
  if (block.text.empty()) return block;
  if (!entry) throw Exception("PDF font not found in cache");
  block.advances.reserve(block.text.size());
  for (char32_t cp : block.text) block.advances.push_back(entry->AdvanceUnits(cp));
  const int em = entry->UnitsPerEm();
  const double size = page.FontSize();
  block.lines = BreakTextBlock(block.text, block.advances, width, [em, size](int64_t units) {
    return PdfLayoutWidth(units, em, size);
  });
  return block;
}

}  // namespace

TPaperSize PaperSize(int64_t code) {
  if (code < 0 || code > 10)
    throw EArgumentOutOfRangeException("Paper size out of range: " + std::to_string(code));
  return kPaperSizes[code];
}

// ---- page

TPdfWriterPage& TPdfPage::Writer() const {
  if (!page_) throw EPdfError("PDF page belongs to a document that was started again");
  return *page_;
}

int64_t TPdfPage::GetPageWidth() const {
  return int64_t(Writer().Width());
}
int64_t TPdfPage::GetPageHeight() const {
  return int64_t(Writer().Height());
}

void TPdfPage::SetPageWidth(int64_t value) {
  Writer().SetSize(double(value), Writer().Height());
}

void TPdfPage::SetPageHeight(int64_t value) {
  Writer().SetSize(Writer().Width(), double(value));
}

void TPdfPage::SetFont(TPdfDrawingState& state, const std::string& name, double size,
                       int64_t style) {
  TPdfWriterPage& page = Writer();
  const bool bold = (style & 1) != 0;
  const bool italic = (style & 2) != 0;
  state.FontName = PdfFontName(name, bold, italic);
  const TFontCache& cache = PdfFontCache();
  const TFontCacheEntry* entry = cache.Find(name, bold, italic);
  if (!entry) {
    const std::string wanted = LowerAscii(state.FontName);
    for (const auto& e : cache.Entries()) {
      if (e->Bold() == bold && e->Italic() == italic &&
          LowerAscii(e->FamilyName()).find(wanted) != std::string::npos) {
        entry = e.get();
        break;
      }
    }
  }
  if (!entry) throw Exception("TTF file not found for style: " + name);
  state.FontEntry = entry;
  UsePdfFont(page, state.FontName, *entry, double(float(size)), bold, italic);
}

void TPdfPage::TextOut(double x, double y, std::string_view text) {
  Writer().TextOut(x, y, text);
}

double TPdfPage::TextWidth(const TPdfDrawingState& state, std::string_view text) const {
  return MeasurePdfText(Writer(), state.FontEntry, state.FontName, text);
}

void TPdfPage::MoveTo(TPdfDrawingState& state, double x, double y) {
  state.PenX = float(x);
  state.PenY = float(y);
}

void TPdfPage::LineTo(TPdfDrawingState& state, double x, double y) {
  // Each call strokes its own segment, and the pen then moves to its end so that the next LineTo
  // continues from there. The pen is in the caller's state, so it carries over from page to page.
  Writer().Line(state.PenX, state.PenY, x, y, state.LineWidth);
  state.PenX = float(x);
  state.PenY = float(y);
}

void TPdfPage::Rectangle(const TPdfDrawingState& state, double x1, double y1, double x2,
                         double y2) {
  Writer().FillRect({x1, y1, x2 - x1, y2 - y1}, state.LineWidth);
}

void TPdfPage::SetFillColor(int64_t color) {
  Writer().SetStrokeColor(uint32_t(color));
}
void TPdfPage::SetStrokeColor(int64_t color) {
  Writer().SetStrokeColor(uint32_t(color));
}

void TPdfPage::QRCode(const TPdfDrawingState& state, double x, double y, double width,
                      double height, std::string_view data) {
  TPdfWriterPage& page = Writer();
  const std::string bytes = "\xEF\xBB\xBF" + std::string(data);
  // The library reports the cause of a failure through errno, so an ERANGE left by an earlier call
  // would be taken for data that is too long.
  errno = 0;
  QRcode* code = QRcode_encodeData(
      int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0, QR_ECLEVEL_L);
  if (!code) {
    throw EPdfError(errno == ERANGE ? "QR code: data too long" : "QR code: cannot encode data");
  }
  const int modules = code->width;
  // The quiet zone is inside the requested width: 21 modules make a size of 29, and a width of 58
  // gives squares of 2 points.
  const int size = modules + 2 * kQrQuietZone;
  std::vector<TPdfRect> squares;
  const double m = width / size;
  for (int i = 0; i < modules; ++i) {
    for (int j = 0; j < modules; ++j) {
      // The symbol is stored row by row, and the lowest bit marks a dark module. Rows run
      // downwards while PDF y grows upwards, hence the subtraction.
      if (code->data[j * modules + i] & 1)
        squares.push_back({x + (i + kQrQuietZone) * m, y - (j + kQrQuietZone) * m, m, m});
    }
  }
  QRcode_free(code);
  page.SetStrokeColor(0);
  page.FillRects(squares.data(), squares.size(), 0);
  state.Log("Реальный размер QR кода " + Fixed(size * m, 2) + "x" + Fixed(size * m, 2) +
            " вместо " + Fixed(width, 2) + "x" + Fixed(height, 2));
}

double TPdfPage::ParagraphHeight(const TPdfDrawingState& state, std::string_view s, double fontSize,
                                 double width) const {
  const LaidOutBlock block = LayOutBlock(Writer(), state.FontEntry, s, width);
  double height = 0;
  // Lines are broken at the page's font size while fontSize sets only the step, so three lines at
  // 10 give 51. DrawParagraph uses the same 1.7 and has to change with it.
  for (size_t i = 0; i < block.lines.size(); ++i) height += fontSize * 1.7;
  return height;
}

double TPdfPage::DrawParagraph(const TPdfDrawingState& state, std::string_view s, double y,
                               double fontSize, double leftPad, double rightPad, int64_t align) {
  TPdfWriterPage& page = Writer();
  const LaidOutBlock block = LayOutBlock(page, state.FontEntry, s, rightPad - leftPad);
  const int em = block.lines.empty() ? 1 : state.FontEntry->UnitsPerEm();
  for (const TTextLine& line : block.lines) {
    int64_t units = 0;
    for (size_t i = 0; i < line.length; ++i) units += block.advances[line.start + i];
    const double w = PdfLayoutWidth(units, em, page.FontSize());
    const std::string text =
        EncodeUtf8(std::u32string_view(block.text).substr(line.start, line.length));
    double x = leftPad;
    if (align == 1) {
      x = (leftPad + rightPad - w) / 2;
      state.Log("Center L=" + Fixed(leftPad, 0) + " R=" + Fixed(rightPad, 0) + " W=" + Fixed(w, 0) +
                " " + text);
    } else if (align == 2) {
      x = rightPad - w;
    }
    // y counts from the top but the writer counts from the bottom: on a page 842 high, y 50 and
    // fontSize 12 put the baseline at 780.
    page.TextOut(x, page.Height() - y - fontSize, text);
    y += fontSize * 1.7;
  }
  return y;
}

void TPdfPage::BuildBarcodePdf(const TPdfDrawingState& state, double x, double y, double width,
                               double height, std::string_view type, std::string_view barcode,
                               std::string_view extra) {
  TPdfWriterPage& page = Writer();
  if (type != "ean13") throw Exception("Неподдерживаемый тип штрихкода: " + std::string(type));
  const size_t length = Utf8Length(barcode);
  // Twelve characters at most are accepted, which also keeps the unsigned 12 - length below from
  // wrapping. "4006381" becomes "000004006381" before the check digit is added.
  if (length >= 13) throw Exception("Длина кода EAN13 должна быть 13 символов");
  const std::string data = std::string(12 - length, '0') + std::string(barcode);
  const std::string code = data + BarcodeChecksum(data, "ean13");
  const std::string modules = Ean13Modules(code);
  // Checked here because the font size sets the bar height, and a failure at the digits would
  // leave bars already on the page.
  if (!page.HasFont()) throw Exception("Font not set before drawing");
  const double textSpace = 2 * page.FontSize();
  const double barH = height - textSpace;

  std::vector<TPdfRect> bars;
  if (height > width) {
    const double m = barH / 95;
    for (int i = 1; i <= 95; ++i)
      if (modules[size_t(i - 1)] == '1') bars.push_back({x, y + (i - 1) * m, width, m});
    page.SetStrokeColor(0);
    page.FillRects(bars.data(), bars.size(), state.LineWidth);
    return;
  }
  // Of the 102 modules 7 are the left margin and 95 the symbol, so module 1 starts at 7 * m and
  // module 95 ends at 102 * m.
  const double m = width / 102;
  const double ext = std::min(barH * 0.25, m * 18);
  for (int i = 1; i <= 95; ++i) {
    if (modules[size_t(i - 1)] != '1') continue;
    const double barLength = IsEan13GuardModule(i) ? barH : barH - ext;
    bars.push_back({x + (i + 6) * m, y + height - barH, m, barLength});
  }
  page.SetStrokeColor(0);
  page.FillRects(bars.data(), bars.size(), state.LineWidth);
  for (int k = 1; k <= 13; ++k) {
    double tx = x;
    // A digit takes 7 modules. The second one starts at 10 * m, past the margin and 3 guard
    // modules; the eighth at 57 * m, past 5 more in the centre. Both are then shifted right by
    // 0.24 * ext.
    if (k >= 2 && k <= 7) tx = x + (7 * k - 4) * m + 0.3 * 0.8 * ext;
    if (k >= 8) tx = x + (7 * k + 1) * m + 0.3 * 0.8 * ext;
    page.TextOut(tx, y, code.substr(size_t(k - 1), 1));
  }
  page.TextOut(x, y + (height - barH) / 2, extra);
}

// ---- document

TPdfDocument::TPdfDocument() {
  writer_.SetTitle("Auto-generated document");
}

// The wrappers are cut off before writer_.NewDoc() destroys the pages they point to. Paper type
// and orientation are kept, while the title has to be set again for the new document.
void TPdfDocument::NewDoc() {
  // Pages stay alive for the script that still holds them, but detached.
  for (auto& page : pages_) page->page_ = nullptr;
  detached_.insert(detached_.end(), std::make_move_iterator(pages_.begin()),
                   std::make_move_iterator(pages_.end()));
  pages_.clear();
  writer_.NewDoc();
  writer_.SetTitle("Auto-generated document");
}

TPdfPage& TPdfDocument::AddPage() {
  const TPaperSize paper = PaperSize(paperSize_);
  const double w = landscape_ ? paper.height : paper.width;
  const double h = landscape_ ? paper.width : paper.height;
  TPdfWriterPage& page = writer_.AddPage(w, h);
  pages_.push_back(std::make_unique<TPdfPage>(*this, page));
  return *pages_.back();
}

void TPdfDocument::SetDefaultPaperSize(int64_t value) {
  // Called only for its range check; a bad code raises before paperSize_ changes, so later lookups
  // cannot fail.
  PaperSize(value);
  paperSize_ = value;
}

int64_t TPdfDocument::FindFont(std::string_view name) const {
  // SetFont's search by part of the name is not tried here, so -1 does not mean that SetFont would
  // fail.
  return PdfFontCache().Find(name, false, false) ? 0 : -1;
}

void TPdfDocument::ListFonts(const TPdfJournal& journal) const {
  if (!journal) return;
  for (const auto& e : PdfFontCache().Entries()) journal("Font family: " + e->FamilyName());
}

void TPdfDocument::PrepareSave() {
  // A PDF without pages is no valid document: it gets one empty page.
  if (writer_.PageCount() == 0) AddPage();
  // This comes after the page is added so that the section includes it.
  EnsurePdfSection(writer_);
}

void TPdfDocument::SaveToStream(TStream& stream) {
  PrepareSave();
  writer_.SaveToStream(stream);
}

void TPdfDocument::SaveToFile(const std::string& fileName) {
  PrepareSave();
  writer_.SaveToFile(fileName);
}

}  // namespace morvanta
