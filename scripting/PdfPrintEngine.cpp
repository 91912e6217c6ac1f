// The PDF template engine.
#include "scripting/PdfPrintEngine.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "platform/pdf/PdfHelpers.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/TextUtils.h"
#include "scripting/TemplateMacros.h"

namespace morvanta {

namespace {

// Template nesting that is walked recursively; deeper trees (only a script
// can build them) are refused before the stack is at risk.
constexpr int kMaxTemplateDepth = 512;
// Nodes that "for" lists may copy into the template in one rendering.
constexpr size_t kMaxCopiedNodes = 1'000'000;

constexpr char kJpegPrefix[] = "data:image/jpeg;base64, ";

enum TAlign { kLeft = 0, kRight = 1, kCenter = 2 };

// Per-node context, passed by value down the tree.
struct TNodeContext {
  // Passed by value, so an alignment, box or data node set on one node reaches its descendants but
  // never its siblings. The font is different: it lives in the renderer and stays changed for the
  // nodes that follow.
  TAlign Align = kLeft;
  bool Absolute = false;
  // Page coordinates in points, already multiplied by Scale; unset outside an "absolute" box,
  // where the margins bound the lines instead.
  std::optional<double> BoxX1, BoxY1, BoxX2, BoxY2;
  const TXmlNode* Data = nullptr;
};

// One word gives one set of bits: 1 and 2 choose the font face, 4 and 8 are passed to TextOut when
// the text is drawn. An unknown word, or one in another letter case, gives 0, the plain style.
int StyleBits(std::string_view word) {
  if (word == "bold") return 1;
  if (word == "italic") return 2;
  if (word == "bolditalic") return 3;
  if (word == "underline") return 4;
  if (word == "strikeout") return 8;
  return 0;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Lengths read leniently: a malformed value is no value.
std::optional<double> Lenient(const TXmlNode* node, std::string_view name) {
  // A missing attribute and a malformed one both end as nullopt, so callers can't tell them apart
  // and treat both as "not given".
  const TXmlAttribute* a = node->FindAttribute(name);
  double v = 0;
  if (!a || !TryStrToFloat(a->Value(), v)) return std::nullopt;
  return v;
}

std::string Fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// "|" ends a paragraph in "p" and "span" text, so a line may stop there; in a table cell it is an
// ordinary character, which is why IsCellBreak leaves it out.
bool IsTextBreak(char32_t c) {
  return c == U' ' || c == U'-' || c == U',' || c == U'|';
}
bool IsCellBreak(char32_t c) {
  return c == U' ' || c == U'-' || c == U',';
}

size_t SubtreeSize(const TXmlNode* node) {
  size_t count = 0;
  // An explicit work list instead of recursion: the subtree is counted before its copies reach the
  // depth check in RenderNode, so it may be deeper than kMaxTemplateDepth.
  std::vector<const TXmlNode*> work{node};
  while (!work.empty()) {
    const TXmlNode* n = work.back();
    work.pop_back();
    ++count;
    for (const TXmlNode* c : n->Children()) work.push_back(c);
  }
  return count;
}

// The largest end in [from, to] with fits(sums[end] - sums[from]); sums
// never decrease, and the empty piece always fits.
template <class Fits>
size_t LongestFitIn(const std::vector<int64_t>& sums, size_t from, size_t to, const Fits& fits) {
  size_t lo = from, hi = to;
  while (lo < hi) {
    // Rounded up so that lo = mid always moves forward; rounded down, lo = 0 and hi = 1 would give
    // mid = 0 for ever. With sums {0, 5, 10, 15} and a limit of 11, mid = 2 fits, then mid = 3
    // does not, and the result is 2.
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(sums[mid] - sums[from])) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// A text decoded once with the running sum of its advances, so any of its
// pieces is measured without decoding it again.
class TMeasuredText {
 public:
  TMeasuredText(std::string_view utf8, const TFontCacheEntry& entry) {
    DecodeUtf8(utf8, text_);
    // One entry more than there are characters, so an end equal to the text's size is a valid
    // index. Advances 600 and 700 give {0, 600, 1300}, and Units(1, 2) is 1300 - 600 = 700.
    sums_.resize(text_.size() + 1);
    sums_[0] = 0;
    for (size_t i = 0; i < text_.size(); ++i)
      sums_[i + 1] = sums_[i] + entry.AdvanceUnits(text_[i]);
  }
  const std::u32string& Text() const { return text_; }
  int64_t Units(size_t from, size_t to) const { return sums_[to] - sums_[from]; }
  // The largest end in [from, to] whose piece from `from` fits (widths grow
  // with the end), found without walking the text.
  template <class Fits>
  size_t LongestFit(size_t from, size_t to, const Fits& fits) const {
    return LongestFitIn(sums_, from, to, fits);
  }
  std::string Utf8(size_t from, size_t to) const {
    return EncodeUtf8(std::u32string_view(text_).substr(from, to - from));
  }

 private:
  std::u32string text_;
  std::vector<int64_t> sums_;
};

class TTemplateRenderer {
 public:
  // Size and index start from the font the page already has, so a template without font attributes
  // draws with it. FontName stays empty until SelectFont runs.
  TTemplateRenderer(TXmlNode* templateRoot, const TXmlNode* dataRoot, TPdfDocument& document,
                    TPdfPage* page, const TFontCacheEntry* fontItem,
                    const TPdfTemplateParams& params)
      : TemplateRoot(templateRoot),
        DataRoot(dataRoot),
        Document(document),
        Page(page),
        FontItem(fontItem),
        LeftMargin(params.LeftMargin),
        TopMargin(params.TopMargin),
        RightMargin(params.RightMargin),
        BottomMargin(params.BottomMargin),
        Scale(params.Scale),
        LineSpacing(params.LineSpacing),
        RuleOffset(params.RuleOffset) {
    if (!Page) Page = &Document.AddPage();
    FontSize = Page->Writer().FontSize();
    FontIndex = Page->Writer().FontIndex();
  }

  void Run(double x, double y) {
    TNodeContext root;
    root.Data = DataRoot;
    RenderNode(TemplateRoot, root, x, y, 0);
  }

 private:
  // Looked up through Page on each call, because AddPage may replace the page in the middle of an
  // element. A reference kept across EnsurePageRoom could still mean the old page.
  TPdfWriterPage& W() const { return Page->Writer(); }
  double PageFontSize() const { return W().FontSize(); }

  // ---- fonts and pages

  void AddPage(double& x, double& y) {
    // Taken before Page is replaced: the new page starts without the flow's font, and the size and
    // face in use are carried over from here.
    TPdfWriterPage& previous = W();
    Page = &Document.AddPage();
    if (previous.HasFont())
      W().SetFont(previous.FontIndex(), previous.FontSize(), FontStyle & 1, FontStyle & 2);
    x = LeftMargin;
    y = TopMargin;
  }

  // Room means one more line of the current font size. With a height of 842, a bottom margin of 30
  // and size 10, the flow moves to a new page once y exceeds 802. Absolute content never causes a
  // break here, but it too needs a font on the page.
  void EnsurePageRoom(bool absolute, double& x, double& y) {
    if (!W().HasFont()) throw Exception("PDF.LastFont not assigned");
    if (!absolute && y + PageFontSize() > W().Height() - BottomMargin) AddPage(x, y);
  }

  void SelectFont() {
    const bool bold = FontStyle & 1, italic = FontStyle & 2;
    // Sets the page's font for drawing and FontItem for measuring together; if the two differed,
    // lines would be broken by widths other than those drawn.
    FontItem = &SelectPdfFont(W(), FontFamily, bold, italic, FontSize);
    FontName = PdfFontName(FontFamily, bold, italic);
    FontIndex = W().FontIndex();
  }

  // The first attribute found decides: "font" hides "fontstyle" and "fontsize", and "fontstyle"
  // takes "fontsize" along. What is chosen stays in force after the node ends.
  void ReadFont(const TXmlNode* node) {
    if (const TXmlAttribute* font = node->FindAttribute("font")) {
      const std::string_view v = font->Value();
      const size_t c1 = v.find(',');
      if (c1 == std::string_view::npos) throw Exception("Неверно указан атрибут font");
      // For "Sans,12,bold" the commas are at 4 and 7, so the size is the 7 - 4 - 1 = 2 characters
      // from 5, "12". Without a second comma the size runs to the end and the style goes back to
      // plain.
      const size_t c2 = v.find(',', c1 + 1);
      FontFamily = std::string(TrimBlanks(v.substr(0, c1)));
      FontSize = StrToFloat(v.substr(c1 + 1, c2 == std::string_view::npos ? v.npos : c2 - c1 - 1));
      FontStyle = c2 == std::string_view::npos ? 0 : StyleBits(TrimBlanks(v.substr(c2 + 1)));
      SelectFont();
    } else if (const TXmlAttribute* style = node->FindAttribute("fontstyle")) {
      FontStyle = StyleBits(style->Value());
      if (const TXmlAttribute* size = node->FindAttribute("fontsize"))
        FontSize = StrToFloat(size->Value());
      SelectFont();
    } else if (const TXmlAttribute* size = node->FindAttribute("fontsize")) {
      FontSize = StrToFloat(size->Value());
      // Without an earlier "font" there is no document font of that name:
      // the page's own font keeps its face and takes the size.
      int index = Document.Writer().FindFont(FontName);
      // FontItem is left alone in this branch: its advances are in font units and are scaled by
      // the page's font size when measured, so a change of size needs no new entry.
      if (index < 0) index = W().FontIndex();
      if (index < 0) throw Exception("PDF.LastFont not assigned");
      W().SetFont(index, FontSize, FontStyle & 1, FontStyle & 2);
      FontIndex = index;
    }
  }

  // ---- macros

  std::string MacroValue(std::string_view name, const TXmlNode* data) const {
    // A leading "~" is not part of the path: it asks for the value found to go through
    // FormatAddress.
    bool address = false;
    if (!name.empty() && name.front() == '~') {
      address = true;
      name.remove_prefix(1);
    }
    std::string failedAt;
    const TXmlNode* node = WalkNodePath(data, name, failedAt);
    if (!node) throw Exception("pdf.Macro: path " + std::string(name) + ", failed at " + failedAt);
    return address ? FormatAddress(node->Value()) : std::string(node->Value());
  }

  // One left-to-right pass: inserted values are not scanned again.
  std::string ExpandBraces(std::string_view text, const TXmlNode* data) const {
    // For "A{x}B{y}" the first pass finds braces at 1 and 3, appends "A" and the value of x, and
    // goes on from 4. A "}" with no "{" before it is copied as text; a "{" that is never closed is
    // an error.
    std::string out;
    size_t i = 0;
    for (size_t open; (open = text.find('{', i)) != std::string_view::npos;) {
      const size_t close = text.find('}', open + 1);
      if (close == std::string_view::npos) throw Exception("pdf.MacroEndNotFound");
      out.append(text.substr(i, open - i));
      out += MacroValue(text.substr(open + 1, close - open - 1), data);
      i = close + 1;
    }
    out.append(text.substr(i));
    return out;
  }

  // ---- nodes

  void RenderNode(TXmlNode* node, TNodeContext ctx, double& x, double& y, int depth) {
    // The root is depth 0, so a node at depth 512 is still rendered and one at 513 is refused.
    if (depth > kMaxTemplateDepth)
      throw Exception("pdf: template nesting deeper than " + std::to_string(kMaxTemplateDepth) +
                      " levels");
    LineWidth = 1.0;
    const std::string_view name = node->Name();
    // Returns before any attribute is read, so a font or alignment given on "newpage" has no
    // effect.
    if (name == "newpage") {
      AddPage(x, y);
      return;
    }
    if (const TXmlAttribute* align = node->FindAttribute("align")) {
      // A value other than these three leaves the alignment inherited from the parent.
      const std::string v = LowerAscii(align->Value());
      if (v == "left") ctx.Align = kLeft;
      if (v == "center") ctx.Align = kCenter;
      if (v == "right") ctx.Align = kRight;
    }
    std::optional<std::pair<double, double>> saved;
    if (const TXmlAttribute* absolute = node->FindAttribute("absolute")) {
      const std::string_view v = absolute->Value();
      size_t commas[3];
      size_t from = 0;
      // Three commas split the value into two corners: "10,20,100,50" has them at 2, 5 and 9 and
      // gives x1 = 10, y1 = 20, x2 = 100, y2 = 50, each then scaled. Unlike lengths read by
      // Lenient, a bad value here stops the rendering.
      for (size_t& c : commas) {
        c = v.find(',', from);
        if (c == std::string_view::npos) throw Exception("Неверное значение атрибута absolute");
        from = c + 1;
      }
      ctx.BoxX1 = StrToFloat(v.substr(0, commas[0])) * Scale;
      ctx.BoxY1 = StrToFloat(v.substr(commas[0] + 1, commas[1] - commas[0] - 1)) * Scale;
      ctx.BoxX2 = StrToFloat(v.substr(commas[1] + 1, commas[2] - commas[1] - 1)) * Scale;
      ctx.BoxY2 = StrToFloat(v.substr(commas[2] + 1)) * Scale;
      // The flow's position is kept so that what follows the box continues where the flow was
      // before it.
      saved.emplace(x, y);
      x = *ctx.BoxX1;
      y = *ctx.BoxY1;
      ctx.Absolute = true;
    }
    ReadFont(node);
    // Comes after "absolute", so an explicit "y" replaces the box's top. It is a position from the
    // top of the page, not an offset from the current line.
    if (const auto v = Lenient(node, "y")) y = *v * Scale;
    const auto border = Lenient(node, "border-bottom");
    const bool rule = border && *border > 0;

    // "p", "span" and "div" act as elements only without child nodes; with children they are
    // containers, and their own text or height is not used. A childless node of an unknown name
    // draws nothing, though its font attributes have already taken effect.
    const bool leaf = node->ChildCount() == 0;
    if (name == "div" && leaf) {
      if (const auto h = Lenient(node, "height")) {
        y += *h * Scale;
        EnsurePageRoom(ctx.Absolute, x, y);
      }
    } else if (name == "tr") {
      RenderRow(node, ctx, x, y);
    } else if (name == "img") {
      RenderImage(node, ctx, x, y);
    } else if ((name == "p" || name == "span") && leaf) {
      RenderText(node, name == "span", rule, ctx, x, y);
    } else {
      RenderChildren(node, ctx, x, y, depth);
    }
    if (saved) {
      x = saved->first;
      y = saved->second;
    }
  }

  void RenderChildren(TXmlNode* node, const TNodeContext& ctx, double& x, double& y, int depth) {
    // The size is read again on each pass because a "for" child changes the list while it is
    // walked.
    for (size_t i = 0; i < node->Children().size();) {
      TXmlNode* child = node->Children()[i];
      // Skipped whole: neither the font attributes nor the children of such a node are looked at.
      if (!child->Name().empty() && child->Name().front() == '_') {
        ++i;
        continue;
      }
      const TXmlAttribute* forAttr = child->FindAttribute("for");
      if (!forAttr) {
        RenderNode(child, ctx, x, y, depth + 1);
        // Runs after each child, so the page must have a font by the end of the first rendered
        // one, even if that child draws no text.
        EnsurePageRoom(ctx.Absolute, x, y);
        ++i;
        continue;
      }
      const std::string path(forAttr->Value());
      if (!ctx.Data) throw Exception("pdf.For: iterator element not found at " + path);
      std::string failedAt;
      // The path starts at the current data node, so a "for" inside a copy walks the lists of that
      // copy's item.
      const TXmlNode* list = WalkNodePath(ctx.Data, path, failedAt);
      if (!list) throw Exception("pdf.For: path " + path + ", failed at " + failedAt);
      // The items are taken before any copy is made, so the list is fixed
      // even when data and template are one tree.
      const std::vector<const TXmlNode*> items(list->Children().begin(), list->Children().end());
      const size_t size = SubtreeSize(child);
      size_t at = i;
      for (const TXmlNode* item : items) {
        // Counted before the copy is made, so the limit stops the growth before memory is taken.
        // The count runs over the whole rendering, and nested lists add to it for each outer copy.
        copied_ += size;
        if (copied_ > kMaxCopiedNodes)
          throw Exception("pdf.For: path " + path + ", too many copies (" +
                          std::to_string(kMaxCopiedNodes) + " nodes)");
        // With the template child at 2 and three items, the copies go in at 3, 4 and 5 and at ends
        // as 5. Once the child is freed they stand at 2 to 4, and index 5 is the next sibling. An
        // empty list leaves at = i, which is then also the next sibling.
        TXmlNode* copy = node->InsertChild(int(++at), child->Name());
        copy->Assign(*child);
        // A copy that kept its "for" would be expanded again if the template were rendered a
        // second time.
        copy->DeleteAttribute(copy->IndexOfAttribute("for"));
        TNodeContext itemCtx = ctx;
        itemCtx.Data = item;
        RenderNode(copy, itemCtx, x, y, depth + 1);
        EnsurePageRoom(ctx.Absolute, x, y);
      }
      child->Free();
      i = at;  // the copies now stand where the template child was
    }
  }

  // ---- text elements

  void RenderText(const TXmlNode* node, bool span, bool rule, const TNodeContext& ctx, double& x,
                  double& y) {
    MinWidth = Lenient(node, "min-width").value_or(0) * Scale;
    std::string text;
    // Line breaks vanish without leaving a blank, and runs of blanks become one. This is done
    // before the macros are expanded, so blanks and breaks inside inserted values are kept.
    for (char c : node->Value()) {
      if (c == '\r' || c == '\n') continue;
      if (c == ' ' && !text.empty() && text.back() == ' ') continue;
      text += c;
    }
    if (text.find('{') != std::string::npos) text = ExpandBraces(text, ctx.Data);
    if (node->GetAttribute("format") == "address") text = FormatAddress(text);
    if (node->GetAttribute("fontcase") == "upper") text = UpperText(text);

    const double spaceWidth = MeasurePdfText(W(), FontItem, FontName, " ");
    // Where wrapped lines begin. The first line begins at x, which may be further right when an
    // earlier "span" ended on the same line.
    const double lineStart = ctx.BoxX1.value_or(LeftMargin);
    const double right = ctx.BoxX2.value_or(W().Width() - RightMargin);
    const double available = right - x;
    if (available <= 0)
      throw Exception("pdf.ParaLowWidth (" + Fixed3(x) + ":" + Fixed3(y) + "), текст " + text);
    // For a "p", any smaller min-width grows to the whole remaining width, so an empty paragraph's
    // rule runs to the right edge.
    if (MinWidth > 0 && MinWidth < available && !span) MinWidth = available;

    auto nextLine = [&] {
      y += LineSpacing * PageFontSize();
      x = lineStart;
    };
    auto drawRule = [&](double from, double to) {
      // y grows down from the page top while PDF coordinates grow up from the bottom, hence the
      // subtraction. With height 842, y = 100, size 10 and offset 1.15 the rule lies at 842 -
      // 111.5 = 730.5.
      const double ry = W().Height() - (y + RuleOffset * PageFontSize());
      W().Line(from, ry, to, ry, LineWidth);
    };

    if (text.empty()) {
      // Empty text without a min-width leaves no trace, not even a line advance; with one it
      // reserves an empty field, with its rule if asked for.
      if (MinWidth <= 0) return;
      LineEnd = x + MinWidth;
      if (rule) drawRule(x, LineEnd);
      if (span)
        x = LineEnd;
      else
        nextLine();
      EnsurePageRoom(ctx.Absolute, x, y);
      return;
    }

    const TMeasuredText measured(text, *FontItem);
    const std::u32string& t = measured.Text();
    const int em = FontItem->UnitsPerEm();
    size_t pos = 0, paragraphEnd = std::u32string::npos;
    while (pos < t.size()) {
      const double size = PageFontSize();
      // The end of the paragraph is kept between lines and searched for again only once pos has
      // passed it, so a long text isn't scanned for "|" on every line.
      if (paragraphEnd == std::u32string::npos || paragraphEnd < pos) {
        paragraphEnd = std::min(t.find(U'|', pos), t.size());
      }
      size_t end = paragraphEnd;
      const size_t fit = measured.LongestFit(
          pos, end, [&](int64_t units) { return PdfLayoutWidth(units, em, size) <= available; });
      if (fit < end) {
        // Back to the nearest break within the widest fitting prefix (the
        // line before a break at fit still fits). A hyphen or comma at the
        // very start would leave the line empty and the text unchanged.
        size_t k = fit + 1;
        // In "ab cd" with four characters fitting, the search tests "d" at 4 and "c" at 3, then
        // stops at the blank at 2: the line is "ab" and the next starts at "c". A hyphen or comma
        // is not part of the line it ends; it opens the next one.
        bool found = false;
        while (k > pos) {
          --k;
          if (IsTextBreak(t[k])) {
            found = !(k == pos && (t[k] == U'-' || t[k] == U','));
            break;
          }
        }
        if (!found)
          throw Exception("pdf.ParaTextNotFit (" + Fixed3(x) + "," + Fixed3(y) + "), текст " +
                          measured.Utf8(pos, t.size()));
        end = k;
      }
      // Must come before the line is placed: it may change the page and both coordinates.
      EnsurePageRoom(ctx.Absolute, x, y);
      const double fs = PageFontSize();
      const double lineWidth = PdfLayoutWidth(measured.Units(pos, end), em, fs);
      LineEnd = span && MinWidth > 0 ? x + std::max(lineWidth, MinWidth) : right;
      double tx = x;
      if (ctx.Align == kRight) tx = LineEnd - lineWidth;
      if (ctx.Align == kCenter) tx = (LineEnd + x - lineWidth) / 2;
      // y is the top of the line; the text is placed one font size below it.
      W().TextOut(tx, W().Height() - y - fs, measured.Utf8(pos, end), FontStyle & 4, FontStyle & 8);
      if (rule) drawRule(x, LineEnd);
      pos = end;
      while (pos < t.size() && t[pos] == U' ') ++pos;
      // Only one "|" is taken, so "a||b" yields an empty line between "a" and "b".
      if (pos < t.size() && t[pos] == U'|') ++pos;
      // Only the last line of a "span" keeps the flow on the same line, one blank's width after
      // its text, so the next "span" continues there.
      if (span && pos >= t.size())
        x += lineWidth + spaceWidth;
      else
        nextLine();
      MinWidth = 0;
    }
  }

  // Unicode's upper case of each character (one for one: "ß" stays).
  static std::string UpperText(std::string_view text) {
    std::u32string t = DecodeUtf8(text);
    for (char32_t& c : t) c = char32_t(u_toupper(UChar32(c)));
    return EncodeUtf8(t);
  }

  // ---- table rows

  struct TCell {
    // The full width in points, inner padding included; the text gets less.
    double Width;
    std::u32string Text;
    // Half-open [from, to) ranges of character positions in Text, filled by CutCell.
    std::vector<std::pair<size_t, size_t>> Lines;
  };

  // Lines of a cell: breaks at a blank, "-" or ","; a word too wide is cut
  // character by character; every line holds at least one character.
  void CutCell(TCell& cell, double textWidth, const std::string& utf8) const {
    if (cell.Text.empty()) return;
    if (!FontItem) throw Exception("PDF font not found in cache");
    std::vector<int64_t> sums(cell.Text.size() + 1, 0);
    for (size_t i = 0; i < cell.Text.size(); ++i)
      sums[i + 1] = sums[i] + FontItem->AdvanceUnits(cell.Text[i]);
    const int em = FontItem->UnitsPerEm();
    const double size = PageFontSize();
    const std::u32string& t = cell.Text;
    size_t pos = 0;
    while (pos < t.size()) {
      size_t end = t.size();
      const size_t fit = LongestFitIn(sums, pos, end, [&](int64_t units) {
        return PdfLayoutWidth(units, em, size) <= textWidth;
      });
      if (fit < end) {
        // The nearest break after the line's start within the widest
        // fitting prefix; without one, a word wider than the cell is cut
        // after as many characters as fit.
        size_t k = fit + 1;
        bool found = false;
        while (k > pos) {
          --k;
          if (IsCellBreak(t[k])) {
            // A break at the line's first character doesn't count, as it would give an empty line.
            // So "abcdef" with four fitting characters and no break is cut into "abcd" and "ef".
            found = k > pos;
            break;
          }
        }
        end = found ? k : fit;
        // Not even one character fits. Without the exception pos would never move and the loop
        // would not end.
        if (end == pos) throw Exception("pdf.Table.tr.td.ParaTextNotFit, текст: " + utf8);
      }
      cell.Lines.emplace_back(pos, end);
      pos = end;
      while (pos < t.size() && t[pos] == U' ') ++pos;
    }
  }

  void RenderRow(const TXmlNode* row, const TNodeContext& ctx, double& x, double& y) {
    // Bits: 1 the left edge, 2 the top, 4 the right side of each cell, 8 the bottom. So 10 draws
    // only the horizontal lines; a missing or malformed value draws all of them.
    int64_t borders = 15;
    if (const TXmlAttribute* b = row->FindAttribute("borders")) {
      if (!TryStrToInt(b->Value(), borders)) borders = 15;
    }
    const double printable = W().Width() - LeftMargin - RightMargin;
    std::vector<TCell> cells;
    for (const TXmlNode* c : row->Children()) {
      if (c->Name() != "td" && c->Name() != "th") continue;
      std::string_view w = c->GetAttribute("width");
      if (!w.empty() && w.back() == '%') w.remove_suffix(1);
      double percent = 0;
      if (!c->HasAttribute("width") || !TryStrToFloat(w, percent))
        throw Exception("pdf.Table.tr: \"width\" is invalid value or missing");
      TCell cell;
      // A percentage of the width between the margins: on a page 595 wide with margins of 30,
      // "40%" is 0.4 * 535 = 214 points.
      cell.Width = percent / 100 * printable;
      const std::string text = ExpandBraces(c->Value(), ctx.Data);
      DecodeUtf8(text, cell.Text);
      // The padding around the lines of a cell: spacing 1.7 at size 10 leaves 7 points, so the
      // text gets the cell's width less 14.
      const double m = (LineSpacing - 1) * PageFontSize();
      CutCell(cell, cell.Width - 2 * m, text);
      cells.push_back(std::move(cell));
    }
    if (cells.empty()) throw Exception("pdf.Table.tr empty");
    const double fs = PageFontSize();
    const double m = (LineSpacing - 1) * fs;
    double height = 0;
    for (const TCell& cell : cells) {
      // A cell without text still counts as one line, so an empty row keeps a visible height. Two
      // lines at size 10 with padding 7 take 20 + 3 * 7 = 41 points; the tallest cell sets the
      // height of the row.
      const double n = double(std::max<size_t>(cell.Lines.size(), 1));
      height = std::max(height, n * fs + (n + 1) * m);
    }
    // A row is never split. Setting y to the page height makes the check in EnsurePageRoom
    // succeed, so in the normal flow the whole row moves to the next page.
    if (y + height > W().Height() - BottomMargin) {
      y = W().Height();
      EnsurePageRoom(ctx.Absolute, x, y);
    }
    // Read only now, since the row may just have moved to another page.
    const double h = W().Height();
    const double left = LeftMargin, rightEdge = W().Width() - RightMargin;
    if (borders & 2) W().Line(left, h - y, rightEdge, h - y, LineWidth);
    if (borders & 1) W().Line(x, h - y, x, h - y - height, LineWidth);
    const bool underline = FontStyle & 4, strikeout = FontStyle & 8;
    double cx = left;
    for (const TCell& cell : cells) {
      double top = y + m;
      for (const auto& [from, to] : cell.Lines) {
        W().TextOut(cx + m, h - top - fs,
                    EncodeUtf8(std::u32string_view(cell.Text).substr(from, to - from)), underline,
                    strikeout);
        top += LineSpacing * fs;
      }
      cx += cell.Width;
      if (borders & 4) W().Line(cx, h - y, cx, h - y - height, LineWidth);
    }
    x = LeftMargin;
    y += height;
    // Drawn before the room check below, which may switch pages; after it the line would land on
    // the wrong page.
    if (borders & 8) W().Line(left, h - y, rightEdge, h - y, LineWidth);
    EnsurePageRoom(ctx.Absolute, x, y);
  }

  // ---- images

  void RenderImage(const TXmlNode* node, const TNodeContext& ctx, double& x, double& y) {
    // Both sizes are required and positive, in template units; the picture is stretched to them
    // and its own proportions are not consulted.
    const auto width = Lenient(node, "width");
    if (!width || *width <= 0) throw EConvertError("Не задан или ошибочный параметр img:width");
    const auto height = Lenient(node, "height");
    if (!height || *height <= 0) throw EConvertError("Не задан или ошибочный параметр img:height");
    const std::string_view src = node->GetAttribute("src");
    const std::string_view prefix = kJpegPrefix;
    // The match is exact, including the blank after the comma, which is cut off with the prefix
    // before decoding.
    if (src.substr(0, prefix.size()) != prefix)
      throw EConvertError(
          "Неверный формат параметра src, допускается только статический data:image/jpeg");
    const int index = Document.Writer().AddJpegImage(DecodeBase64(src.substr(prefix.size())));
    const double w = *width * Scale, h = *height * Scale;
    // The rectangle is given by its lower corner, so y + h is turned over to the bottom-up axis.
    // Afterwards only y moves on; x stays.
    W().DrawImage(index, x, W().Height() - y - h, w, h);
    y += h;
    EnsurePageRoom(ctx.Absolute, x, y);
  }

  // The rendering state.
  TXmlNode* TemplateRoot;
  const TXmlNode* DataRoot;
  TPdfDocument& Document;
  TPdfPage* Page;
  const TFontCacheEntry* FontItem;
  double LeftMargin, TopMargin, RightMargin, BottomMargin;
  double Scale, LineSpacing, RuleOffset;
  // The family last given by a "font" attribute, and the document's name for it in the current
  // style, which the "fontsize" branch of ReadFont looks up.
  std::string FontFamily, FontName;
  double FontSize = 0;
  int FontIndex = -1;
  int FontStyle = 0;
  double LineWidth = 1.0;
  double MinWidth = 0, LineEnd = 0;
  // Nodes copied by all "for" lists so far; never reset, since one renderer serves one rendering.
  size_t copied_ = 0;
};

}  // namespace

void RenderPdfTemplate(TXmlNode* templateRoot, const TXmlNode* dataRoot, TPdfDocument& document,
                       TPdfPage* page, const TFontCacheEntry* fontItem,
                       const TPdfTemplateParams& params) {
  // Copies go into the template while the data is read: a data tree inside
  // the template document is read from a copy of its own.
  std::unique_ptr<TXmlDocument> ownData;
  // The copy is owned by this function and so outlives Run, which holds plain pointers into it.
  // Data in another document is read in place.
  if (dataRoot && templateRoot && dataRoot->Document() == templateRoot->Document()) {
    ownData = std::make_unique<TXmlDocument>();
    ownData->Root()->Assign(*dataRoot);
    dataRoot = ownData->Root();
  }
  TTemplateRenderer(templateRoot, dataRoot, document, page, fontItem, params)
      .Run(params.X, params.Y);
}

void RenderDocument(TPdfPage& page, const TPdfDrawingState& state, TXmlDocument& document,
                    double lp, double tp, double rp, double bp, const TXmlDocument& sourceData) {
  // Rounded to single precision and widened again, so positions carry float rounding; plain double
  // arithmetic would shift them slightly. A page 420 points high gives a scale of 2, and a left
  // margin of 10 units becomes 20 points.
  const double s = double(float(page.Writer().Height() / 210));
  TPdfTemplateParams params;
  params.X = lp * s;
  params.Y = tp * s;
  params.LeftMargin = lp * s;
  params.TopMargin = tp * s;
  params.RightMargin = rp * s;
  params.BottomMargin = bp * s;
  params.Scale = s;
  params.LineSpacing = 1.7;
  params.RuleOffset = 1.15;
  RenderPdfTemplate(document.Root(), sourceData.Root(), page.Document(), &page, state.FontEntry,
                    params);
}

}  // namespace morvanta
