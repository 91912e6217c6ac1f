// Sheet printing: page setup read from the sheet part, the used range cut
// into pages, each page drawn in three passes (fills, texts, borders) with
// the PDF layer's fonts.
#include "platform/sheet/SheetPdf.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "platform/pdf/FontCache.h"
#include "platform/pdf/PdfHelpers.h"
#include "platform/pdf/PdfWriter.h"
#include "platform/pdf/TextBlock.h"
#include "platform/rtl/TextUtils.h"
#include "platform/sheet/CellRef.h"
#include "platform/sheet/SheetXml.h"
#include "platform/sheet/Workbook.h"

namespace morvanta {

namespace {

// Prints the active sheet of a workbook as PDF pages. ExportSheetToPdf prepares the fonts and the
// writer; SheetPrinter then reads paper and margins, measures columns and rows in points, scales
// them, cuts both axes into spans and prints a page for each pair of spans. PrintPage must set the
// page's layout first, since the box and drawing methods read the spans and offsets kept in
// members. Rows are measured downwards from the top margin and turned into PDF's upward y axis
// when drawn.
constexpr double kInch = 72, kMm = 72 / 25.4;
constexpr size_t kMaxPages = 10000;  // a used range that big is no report

struct Paper {
  const char* name;
  double width, height;  // points; 0 for codes without a size
};

// Each macro expands to two initialisers, width and height, in points: IN(8.5, 11) gives 612 and
// 792.
#define IN(w, h) (w) * kInch, (h)*kInch
#define MM(w, h) (w) * kMm, (h)*kMm
// The position in this table is the paper code, so entries must keep their order, and the blank
// ones hold the places of codes without a size. A4, for example, stands at index 9.
const Paper kPapers[] = {
    {"Undefined", 0, 0},
    {"Letter", IN(8.5, 11)},
    {"Lettersmall", IN(8.5, 11)},
    {"Tabloid", IN(11, 17)},
    {"Ledger", IN(17, 11)},
    {"Legal", IN(8.5, 14)},
    {"Statement", IN(5.5, 8.5)},
    {"Executive", IN(7.25, 10.5)},
    {"A3", MM(297, 420)},
    {"A4", MM(210, 297)},
    {"A4small", MM(210, 297)},
    {"A5", MM(148, 210)},
    {"B4_JIS", MM(257, 364)},
    {"B5_JIS", MM(182, 257)},
    {"Folio", IN(8.5, 13)},
    {"Quarto", MM(215, 275)},
    {"s10x14", IN(10, 14)},
    {"s11x17", IN(11, 17)},
    {"Note", IN(8.5, 11)},
    {"Envelope9", IN(3.875, 8.875)},
    {"Envelope10", IN(4.125, 9.5)},
    {"Envelope11", IN(4.5, 10.375)},
    {"Envelope12", IN(4.75, 11)},
    {"Envelope14", IN(5, 11.5)},
    {"C", IN(17, 22)},
    {"D", IN(22, 34)},
    {"E", IN(34, 44)},
    {"EnvelopeDL", MM(110, 220)},
    {"EnvelopeC5", MM(162, 229)},
    {"EnvelopeC3", MM(324, 458)},
    {"EnvelopeC4", MM(229, 324)},
    {"EnvelopeC6", MM(114, 162)},
    {"EnvelopeC6_C5", MM(114, 229)},
    {"B4_ISO", MM(250, 353)},
    {"B5_ISO", MM(176, 250)},
    {"B6_ISO", MM(176, 125)},
    {"EnvelopeItaly", MM(110, 230)},
    {"EnvelopeMonarch", IN(3.875, 7.5)},
    {"s63_4Envelope", IN(3.625, 6.5)},
    {"USStandardFanfold", IN(14.875, 11)},
    {"GermanStdFanfold", IN(8.5, 12)},
    {"GermanLegalFanfold", IN(8.5, 13)},
    {"B4_ISO_2", MM(250, 353)},
    {"JapanesePostcard", MM(100, 148)},
    {"s9x11", IN(9, 11)},
    {"s10x11", IN(10, 11)},
    {"s15x11", IN(15, 11)},
    {"EnvelopeInvite", MM(220, 220)},
    {"", 0, 0},
    {"", 0, 0},
    {"LetterExtra", IN(9.5, 12)},
    {"LegalExtra", IN(9.5, 15)},
    {"TabloidExtra", IN(11.69, 18)},
    {"A4Extra", IN(9.27, 12.69)},
    {"LetterTransverse", IN(8.5, 11)},
    {"A4Transverse", MM(210, 297)},
    {"LetterExtraTransv", IN(9.5, 12)},
    {"SuperA_A4", MM(227, 356)},
    {"SuperB_A3", MM(305, 487)},
    {"LetterPlus", IN(8.5, 12.69)},
    {"A4Plus", MM(210, 330)},
    {"A5Transverse", MM(148, 210)},
    {"B5_JIS_Transverse", MM(182, 257)},
    {"A3Extra", MM(322, 445)},
    {"A5Extra", MM(174, 235)},
    {"B5_ISO_Extra", MM(201, 276)},
    {"A2", MM(420, 594)},
    {"A3Transverse", MM(297, 420)},
    {"A3ExtraTransverse", MM(322, 445)},
    {"DblJapanesePostcard", MM(200, 148)},
    {"A6", MM(105, 148)},
    {"", 0, 0},
    {"", 0, 0},
    {"", 0, 0},
    {"", 0, 0},
    {"LetterRotated", IN(11, 8.5)},
    {"A3Rotated", MM(420, 297)},
    {"A4Rotated", MM(297, 210)},
    {"A5Rotated", MM(210, 148)},
    {"B4_JIS_Rotated", MM(364, 257)},
    {"B5_JIS_Rotated", MM(257, 182)},
    {"JapanesePostcardRot", MM(148, 100)},
    {"DblJapPostcardRot", MM(148, 200)},
    {"A6Rotated", MM(148, 105)},
    {"", 0, 0},
    {"", 0, 0},
    {"", 0, 0},
    {"", 0, 0},
    {"B6_JIS", MM(128, 182)},
    {"B6_JIS_Rotated", MM(182, 128)},
    {"s12x11", IN(12, 11)},
};
#undef IN
#undef MM
// PageSetup accepts codes up to 90 before it indexes the table, so the two must change together.
static_assert(std::size(kPapers) == 91);

// The palette of indexed colours (0xRRGGBB).
constexpr uint32_t kPalette[] = {
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0x000000,
    0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0x800000, 0x008000,
    0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080, 0x9999FF, 0x993366, 0xFFFFCC,
    0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF, 0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF,
    0x800080, 0x800000, 0x008080, 0x0000FF, 0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF,
    0xFF99CC, 0xCC99FF, 0xFFCC99, 0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600,
    0x666699, 0x969696, 0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399,
    0x333333, 0x000000, 0xFFFFFF};
// The colours of the standard theme, in the order files number them.
constexpr uint32_t kTheme[] = {0xFFFFFF, 0x000000, 0xEEECE1, 0x1F497D, 0x4F81BD, 0xC0504D,
                               0x9BBB59, 0x8064A2, 0x4BACC6, 0xF79646, 0x0000FF, 0x800080};

// The colour as RGB, or `fallback` for none and automatic.
uint32_t ColorOf(const SheetColor& c, uint32_t fallback) {
  // An index outside its table leaves the fallback in place, which is then tinted like a found
  // colour; the default case returns the fallback untinted.
  uint32_t rgb = fallback;
  switch (c.kind) {
    case SheetColor::Kind::Rgb:
      // The top byte is alpha, which is dropped here.
      rgb = c.argb & 0xFFFFFF;
      break;
    case SheetColor::Kind::Indexed:
      if (c.index >= 0 && size_t(c.index) < std::size(kPalette)) rgb = kPalette[c.index];
      break;
    case SheetColor::Kind::Theme:
      if (c.index >= 0 && size_t(c.index) < std::size(kTheme)) rgb = kTheme[c.index];
      break;
    default:
      return fallback;
  }
  if (c.tint == 0) return rgb;
  uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    double v = (rgb >> shift) & 0xFF;
    // A negative tint moves each channel towards 0, a positive one towards 255. For a channel of
    // 128, -0.5 gives 64 and 0.5 gives 191.5, rounded to 192.
    v = c.tint < 0 ? v * (1 + c.tint) : v + (255 - v) * c.tint;
    out |= uint32_t(std::clamp(std::lround(v), 0L, 255L)) << shift;
  }
  return out;
}

// A fill as one colour: the pattern's colour mixed with its background by
// how much of the cell the pattern covers.
bool FillColor(const SheetFill& f, uint32_t& rgb) {
  // Patterns 0 and 1 paint nothing, and 19 is the last index of kCover. On false, rgb keeps the
  // caller's value.
  if (f.pattern < 2 || f.pattern > 19) return false;
  static constexpr double kCover[] = {0,   0,    1,    0.5,  0.75, 0.25, 0.5,  0.5, 0.5,   0.5,
                                      0.5, 0.75, 0.25, 0.25, 0.25, 0.25, 0.25, 0.5, 0.125, 0.0625};
  uint32_t fg = ColorOf(f.fg, 0x000000), bg = ColorOf(f.bg, 0xFFFFFF);
  double k = kCover[f.pattern];
  rgb = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    // Each channel is weighted by the cover. Pattern 19 with black on white covers 0.0625, so a
    // channel becomes 255 * 0.9375, rounded to 239.
    double v = ((fg >> shift) & 0xFF) * k + ((bg >> shift) & 0xFF) * (1 - k);
    rgb |= uint32_t(std::lround(v)) << shift;
  }
  return true;
}

// Reads one attribute of the element's start tag as a number. A missing element or attribute, XML
// the reader rejects, trailing characters and infinite or NaN values give the fallback, so callers
// need no error handling of their own.
double AttrNumber(std::string_view element, std::string_view name, double fallback) {
  if (element.empty()) return fallback;
  try {
    SheetXmlReader r(element);
    if (r.Next() != SheetXmlReader::Token::Start || !r.HasAttr(name)) return fallback;
    std::string v = r.Attr(name);
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    return end && *end == '\0' && std::isfinite(d) ? d : fallback;
  } catch (const ESheetError&) {
    return fallback;
  }
}

bool Hidden(const std::string& attrs) {
  // The leading space keeps the search from matching the end of a longer attribute name.
  return attrs.find(" hidden=\"1\"") != std::string::npos ||
         attrs.find(" hidden=\"true\"") != std::string::npos;
}

// Groups of consecutive sizes from `first` on that fit `room`; a size
// bigger than the room makes a group of its own, and a group ends at each
// of the (sorted) breaks.
std::vector<std::pair<int32_t, int32_t>> Spans(const std::vector<double>& sizes, int32_t first,
                                               double room, const std::vector<int32_t>& breaks) {
  // Returns inclusive pairs that cover first..n without gaps, or nothing when first is past the
  // end. Sizes 30, 40, 50 with room 80 give (1, 2) and (3, 3), because 70 fits and 120 does not.
  std::vector<std::pair<int32_t, int32_t>> out;
  int32_t n = int32_t(sizes.size()) - 1;  // sizes[0] is unused
  int32_t start = first;
  double used = 0;
  for (int32_t i = first; i <= n; ++i) {
    // A break names the last row or column of a page, so it is item i - 1 that forces a new group
    // at i. The binary search needs the breaks sorted, which Breaks sees to.
    bool forced = std::binary_search(breaks.begin(), breaks.end(), i - 1);
    // The test i > start prevents an empty group, and is what lets an oversized item stand alone.
    if (i > start && (forced || used + sizes[size_t(i)] > room)) {
      out.emplace_back(start, i - 1);
      start = i;
      used = 0;
    }
    used += sizes[size_t(i)];
  }
  if (n >= first) out.emplace_back(start, n);
  return out;
}

// The state of one print run over one sheet. It holds references to the workbook and the writer,
// so both must outlive it. Print fills the sheet-wide measures, and each PrintPage replaces the
// page state.
class SheetPrinter {
 public:
  SheetPrinter(const Workbook& book, TPdfWriter& pdf)
      : book_(book), ws_(book.Sheet(book.ActiveSheet())), pdf_(pdf) {}

  void Print(int paperCode) {
    // Comes first because the fitting scale and the page cuts below need the printable width and
    // height.
    PageSetup(paperCode);
    int32_t maxRow = ws_.RowCount(), maxCol = ws_.ColCount();
    for (const auto& m : ws_.Merges()) {
      // A merge can reach past the last stored cell, so it extends the range to print.
      maxRow = std::max(maxRow, m.r2);
      maxCol = std::max(maxCol, m.c2);
      merges_.emplace(std::pair{m.r1, m.c1}, m);
    }
    // The print area, when the sheet has one, is what is printed.
    int32_t firstRow = 1, firstCol = 1;
    std::string area = book_.DefinedName("_xlnm.Print_Area", book_.ActiveSheet());
    bool areaSeen = false;
    // The rewriter serves as a parser here: its result is dropped and the callback notes the first
    // reference, so further areas in the name are passed over.
    RewriteFormulaRefs(area, [&](FormulaRef& r) {
      if (areaSeen) return true;
      areaSeen = true;
      if (r.kind != FormulaRef::Kind::Cols) {
        firstRow = r.r1;
        // An area of whole rows is cut to the used range, but not to before its own first row.
        // With data down to row 40, rows 1:1000 print to row 40; with data down to row 3, rows
        // 5:10 print row 5. Other kinds keep their own end even past the data.
        maxRow = r.kind == FormulaRef::Kind::Rows ? std::min(r.r2, std::max(maxRow, r.r1)) : r.r2;
      }
      if (r.kind != FormulaRef::Kind::Rows) {
        firstCol = r.c1;
        maxCol = r.kind == FormulaRef::Kind::Cols ? std::min(r.c2, std::max(maxCol, r.c1)) : r.c2;
      }
      return true;
    });
    // Index 0 stays unused, so both arrays are indexed by the sheet's own 1-based numbers.
    colW_.assign(size_t(maxCol) + 1, 0);
    rowH_.assign(size_t(maxRow) + 1, 0);
    // Widths count the digit "0" of the default font as drawn (pixels) and
    // 5 pixels of padding.
    const CellFormat& base = Format(0);
    const TFontCacheEntry& face = Face(base.font);
    // Points become pixels by the factor 4/3. In a 12-point font whose zero is half an em wide,
    // the digit is 0.5 * 12 * 4 / 3 = 8 pixels. The floor of 1 keeps columns from shrinking to
    // their padding.
    double digit = std::max(
        1.0, double(face.AdvanceUnits(U'0')) / face.UnitsPerEm() * base.font.size20 / 20.0 * 4 / 3);
    const auto& cols = ws_.Columns();
    for (int32_t c = 1; c <= maxCol; ++c) {
      auto it = cols.find(c);
      bool hidden = it != cols.end() && Hidden(it->second.extraAttrs);
      // Widths are stored in 1/256 of a digit, and 0.75 turns pixels into points. A width of 2560
      // with an 8-pixel digit gives (80 + 5) * 0.75 = 63.75 points. A hidden column keeps its
      // index but takes no room.
      colW_[size_t(c)] = hidden ? 0 : (ws_.ColWidth(c) / 256.0 * digit + 5) * 0.75;
    }
    const auto& rows = ws_.Rows();
    for (int32_t r = 1; r <= maxRow; ++r) {
      auto it = rows.find(r);
      bool hidden = it != rows.end() && Hidden(it->second.extraAttrs);
      // Heights are stored in twentieths of a point: 300 is 15 points.
      rowH_[size_t(r)] = hidden ? 0 : ws_.RowHeight(r) / 20.0;
    }
    // The sheet's scale, or the scale that fits it to so many pages.
    double scale = std::clamp(AttrNumber(ws_.RawElement("pageSetup"), "scale", 100), 10.0, 400.0);
    std::string_view props = ws_.RawElement("sheetPr");
    if (props.find("fitToPage=\"1\"") != std::string_view::npos ||
        props.find("fitToPage=\"true\"") != std::string_view::npos) {
      // Fitting replaces the sheet's own scale; it starts at 100 and can shrink the sheet but not
      // enlarge it.
      scale = 100;
      double wide = AttrNumber(ws_.RawElement("pageSetup"), "fitToWidth", 1);
      double tall = AttrNumber(ws_.RawElement("pageSetup"), "fitToHeight", 1);
      double totalW = 0, totalH = 0;
      for (int32_t c = firstCol; c <= maxCol; ++c) totalW += colW_[size_t(c)];
      for (int32_t r = firstRow; r <= maxRow; ++r) totalH += rowH_[size_t(r)];
      // A page count below 1, such as 0, leaves that axis without a limit. One page of 500 points
      // for 1000 points of columns gives a scale of 50; the smaller result of the two axes wins.
      if (wide >= 1 && totalW > 0) scale = std::min(scale, 100 * wide * printW_ / totalW);
      if (tall >= 1 && totalH > 0) scale = std::min(scale, 100 * tall * printH_ / totalH);
      // The floor of 10 percent means that a very large sheet can still take more pages than asked
      // for.
      scale = std::clamp(scale, 10.0, 100.0);
    }
    k_ = scale / 100;
    // Column and row sizes carry the scale from here on, while fonts and padding are multiplied by
    // k_ where they are used. Margins are not scaled.
    for (double& w : colW_) w *= k_;
    for (double& h : rowH_) h *= k_;
    auto colSpans = Spans(colW_, firstCol, printW_, Breaks("colBreaks"));
    auto rowSpans = Spans(rowH_, firstRow, printH_, Breaks("rowBreaks"));
    // Checked before the first page is added, so an oversized sheet fails without building the
    // document first.
    if (colSpans.size() * rowSpans.size() > kMaxPages) {
      throw ESheetError("Лист слишком велик для вывода в PDF: более " + std::to_string(kMaxPages) +
                        " страниц");
    }
    // With nothing to print, the document still gets one blank page.
    if (colSpans.empty() || rowSpans.empty()) {
      pdf_.AddPage(pageW_, pageH_);
      return;
    }
    // Down, then across.
    for (const auto& cs : colSpans) {
      for (const auto& rs : rowSpans) PrintPage(rs, cs);
    }
  }

 private:
  struct Box {
    double x, y, w, h;  // PDF points, y of the bottom edge
  };

  // The manual page breaks of the sheet: the rows or columns a page ends with.
  std::vector<int32_t> Breaks(std::string_view element) const {
    // When the XML turns out to be malformed, the breaks read up to that point are kept.
    std::vector<int32_t> out;
    std::string_view xml = ws_.RawElement(element);
    if (xml.empty()) return out;
    try {
      SheetXmlReader r(xml);
      for (;;) {
        auto t = r.Next();
        if (t == SheetXmlReader::Token::Eof) break;
        if (t == SheetXmlReader::Token::Start && r.LocalName() == "brk" && r.HasAttr("id")) {
          out.push_back(int32_t(std::atol(r.Attr("id").c_str())));
        }
      }
    } catch (const ESheetError&) {
    }
    // Spans searches this list by bisection, so it must be in ascending order.
    std::sort(out.begin(), out.end());
    return out;
  }

  void PageSetup(int paperCode) {
    std::string_view setup = ws_.RawElement("pageSetup");
    std::string_view margins = ws_.RawElement("pageMargins");
    int code = paperCode;
    // The caller's code wins if it has a size, then the sheet's paperSize, then code 1, Letter.
    // The range tests must come before the table is indexed. A code of -1 therefore means the
    // sheet's own paper.
    if (code < 0 || code > 90 || kPapers[code].width == 0) {
      code = int(AttrNumber(setup, "paperSize", 1));
      if (code < 0 || code > 90 || kPapers[code].width == 0) code = 1;
    }
    pageW_ = kPapers[code].width;
    pageH_ = kPapers[code].height;
    std::string orientation;
    if (!setup.empty()) {
      try {
        SheetXmlReader r(setup);
        if (r.Next() == SheetXmlReader::Token::Start) orientation = r.Attr("orientation");
      } catch (const ESheetError&) {
      }
    }
    // Paper that is already wider than high is not turned, so landscape does not make it upright.
    if (orientation == "landscape" && pageW_ < pageH_) std::swap(pageW_, pageH_);
    auto margin = [&](const char* side, double fallback) {
      // Margins are given in inches and limited to 0..10 before they become points.
      return std::clamp(AttrNumber(margins, side, fallback), 0.0, 10.0) * kInch;
    };
    left_ = margin("left", 0.7);
    top_ = margin("top", 0.75);
    double right = margin("right", 0.7), bottom = margin("bottom", 0.75);
    // Margins that leave no room give way to an inch of print.
    if (pageW_ - left_ - right < kInch) left_ = right = std::max(0.0, (pageW_ - kInch) / 2);
    if (pageH_ - top_ - bottom < kInch) top_ = bottom = std::max(0.0, (pageH_ - kInch) / 2);
    std::string_view options = ws_.RawElement("printOptions");
    // The numeric test covers the form "1"; the text search covers "true".
    gridLines_ = AttrNumber(options, "gridLines", 0) == 1 ||
                 options.find("gridLines=\"true\"") != std::string_view::npos;
    printW_ = pageW_ - left_ - right;
    printH_ = pageH_ - top_ - bottom;
  }

  // Positions of the page's columns and rows from its top-left corner.
  void Layout(std::pair<int32_t, int32_t> rs, std::pair<int32_t, int32_t> cs) {
    rs_ = rs;
    cs_ = cs;
    // One entry more than there are columns, since these are the edges between them: widths 50 and
    // 60 give 0, 50, 110. rowY_ is built the same way.
    colX_.assign(size_t(cs.second - cs.first + 2), 0);
    for (int32_t c = cs.first; c <= cs.second; ++c) {
      colX_[size_t(c - cs.first + 1)] = colX_[size_t(c - cs.first)] + colW_[size_t(c)];
    }
    rowY_.assign(size_t(rs.second - rs.first + 2), 0);
    for (int32_t r = rs.first; r <= rs.second; ++r) {
      rowY_[size_t(r - rs.first + 1)] = rowY_[size_t(r - rs.first)] + rowH_[size_t(r)];
    }
  }

  // The box of cells r1..r2, c1..c2 cut to the page.
  Box BoxOf(int32_t r1, int32_t c1, int32_t r2, int32_t c2) const {
    // Cutting to the page lets a merge that spans pages yield its part on this one. The range must
    // overlap the page, or the indexes below would fall outside the offset arrays.
    r1 = std::max(r1, rs_.first);
    r2 = std::min(r2, rs_.second);
    c1 = std::max(c1, cs_.first);
    c2 = std::min(c2, cs_.second);
    double x1 = colX_[size_t(c1 - cs_.first)], x2 = colX_[size_t(c2 - cs_.first + 1)];
    double y1 = rowY_[size_t(r1 - rs_.first)], y2 = rowY_[size_t(r2 - rs_.first + 1)];
    // rowY_ grows downwards from the top margin, so the bottom edge is the page height less the
    // margin and the lower offset.
    return {left_ + x1, pageH_ - top_ - y2, x2 - x1, y2 - y1};
  }

  // Visits the stored cells of the page in row and column order; positions without a stored cell
  // are skipped. The search for the first column needs each row's cells sorted by column.
  template <class F>
  void ForEachCell(F&& f) const {
    const auto& rows = ws_.Rows();
    for (auto it = rows.lower_bound(rs_.first); it != rows.end() && it->first <= rs_.second; ++it) {
      const auto& cells = it->second.cells;
      auto c = std::lower_bound(cells.begin(), cells.end(), cs_.first,
                                [](const Cell& cell, int32_t v) { return cell.col < v; });
      for (; c != cells.end() && c->col <= cs_.second; ++c) f(it->first, *c);
    }
  }

  // Finds a merge by its top-left cell alone; for its other cells the result is null, and
  // InsideMerge tells them from free cells.
  const CellRange* MergeAt(int32_t row, int32_t col) const {
    auto it = merges_.find({row, col});
    return it == merges_.end() ? nullptr : &it->second;
  }

  bool InsideMerge(int32_t row, int32_t col) const {
    for (const auto& m : ws_.Merges()) {
      if (row >= m.r1 && row <= m.r2 && col >= m.c1 && col <= m.c2) return true;
    }
    return false;
  }

  void PrintPage(std::pair<int32_t, int32_t> rs, std::pair<int32_t, int32_t> cs) {
    // Must run before the drawing below, because BoxOf and ForEachCell work on the spans and
    // offsets it sets.
    Layout(rs, cs);
    TPdfWriterPage& page = pdf_.AddPage(pageW_, pageH_);
    page_ = &page;
    // Fills.
    ForEachCell([&](int32_t row, const Cell& cell) {
      uint32_t rgb = 0;
      if (!FillColor(Format(cell.style).fill, rgb)) return;
      Box b = BoxOf(row, cell.col, row, cell.col);
      // The top-left cell of a merge paints the whole merged box, cut to this page.
      if (const CellRange* m = MergeAt(row, cell.col)) b = BoxOf(m->r1, m->c1, m->r2, m->c2);
      page.SetFillColor(rgb);
      page.FillRect({b.x, b.y, b.w, b.h}, 0);
    });
    // Merges whose first cell is on an earlier page keep its fill here.
    for (const auto& m : ws_.Merges()) {
      bool here =
          m.r1 <= rs_.second && m.r2 >= rs_.first && m.c1 <= cs_.second && m.c2 >= cs_.first;
      bool firstHere = m.r1 >= rs_.first && m.c1 >= cs_.first;
      const Cell* first = ws_.Find(m.r1, m.c1);
      uint32_t rgb = 0;
      // The fill is all that is repeated on the later page; the text is drawn on the page that
      // holds the first cell.
      if (!here || firstHere || !first || !FillColor(Format(first->style).fill, rgb)) continue;
      Box b = BoxOf(m.r1, m.c1, m.r2, m.c2);
      page.SetFillColor(rgb);
      page.FillRect({b.x, b.y, b.w, b.h}, 0);
    }
    // Texts wait until the fills are done, since a long text may run over a neighbour whose fill
    // would otherwise cover it.
    ForEachCell([&](int32_t row, const Cell& cell) { Text(row, cell); });
    if (gridLines_) {
      // The sheet's grid, under the cell borders.
      page.SetStrokeColor(0xC0C0C0);
      double x0 = left_, y0 = pageH_ - top_, w = colX_.back(), hgt = rowY_.back();
      // colX_ and rowY_ include the outer edges, so the grid is closed on all four sides.
      for (double x : colX_) page.Line(x0 + x, y0, x0 + x, y0 - hgt, 0.25);
      for (double y : rowY_) page.Line(x0, y0 - y, x0 + w, y0 - y, 0.25);
    }
    // Borders come last, as each line straddles the cell's edge and a neighbour's fill would cover
    // half of it.
    ForEachCell([&](int32_t row, const Cell& cell) { Borders(row, cell); });
  }

  const CellFormat& Format(int32_t style) {
    // Cached under the style as asked for, even one out of range that resolves to style 0. Adding
    // to a std::map leaves references to its elements valid, so callers may hold a format while
    // others are loaded.
    auto it = formats_.find(style);
    if (it != formats_.end()) return it->second;
    int s = style >= 0 && style < book_.Styles().Count() ? style : 0;
    CellFormat f = book_.Styles().Get(s);
    // A font without a name or size takes those of the workbook's default.
    if (f.font.name.empty() || f.font.size20 <= 0) {
      SheetFont base = book_.Styles().Get(0).font;
      if (f.font.name.empty()) f.font.name = base.name.empty() ? "Calibri" : base.name;
      // Font sizes are in twentieths of a point, so 220 is 11 points.
      if (f.font.size20 <= 0) f.font.size20 = base.size20 > 0 ? base.size20 : 220;
    }
    return formats_.emplace(style, std::move(f)).first->second;
  }

  // The face for a font: the family itself, then Liberation Sans (the
  // metrics of Arial), then DejaVu Sans, then any face there is.
  const TFontCacheEntry& Face(const SheetFont& font) {
    bool bold = font.style & 1, italic = font.style & 2;
    const TFontCache& cache = PdfFontCache();
    for (const std::string& family :
         {font.name, std::string("Liberation Sans"), std::string("DejaVu Sans")}) {
      // Within a family the wanted style is tried before the regular one, and both before the next
      // family. A family without a bold face is thus kept in its regular face rather than swapped
      // for another.
      if (const auto* e = cache.Find(family, bold, italic)) return *e;
      if (const auto* e = cache.Find(family, false, false)) return *e;
    }
    if (cache.Entries().empty()) throw EPdfError("PDF: no TrueType font is installed");
    return *cache.Entries().front();
  }

  void Text(int32_t row, const Cell& cell) {
    // Cells covered by a merge show no text; its top-left cell speaks for the whole box.
    if (InsideMerge(row, cell.col) && !MergeAt(row, cell.col)) return;
    std::string text = book_.DisplayedText(cell);
    if (text.empty()) return;
    const CellFormat& f = Format(cell.style);
    Box b = BoxOf(row, cell.col, row, cell.col);
    if (const CellRange* m = MergeAt(row, cell.col)) b = BoxOf(m->r1, m->c1, m->r2, m->c2);
    // The limits of 1..409 points apply before the print scale, so a scaled-down text may be
    // smaller than a point.
    double size = std::clamp(f.font.size20 / 20.0, 1.0, 409.0) * k_;
    const double kPad = 2 * k_;
    const TFontCacheEntry& face = Face(f.font);
    bool bold = f.font.style & 1, italic = f.font.style & 2;
    UsePdfFont(*page_, PdfFontName(face.FamilyName(), bold, italic), face, size, bold, italic);
    double upem = face.UnitsPerEm();
    // Font units become points by size over units per em; the cell width it is compared with is
    // scaled too.
    auto width = [&](std::string_view s) { return face.TextUnits(s) * size / upem; };

    int h = f.hAlign;
    // Without a set alignment the kind of the cell decides: numbers go right (3), strings left
    // (1), the rest to the centre (2).
    if (h == 0) h = cell.kind == CellKind::Number ? 3 : cell.kind == CellKind::String ? 1 : 2;
    if (f.rotation >= 1 && f.rotation <= 180) {
      Turned(text, f, b, h, size, width);
      return;
    }
    bool wrap = f.wrap || h == 5;
    // Lines: cut to the width when wrapping, one character each when
    // stacked, else the text's own lines.
    std::u32string u = DecodeUtf8(text);
    std::vector<std::string> lines;
    if (f.rotation == 255) {
      // Stacked text is centred unless the format sets an alignment, whatever the kind of the
      // cell; hence the test of hAlign and not of h.
      if (f.hAlign == 0) h = 2;
      for (char32_t ch : u) {
        if (ch != U'\r' && ch != U'\n') lines.push_back(EncodeUtf8(std::u32string_view(&ch, 1)));
      }
    } else if (wrap) {
      std::vector<int64_t> adv;
      adv.reserve(u.size());
      for (char32_t ch : u) adv.push_back(face.AdvanceUnits(ch));
      // The floor of 1 point keeps the width positive in a cell narrower than its padding.
      auto cut = BreakTextBlock(u, adv, std::max(1.0, b.w - 2 * kPad),
                                [&](int64_t units) { return units * size / upem; });
      for (const auto& l : cut) {
        std::u32string_view part = std::u32string_view(u).substr(l.start, l.length);
        // The cut already starts a new line, so the line-break characters at its end are not to be
        // drawn.
        while (!part.empty() && (part.back() == U'\r' || part.back() == U'\n'))
          part.remove_suffix(1);
        lines.push_back(EncodeUtf8(part));
      }
    } else {
      size_t start = 0;
      for (;;) {
        // Gives at least one line and keeps empty lines in between, so the vertical position of
        // later lines holds. A carriage return before the break is removed.
        size_t nl = text.find('\n', start);
        std::string line =
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    double widest = 0;
    for (const auto& l : lines) widest = std::max(widest, width(l));
    // A number too wide for its cell shows as a row of #.
    if (cell.kind == CellKind::Number && !wrap && widest > b.w) {
      double hash = std::max(width("#"), 0.1);
      // Takes as many marks as fit between the paddings: in a cell of 50 points with 2 points of
      // padding and marks 6 wide, 46 / 6 gives 7. Too little room gives an empty line rather than
      // a negative count.
      lines.assign(1, std::string(size_t(std::max(0.0, (b.w - 2 * kPad) / hash)), '#'));
      widest = width(lines[0]);
    }
    // Text wider than its cell runs on over empty neighbours on this page.
    Box clip = b;
    // Text aligned left grows to the right and text aligned right grows to the left, one column at
    // a time, until it fits, meets a cell in use or reaches the page's edge. Just the clip grows;
    // b stays, so the text keeps its position relative to its own cell.
    if (!wrap && widest + 2 * kPad > b.w && !MergeAt(row, cell.col)) {
      int32_t c = cell.col;
      if (h == 1 || h == 4) {
        while (c < cs_.second && clip.w < widest + 2 * kPad && Empty(row, c + 1)) {
          clip.w += colW_[size_t(++c)];
        }
      } else if (h == 3) {
        while (c > cs_.first && clip.w < widest + 2 * kPad && Empty(row, c - 1)) {
          double w = colW_[size_t(--c)];
          clip.x -= w;
          clip.w += w;
        }
      }
    }
    double lineH = size * 1.2;
    double block = lineH * double(lines.size());
    // Fixed shares of the font size stand for the face's own metrics, so lines sit alike whichever
    // face was found.
    double ascent = size * 0.8, descent = size * 0.2;
    double firstBaseline;  // PDF y of the first line's baseline
    double top = b.y + b.h;
    if (f.vAlign == 1) {
      // Centres the block of lines. For a cell at y 100 with height 40 and one line of size 10:
      // 100 + 20 + 6 - 1 - 8 = 117, so the text spans 115..125 around the middle, 120.
      firstBaseline = b.y + b.h / 2 + block / 2 - (lineH - size) / 2 - ascent;
    } else if (f.vAlign == 2) {
      // The last line rests on the padding and the first is raised by the lines below it: three
      // lines of size 10 with 2 points of padding start 2 + 2 + 24 = 28 points above the bottom.
      firstBaseline = b.y + kPad + descent + lineH * double(lines.size() - 1);
    } else {
      firstBaseline = top - kPad - ascent;
    }
    page_->SetFillColor(ColorOf(f.font.color, 0x000000));
    page_->BeginClip({clip.x, clip.y, clip.w, clip.h});
    bool underline = !f.font.underline.empty() && f.font.underline != "none";
    bool strike = f.font.style & 4;
    double y = firstBaseline;
    for (const auto& l : lines) {
      double w = width(l), x = 0;
      // The padding gives way to a text that barely fits.
      double pad = std::clamp((b.w - w) / 2, 0.0, kPad);
      if (h == 2 || h == 6 || h == 7) {
        x = b.x + (b.w - w) / 2;
      } else if (h == 3) {
        x = b.x + b.w - pad - w;
      } else {
        // A step of indent is one and a half font sizes, so indent 2 at size 10 moves the text 30
        // points.
        x = b.x + pad + f.indent * 3 * size / 2;
      }
      page_->TextOut(x, y, l, underline, strike);
      y -= lineH;
    }
    page_->EndClip();
  }

  // Text turned up (1..90 degrees) or down (91..180: 1..90 degrees
  // clockwise) on one line, its bounding box aligned in the cell.
  template <class Width>
  void Turned(const std::string& text, const CellFormat& f, const Box& b, int h, double size,
              Width&& width) {
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::erase(line, '\r');
    // Maps the stored value to a signed angle: 45 stays 45, 135 becomes -45 and 180 becomes -90.
    double deg = f.rotation <= 90 ? f.rotation : -(f.rotation - 90.0);
    double rad = deg * M_PI / 180, c = std::cos(rad), s = std::sin(rad);
    double w = width(line), ascent = size * 0.8, descent = size * 0.2;
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    bool first = true;
    // Turns the four corners of the line about the start of its baseline to find the box the
    // turned text fills. The first corner sets the limits, so they do not depend on the zeros
    // above.
    for (auto [x, y] : {std::pair{0.0, -descent}, {w, -descent}, {w, ascent}, {0.0, ascent}}) {
      double rx = x * c - y * s, ry = x * s + y * c;
      minX = first ? rx : std::min(minX, rx);
      maxX = first ? rx : std::max(maxX, rx);
      minY = first ? ry : std::min(minY, ry);
      maxY = first ? ry : std::max(maxY, ry);
      first = false;
    }
    double pad = 2 * k_, bw = maxX - minX, bh = maxY - minY;
    // Alignment uses the width and height of the turned box, not those of the line.
    double bx = h == 2 || h >= 5 ? b.x + (b.w - bw) / 2 : h == 3 ? b.x + b.w - pad - bw : b.x + pad;
    double by = f.vAlign == 1   ? b.y + (b.h - bh) / 2
                : f.vAlign == 2 ? b.y + pad
                                : b.y + b.h - pad - bh;
    page_->SetFillColor(ColorOf(f.font.color, 0x000000));
    page_->BeginClip({b.x, b.y, b.w, b.h});
    // The text is placed by its baseline start, which is not the corner of the box. At 90 degrees
    // and size 10, minX is -8, so the start lies 8 points to the right of the box's left edge.
    page_->TextOutRotated(bx - minX, by - minY, line, deg);
    page_->EndClip();
  }

  bool Empty(int32_t row, int32_t col) const {
    const Cell* c = ws_.Find(row, col);
    // A stored cell that has just a format counts as empty, so text may run over it. A formula
    // without a value does not, nor does a cell of a merge.
    return (!c || (c->kind == CellKind::Empty && c->formula.empty())) && !InsideMerge(row, col);
  }

  void Borders(int32_t row, const Cell& cell) {
    const CellFormat& f = Format(cell.style);
    const SheetBorder& br = f.border;
    if (!br.left.style && !br.right.style && !br.top.style && !br.bottom.style) return;
    // Uses the cell's own box even inside a merge, so the outline of a merge comes from the
    // borders of its single cells.
    Box b = BoxOf(row, cell.col, row, cell.col);
    double x1 = b.x, x2 = b.x + b.w, y1 = b.y, y2 = b.y + b.h;
    Edge(br.left, x1, y1, x1, y2);
    Edge(br.right, x2, y1, x2, y2);
    // y2 is the upper edge, because y grows upwards on the page.
    Edge(br.top, x1, y2, x2, y2);
    Edge(br.bottom, x1, y1, x2, y1);
  }

  void Edge(const SheetBorderLine& line, double x1, double y1, double x2, double y2) {
    // Style 0 is no line, and 13 is the last index of kWidth.
    if (line.style <= 0 || line.style > 13) return;
    // none, thin, medium, dashed, dotted, thick, double, hair, medium dashed,
    // dash dot, medium dash dot, dash dot dot, medium dash dot dot, slanted.
    static constexpr double kWidth[] = {0, 0.5, 1, 0.5, 0.5, 1.5, 0.5, 0.25, 1, 0.5, 1, 0.5, 1, 1};
    page_->SetStrokeColor(ColorOf(line.color, 0x000000));
    double w = kWidth[line.style];
    if (line.style == 6) {
      bool vertical = x1 == x2;
      // A double border is two lines, each moved 0.75 points to either side of the edge and across
      // its direction, which leaves 1.5 points between their centres.
      double dx = vertical ? 0.75 : 0, dy = vertical ? 0 : 0.75;
      page_->Line(x1 - dx, y1 - dy, x2 - dx, y2 - dy, w);
      page_->Line(x1 + dx, y1 + dy, x2 + dx, y2 + dy, w);
    } else {
      page_->Line(x1, y1, x2, y2, w);
    }
  }

  const Workbook& book_;
  const Worksheet& ws_;
  TPdfWriter& pdf_;
  // Set by PrintPage before its drawing passes; Text, Turned and Edge draw on it without a check.
  TPdfWriterPage* page_ = nullptr;
  double k_ = 1;  // the print scale
  bool gridLines_ = false;
  double pageW_ = 0, pageH_ = 0, left_ = 0, top_ = 0, printW_ = 0, printH_ = 0;
  // colW_ and rowH_ hold sizes for the whole sheet by sheet number; colX_ and rowY_ hold offsets
  // for the current page, counted from its first column and row.
  std::vector<double> colW_, rowH_, colX_, rowY_;
  // First and last row and column of the current page, both inclusive.
  std::pair<int32_t, int32_t> rs_, cs_;
  // Keyed by the row and column of the merge's top-left cell.
  std::map<std::pair<int32_t, int32_t>, CellRange> merges_;
  std::map<int32_t, CellFormat> formats_;
};

}  // namespace

int PaperCodeOfName(std::string_view name) {
  for (size_t i = 0; i < std::size(kPapers); ++i) {
    // The index found is the paper code that PageSetup takes. "Undefined" gives 0, which has no
    // size and so leads to the sheet's own paper, as the -1 for an unknown name does.
    if (SameTextAscii(kPapers[i].name, name)) return int(i);
  }
  return -1;
}

std::string ExportSheetToPdf(const Workbook& book, int paperCode, int pageMode) {
  // Refused before the fonts are loaded or a page is made.
  if (pageMode < 0 || pageMode > 5) {
    throw ESheetError("Недопустимый вид страниц PDF: " + std::to_string(pageMode));
  }
  // Must come before Print, whose very first column measure looks up a face in the cache.
  InitPdfFontCache();
  TPdfWriter pdf;
  pdf.SetPageMode(pageMode);
  SheetPrinter(book, pdf).Print(paperCode);
  return pdf.SaveToString();
}

}  // namespace morvanta
