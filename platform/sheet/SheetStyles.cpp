// Reading, de-duplicating and writing the style table of a workbook.
#include "platform/sheet/SheetStyles.h"

#include <charconv>
#include <cmath>

#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/TextUtils.h"
#include "platform/sheet/NumberFormat.h"
#include "platform/sheet/SheetXml.h"

namespace morvanta {

namespace {

// The name handed to SheetXmlReader when parsing and to RootChildren when saving. The error text
// in Load about missing fonts, fills or borders spells the same path out by hand, so both have to
// change together.
constexpr std::string_view kPart = "xl/styles.xml";

// The sheet a new table starts from, parsed by Load like one from a file. It holds one font, two
// fills, one border and one cell format, so index 0 is valid at once and the first added fill gets
// index 2. Spreadsheet programs expect the none and gray125 patterns as the first two fills, in
// this order.
constexpr std::string_view kDefaultStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"10\"/><name val=\"Arial\"/><family val=\"2\"/></font>"
    "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill>"
    "<patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/>"
    "<right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf "
    "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs "
    "count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
    "</cellStyles></styleSheet>";

// The order of the style sheet's children that the file format prescribes.
const std::vector<std::string_view> kOrder = {"numFmts",      "fonts",   "fills",      "borders",
                                              "cellStyleXfs", "cellXfs", "cellStyles", "dxfs",
                                              "tableStyles",  "colors",  "extLst"};

// The built-in formats that files refer to by id without writing their
// code. The currency and accounting ones (5-8, 41-44) show with the
// standard's codes, but an added format of that text gets an id of its own:
// the spreadsheet programs show those ids in the regional currency. Ids 14
// and 22 show in the process's short date (DisplayFormat). The East Asian
// ids (27-36, 50-81) show as General.
struct BuiltIn {
  int id;
  std::string_view code;
  bool reused = true;  // an added format of this text takes the id
};
constexpr BuiltIn kBuiltIns[] = {
    {0, "General"},
    {1, "0"},
    {2, "0.00"},
    {3, "#,##0"},
    {4, "#,##0.00"},
    {5, "$#,##0_);($#,##0)", false},
    {6, "$#,##0_);[Red]($#,##0)", false},
    {7, "$#,##0.00_);($#,##0.00)", false},
    {8, "$#,##0.00_);[Red]($#,##0.00)", false},
    {9, "0%"},
    {10, "0.00%"},
    {11, "0.00E+00"},
    {12, "# ?/?"},
    {13, "# ?\?/?\?"},
    {14, "mm-dd-yy"},
    {15, "d-mmm-yy"},
    {16, "d-mmm"},
    {17, "mmm-yy"},
    {18, "h:mm AM/PM"},
    {19, "h:mm:ss AM/PM"},
    {20, "h:mm"},
    {21, "h:mm:ss"},
    {22, "m/d/yy h:mm"},
    {37, "#,##0 ;(#,##0)"},
    {38, "#,##0 ;[Red](#,##0)"},
    {39, "#,##0.00;(#,##0.00)"},
    {40, "#,##0.00;[Red](#,##0.00)"},
    {41, "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)", false},
    {42, "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)", false},
    {43, "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)", false},
    {44,
     "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* "
     "\"-\"??_);_(@_)",
     false},
    {45, "mm:ss"},
    {46, "[h]:mm:ss"},
    {47, "mmss.0"},
    {48, "##0.0E+0"},
    {49, "@"}};

// Used both for codes read by Load and for codes passed in through MakeXf, so neither way brings
// an overlong code into the table unreported. A code of exactly kMaxFormatCodeChars passes.
void CheckFormatCode(std::string_view code) {
  if (Utf8Length(code) > kMaxFormatCodeChars) {
    throw ESheetError("Код числового формата длиннее " + std::to_string(kMaxFormatCodeChars) +
                      " символов");
  }
}

// The position in the table is the number kept in SheetFill::pattern, so entries must not be
// moved. Code 0 stands for no patternType attribute and 1 for "none". The table ends at 19;
// ReadFill uses 20, just past it, for gradients.
constexpr std::string_view kPatterns[] = {
    "",          "none",           "solid",           "mediumGray",    "darkGray",
    "lightGray", "darkHorizontal", "darkVertical",    "darkDown",      "darkUp",
    "darkGrid",  "darkTrellis",    "lightHorizontal", "lightVertical", "lightDown",
    "lightUp",   "lightGrid",      "lightTrellis",    "gray125",       "gray0625"};
// The position is the number kept in SheetBorderLine::style: 0 is no line, 1 is thin, and so on up
// to 13. Reordering would change the meaning of stored styles.
constexpr std::string_view kBorderStyles[] = {"none",
                                              "thin",
                                              "medium",
                                              "dashed",
                                              "dotted",
                                              "thick",
                                              "double",
                                              "hair",
                                              "mediumDashed",
                                              "dashDot",
                                              "mediumDashDot",
                                              "dashDotDot",
                                              "mediumDashDotDot",
                                              "slantDashDot"};
constexpr std::string_view kHAligns[] = {"general", "left",    "center",           "right",
                                         "fill",    "justify", "centerContinuous", "distributed"};
// Bottom, code 2, is what a cell has when the file gives no vertical alignment. Load falls back to
// 2 and Save leaves the attribute out for 2, and the two must agree with this order.
constexpr std::string_view kVAligns[] = {"top", "center", "bottom", "justify", "distributed"};

// Turns a name from the file into its position in one of the tables above. The match is exact,
// including case, and an unknown name gives the caller's fallback and not an error, so a file with
// an unfamiliar value still loads.
template <size_t N>
int CodeOf(const std::string_view (&names)[N], std::string_view name, int fallback) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return int(i);
  }
  return fallback;
}

// An attribute that is present but empty counts as missing and gives the fallback; other text goes
// through the reader's ToInt.
int IntAttr(SheetXmlReader& r, std::string_view name, int fallback) {
  std::string_view v = r.RawAttr(name);
  return v.empty() ? fallback : r.ToInt(v);
}

bool BoolAttr(SheetXmlReader& r, std::string_view name, bool fallback) {
  std::string_view v = r.RawAttr(name);
  if (v.empty()) return fallback;
  // Only these two spellings mean true. Other non-empty text is false, whatever the fallback is.
  return v == "1" || v == "true";
}

// Reads the attributes of the current Start tag and does not advance the reader, so callers can go
// on with their own loops. When several kinds are present, rgb wins over theme and theme over
// indexed; with none of them the colour is Auto. That differs from Kind::None, which WriteColor
// leaves out of the output.
SheetColor ReadColor(SheetXmlReader& r) {
  SheetColor c;
  if (r.HasAttr("rgb")) {
    std::string_view v = r.RawAttr("rgb");
    uint32_t argb = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), argb, 16);
    // The whole value has to be hexadecimal. An empty value, trailing characters such as in
    // "FF00GG", or a number too large for 32 bits are all refused.
    if (res.ec != std::errc() || res.ptr != v.data() + v.size()) r.Fail("неверный цвет");
    // Six digits carry no alpha: the colour is opaque.
    c = SheetColor::Rgb(v.size() <= 6 ? argb | 0xFF000000u : argb);
  } else if (r.HasAttr("theme")) {
    c.kind = SheetColor::Kind::Theme;
    c.index = IntAttr(r, "theme", 0);
  } else if (r.HasAttr("indexed")) {
    c.kind = SheetColor::Kind::Indexed;
    c.index = IntAttr(r, "indexed", 0);
  } else {
    c.kind = SheetColor::Kind::Auto;
  }
  if (r.HasAttr("tint")) c.tint = r.ToDouble(r.RawAttr("tint"));
  return c;
}

// Writes one empty element named by the caller, since the same colour appears as color, fgColor or
// bgColor. Kind::None writes nothing at all, while Auto reaches the default branch and is written
// as auto="1".
void WriteColor(std::string& out, std::string_view tag, const SheetColor& c) {
  if (c.kind == SheetColor::Kind::None) return;
  out += '<';
  out += tag;
  char buf[16];
  switch (c.kind) {
    case SheetColor::Kind::Rgb:
      // Eight digits with the alpha first, padded with zeros: opaque red is FFFF0000. With the
      // terminator that takes 9 of the 16 bytes.
      std::snprintf(buf, sizeof buf, "%08X", c.argb);
      out += " rgb=\"";
      out += buf;
      out += '"';
      break;
    case SheetColor::Kind::Theme:
      out += " theme=\"" + std::to_string(c.index) + "\"";
      break;
    case SheetColor::Kind::Indexed:
      out += " indexed=\"" + std::to_string(c.index) + "\"";
      break;
    default:
      out += " auto=\"1\"";
      break;
  }
  if (c.tint != 0) {
    out += " tint=\"";
    AppendXmlNumber(out, c.tint);
    out += '"';
  }
  out += "/>";
}

// Copies the source text from `begin` to the end of the reader's current tag. Callers note
// TagBegin at the Start and call this once the reader stands on the matching End, which makes the
// copy span the whole element with its children.
std::string RawOf(const SheetXmlReader& r, size_t begin) {
  return std::string(r.Source().substr(begin, r.TagEnd() - begin));
}

// On the Start of <font>; ends on its End.
SheetFont ReadFont(SheetXmlReader& r) {
  SheetFont f;
  // The name and size are emptied so that a font lacking these elements is remembered as lacking
  // them. WriteFont then leaves them out and does not write a default the file never had.
  f.name.clear();
  f.size20 = 0;
  int depth = r.Depth();
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::End && r.Depth() == depth) return f;
    if (t == SheetXmlReader::Token::Eof) r.Fail("документ не закончен");
    // Only direct children of the font count. At an End the reader still reports the depth of the
    // element being closed, which is why the loop ends at `depth` and children stand at `depth +
    // 1`.
    if (t != SheetXmlReader::Token::Start || r.Depth() != depth + 1) continue;
    std::string_view n = r.LocalName();
    // A bare <b/> means on, hence the fallback true, while <b val="0"/> switches it off. It is
    // worked out for every child but used only by the on/off elements; for <sz val="11"/> it is
    // false and ignored.
    bool on = BoolAttr(r, "val", true);
    if (n == "b") {
      if (on) f.style |= 1;
    } else if (n == "i") {
      if (on) f.style |= 2;
    } else if (n == "strike") {
      if (on) f.style |= 4;
    } else if (n == "vertAlign") {
      std::string_view v = r.RawAttr("val");
      if (v == "superscript") f.style |= 8;
      if (v == "subscript") f.style |= 16;
    } else if (n == "outline") {
      if (on) f.style |= 32;
    } else if (n == "shadow") {
      if (on) f.style |= 64;
    } else if (n == "condense") {
      if (on) f.style |= 128;
    } else if (n == "extend") {
      if (on) f.style |= 256;
    } else if (n == "sz") {
      // Sizes are kept in twentieths of a point, so fonts compare as whole numbers: 10.5 becomes
      // 210, and 10.52 gives 210.4 and is rounded to 210 too. WriteFont divides by 20 again.
      f.size20 = int(std::lround(r.ToDouble(r.RawAttr("val")) * 20));
    } else if (n == "color") {
      f.color = ReadColor(r);
    } else if (n == "name" || n == "rFont") {
      f.name = r.Attr("val");
    } else if (n == "u") {
      // An underline element without a value means a single line, so that word is stored. An empty
      // string is left to mean no underline, which is what WriteFont tests.
      f.underline = r.HasAttr("val") ? r.Attr("val") : "single";
    } else if (n == "family") {
      f.family = IntAttr(r, "val", -1);
    } else if (n == "charset") {
      f.charset = IntAttr(r, "val", -1);
    } else if (n == "scheme") {
      f.scheme = r.Attr("val");
    }
  }
}

// The counterpart of ReadFont, used for fonts that have no source text of their own. The style
// bits must match those set there. Fields holding their "absent" value (an empty string, size 0, a
// negative family or charset) produce no element.
void WriteFont(std::string& out, const SheetFont& f) {
  out += "<font>";
  if (f.style & 1) out += "<b/>";
  if (f.style & 2) out += "<i/>";
  if (f.style & 4) out += "<strike/>";
  if (f.style & 128) out += "<condense/>";
  if (f.style & 256) out += "<extend/>";
  if (f.style & 32) out += "<outline/>";
  if (f.style & 64) out += "<shadow/>";
  if (!f.underline.empty()) {
    out += "<u val=\"";
    AppendXmlAttr(out, f.underline);
    out += "\"/>";
  }
  // One element holds either position, so superscript wins if both bits are set.
  if (f.style & 8) {
    out += "<vertAlign val=\"superscript\"/>";
  } else if (f.style & 16) {
    out += "<vertAlign val=\"subscript\"/>";
  }
  if (f.size20 > 0) {
    out += "<sz val=\"";
    AppendXmlNumber(out, f.size20 / 20.0);
    out += "\"/>";
  }
  WriteColor(out, "color", f.color);
  if (!f.name.empty()) {
    out += "<name val=\"";
    AppendXmlAttr(out, f.name);
    out += "\"/>";
  }
  if (f.family >= 0) out += "<family val=\"" + std::to_string(f.family) + "\"/>";
  if (f.charset >= 0) out += "<charset val=\"" + std::to_string(f.charset) + "\"/>";
  if (!f.scheme.empty()) {
    out += "<scheme val=\"";
    AppendXmlAttr(out, f.scheme);
    out += "\"/>";
  }
  out += "</font>";
}

// On the Start of <fill>; ends on its End.
SheetFill ReadFill(SheetXmlReader& r, size_t begin) {
  SheetFill f;
  int depth = r.Depth();
  bool gradient = false;
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::End && r.Depth() == depth) break;
    if (t == SheetXmlReader::Token::Eof) r.Fail("документ не закончен");
    if (t != SheetXmlReader::Token::Start) continue;
    std::string_view n = r.LocalName();
    if (n == "patternFill") {
      f.pattern = r.HasAttr("patternType") ? CodeOf(kPatterns, r.RawAttr("patternType"), 1) : 1;
    } else if (n == "gradientFill") {
      gradient = true;
      // Code 20 has no name in kPatterns and marks a fill that exists only as XML. The gradient's
      // inner elements are skipped, so its stop colours are not taken for fgColor or bgColor.
      f.pattern = 20;
      r.SkipElement();
    } else if (n == "fgColor") {
      f.fg = ReadColor(r);
    } else if (n == "bgColor") {
      f.bg = ReadColor(r);
    }
  }
  // Done after the loop because only then does the reader stand on the End of <fill>. The copy
  // starts at `begin`, the Start of <fill>, so it includes the enclosing element.
  if (gradient) f.gradientXml = RawOf(r, begin);
  return f;
}

void WriteFill(std::string& out, const SheetFill& f) {
  // The stored gradient text already has its own <fill> tags, so it goes out as it is, without the
  // wrapper written below.
  if (f.pattern == 20 && !f.gradientXml.empty()) {
    out += f.gradientXml;
    return;
  }
  out += "<fill><patternFill";
  if (f.pattern >= 1 && f.pattern < int(std::size(kPatterns))) {
    out += " patternType=\"";
    out += kPatterns[f.pattern];
    out += '"';
  }
  // With neither colour the pattern element is closed at once. Otherwise it stays open for the
  // colours, and WriteColor passes over whichever of the two is None.
  if (f.fg.kind == SheetColor::Kind::None && f.bg.kind == SheetColor::Kind::None) {
    out += "/></fill>";
    return;
  }
  out += '>';
  WriteColor(out, "fgColor", f.fg);
  WriteColor(out, "bgColor", f.bg);
  out += "</patternFill></fill>";
}

// On the Start of <border>; ends on its End.
SheetBorder ReadBorder(SheetXmlReader& r) {
  SheetBorder b;
  // Keeps all attributes of <border> as text, for instance the diagonal direction flags, because
  // they have no fields of their own. WriteBorder puts them straight after the tag name, so a
  // non-empty string has to bring its leading space.
  b.extraAttrs = r.RawAttrsExcept({});
  int depth = r.Depth();
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::End && r.Depth() == depth) return b;
    if (t == SheetXmlReader::Token::Eof) r.Fail("документ не закончен");
    if (t != SheetXmlReader::Token::Start || r.Depth() != depth + 1) continue;
    std::string_view n = r.LocalName();
    SheetBorderLine* line = nullptr;
    // The direction-neutral names start and end are stored as left and right, and a rebuilt border
    // is written with the latter names.
    if (n == "left" || n == "start") line = &b.left;
    if (n == "right" || n == "end") line = &b.right;
    if (n == "top") line = &b.top;
    if (n == "bottom") line = &b.bottom;
    if (!line) {
      // The position must be taken before SkipElement moves the reader to the End. Other children,
      // such as the diagonal, are gathered in file order and written back unchanged.
      size_t begin = r.TagBegin();
      r.SkipElement();
      b.extraXml += RawOf(r, begin);
      continue;
    }
    line->style = r.HasAttr("style") ? CodeOf(kBorderStyles, r.RawAttr("style"), 0) : 0;
    int lineDepth = r.Depth();
    // Reads up to the End of this side, so the outer loop next sees a sibling. Only the colour is
    // picked up; a side without one keeps the colour the line was created with.
    for (;;) {
      auto u = r.Next();
      if (u == SheetXmlReader::Token::End && r.Depth() == lineDepth) break;
      if (u == SheetXmlReader::Token::Start && r.LocalName() == "color") line->color = ReadColor(r);
    }
  }
}

void WriteBorder(std::string& out, const SheetBorder& b) {
  out += "<border";
  out += b.extraAttrs;
  out += '>';
  auto line = [&](std::string_view tag, const SheetBorderLine& l) {
    out += '<';
    out += tag;
    if (l.style > 0 && l.style < int(std::size(kBorderStyles))) {
      out += " style=\"";
      out += kBorderStyles[l.style];
      out += '"';
    }
    if (l.color.kind == SheetColor::Kind::None) {
      out += "/>";
      return;
    }
    out += '>';
    WriteColor(out, "color", l.color);
    out += "</";
    out += tag;
    out += '>';
  };
  line("left", b.left);
  line("right", b.right);
  line("top", b.top);
  line("bottom", b.bottom);
  // The diagonal element is written even when nothing was kept, as in the default sheet. If
  // extraXml has content it takes this place whole, so a diagonal from the file is not written
  // twice.
  out += b.extraXml.empty() ? "<diagonal/>" : b.extraXml;
  out += "</border>";
}

// A record still holding its source text is copied out verbatim, which keeps attributes and
// children the structures do not model. Only records without it go through `write`. Items are
// written in list order, since the formats refer to them by position.
template <class T>
void WriteList(std::string& out, std::string_view tag, const std::vector<T>& items, auto write) {
  out += '<';
  out += tag;
  out += " count=\"" + std::to_string(items.size()) + "\">";
  for (const auto& item : items) {
    if (!item.raw.empty()) {
      out += item.raw;
    } else {
      write(out, item.value);
    }
  }
  out += "</";
  out += tag;
  out += '>';
}

}  // namespace

StyleTable::StyleTable() {
  Load(kDefaultStyles);
}

// Gives -1 for unknown codes and also for the currency and accounting ones marked as not reused.
// So "0.00" gives 2, but "$#,##0_);($#,##0)" gives -1 and FindOrAddNumFmt stores it as an added
// format.
int StyleTable::BuiltInNumFmt(std::string_view code) {
  for (const auto& b : kBuiltIns) {
    if (b.reused && b.code == code) return b.id;
  }
  return -1;
}

// Differs from NumFmtCode only for ids 14 and 22. With a short date of "dd/mm/yyyy" and the
// separator '.', id 14 gives "dd.mm.yyyy" and id 22 "dd.mm.yyyy h:mm". The index must be that of
// an existing format; unlike Get, it is not checked here.
std::string StyleTable::DisplayFormat(int index) const {
  const int id = xfs_[size_t(index)].numFmtId;
  if (id == 14 || id == 22) {
    // A code the file itself defines under id 14 or 22 takes precedence over the regional date.
    bool own = false;
    for (const auto& [cid, code] : numFmts_) own |= cid == id;
    if (!own) {
      std::string date = FormatSettings().shortDateFormat;
      for (char& c : date) {
        if (c == '/') c = FormatSettings().dateSeparator;
      }
      return id == 14 ? date : date + " h:mm";
    }
  }
  return NumFmtCode(id);
}

// The file's own definitions are searched first, so they can replace a built-in code of the same
// id. An id known to neither list shows as General, which is why Load need not check numFmtId.
std::string StyleTable::NumFmtCode(int id) const {
  for (const auto& [cid, code] : numFmts_) {
    if (cid == id) return code;
  }
  for (const auto& b : kBuiltIns) {
    if (b.id == id) return std::string(b.code);
  }
  return "General";
}

void StyleTable::Load(std::string_view xml) {
  // The text is kept for two reasons: the reader below works on this copy, and Save later uses it
  // as the base into which the rebuilt lists are placed.
  xml_.assign(xml);
  numFmts_.clear();
  fonts_.clear();
  fills_.clear();
  borders_.clear();
  xfs_.clear();
  numFmtsChanged_ = false;
  SheetXmlReader r(xml_, kPart);
  std::string_view section;
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t != SheetXmlReader::Token::Start) continue;
    // Depth 2 holds the lists and depth 3 their records. Skipping the other lists here also keeps
    // the xf records of cellStyleXfs apart from those of cellXfs, which have the same element
    // name.
    if (r.Depth() == 2) {
      section = r.LocalName();
      if (section != "numFmts" && section != "fonts" && section != "fills" &&
          section != "borders" && section != "cellXfs") {
        r.SkipElement();
      }
      continue;
    }
    if (r.Depth() != 3) continue;
    size_t begin = r.TagBegin();
    std::string_view n = r.LocalName();
    if (section == "numFmts" && n == "numFmt") {
      numFmts_.emplace_back(IntAttr(r, "numFmtId", 0), r.Attr("formatCode"));
      CheckFormatCode(numFmts_.back().second);
      r.SkipElement();
    } else if (section == "fonts" && n == "font") {
      SheetFont f = ReadFont(r);
      // The reader now stands on the End of the record, so RawOf copies all of it. Keeping the
      // parsed value beside the text lets the value be compared while the text is written back.
      fonts_.push_back({std::move(f), RawOf(r, begin)});
    } else if (section == "fills" && n == "fill") {
      SheetFill f = ReadFill(r, begin);
      fills_.push_back({std::move(f), RawOf(r, begin)});
    } else if (section == "borders" && n == "border") {
      SheetBorder b = ReadBorder(r);
      borders_.push_back({std::move(b), RawOf(r, begin)});
    } else if (section == "cellXfs" && n == "xf") {
      Xf x;
      x.numFmtId = IntAttr(r, "numFmtId", 0);
      x.fontId = IntAttr(r, "fontId", 0);
      x.fillId = IntAttr(r, "fillId", 0);
      x.borderId = IntAttr(r, "borderId", 0);
      x.xfId = IntAttr(r, "xfId", 0);
      int depth = r.Depth();
      for (;;) {
        auto u = r.Next();
        if (u == SheetXmlReader::Token::End && r.Depth() == depth) break;
        if (u != SheetXmlReader::Token::Start) continue;
        if (r.LocalName() == "alignment") {
          x.hAlign = CodeOf(kHAligns, r.RawAttr("horizontal"), 0);
          // A missing vertical attribute means bottom, code 2, and an unknown name is treated the
          // same way. Without the HasAttr test the result would be the same; the default is just
          // stated openly.
          x.vAlign = r.HasAttr("vertical") ? CodeOf(kVAligns, r.RawAttr("vertical"), 2) : 2;
          x.wrap = BoolAttr(r, "wrapText", false);
          x.shrink = BoolAttr(r, "shrinkToFit", false);
          x.indent = IntAttr(r, "indent", 0);
          x.rotation = uint8_t(IntAttr(r, "textRotation", 0));
        } else if (r.LocalName() == "protection") {
          size_t pb = r.TagBegin();
          r.SkipElement();
          x.protectionXml = RawOf(r, pb);
        }
      }
      x.raw = RawOf(r, begin);
      xfs_.push_back(std::move(x));
    } else {
      r.SkipElement();
    }
  }
  if (fonts_.empty() || fills_.empty() || borders_.empty() || xfs_.empty()) {
    // A style sheet without the required defaults is completed, not refused:
    // other writers leave lists out that are never referred to.
    if (fonts_.empty()) {
      SheetFont f;
      f.name = "Arial";
      f.size20 = 200;
      fonts_.push_back({f, {}});
    }
    if (fills_.empty()) fills_.push_back({SheetFill{}, {}});
    if (borders_.empty()) borders_.push_back({SheetBorder{}, {}});
    // This format refers to records by number, and the three lists filled just above guarantee
    // that each has a first one.
    if (xfs_.empty()) xfs_.push_back(Xf{});
  }
  // Get indexes the three lists without checks and relies on this test. It stays true afterwards
  // because the lists only grow until the next Load. It runs after the defaults are filled in, so
  // a reference to record 0 of an omitted list is accepted.
  for (const auto& x : xfs_) {
    if (x.fontId < 0 || x.fontId >= int(fonts_.size()) || x.fillId < 0 ||
        x.fillId >= int(fills_.size()) || x.borderId < 0 || x.borderId >= int(borders_.size())) {
      throw ESheetError(
          "Повреждённая часть файла xl/styles.xml: формат ссылается на "
          "несуществующий шрифт, заливку или рамку");
    }
  }
}

// Resolves the ids into full values, so the result does not depend on this table's numbering and
// can be compared or changed freely. An index out of range throws std::out_of_range from at().
CellFormat StyleTable::Get(int index) const {
  const Xf& x = xfs_.at(size_t(index));
  CellFormat f;
  f.format = NumFmtCode(x.numFmtId);
  f.font = fonts_[size_t(x.fontId)].value;
  f.fill = fills_[size_t(x.fillId)].value;
  f.border = borders_[size_t(x.borderId)].value;
  f.hAlign = x.hAlign;
  f.vAlign = x.vAlign;
  f.wrap = x.wrap;
  f.rotation = x.rotation;
  f.indent = x.indent;
  f.shrinkToFit = x.shrink;
  f.protectionXml = x.protectionXml;
  f.xfId = x.xfId;
  return f;
}

// Compares values only, not source text, and returns the first equal record. A new one goes to the
// end with empty source text, so existing indexes stay valid and Save builds its XML from the
// value.
template <class T>
int StyleTable::FindOrAdd(std::vector<Rec<T>>& list, const T& value) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].value == value) return int(i);
  }
  list.push_back({value, {}});
  return int(list.size() - 1);
}

int StyleTable::FindOrAddNumFmt(const std::string& code) {
  for (const auto& [id, c] : numFmts_) {
    if (c == code) return id;
  }
  int builtIn = BuiltInNumFmt(code);
  if (builtIn >= 0) return builtIn;
  // Added formats are numbered from 164 up, past the built-in ids. With 164 and 170 in use the
  // next is 171; gaps are not filled, and file ids below 164 do not lower the start.
  int next = 164;
  for (const auto& [id, c] : numFmts_) next = std::max(next, id + 1);
  numFmts_.emplace_back(next, code);
  numFmtsChanged_ = true;
  return next;
}

StyleTable::Xf StyleTable::MakeXf(const CellFormat& f) {
  // Checked before anything else, so a code that is too long throws while the lists are still
  // unchanged.
  CheckFormatCode(f.format);
  Xf x;
  x.numFmtId = FindOrAddNumFmt(f.format);
  x.fontId = FindOrAdd(fonts_, f.font);
  x.fillId = FindOrAdd(fills_, f.fill);
  x.borderId = FindOrAdd(borders_, f.border);
  x.hAlign = f.hAlign;
  x.vAlign = f.vAlign;
  x.wrap = f.wrap;
  x.rotation = f.rotation;
  x.indent = f.indent;
  x.shrink = f.shrinkToFit;
  x.protectionXml = f.protectionXml;
  x.xfId = f.xfId;
  return x;
}

// Compares resolved formats, so two records with different ids but equal contents count as the
// same and the first is returned. Each step builds a whole CellFormat, so the cost grows with the
// number of formats.
int StyleTable::Add(const CellFormat& format) {
  for (int i = 0; i < Count(); ++i) {
    if (Get(i) == format) return i;
  }
  xfs_.push_back(MakeXf(format));
  return Count() - 1;
}

// Replaces the format in place, so whatever refers to this index takes the new look. The new
// record has no source text and is therefore written from its fields. Fonts, fills and borders
// used by the old one stay in their lists, which keeps the other indexes valid.
void StyleTable::Set(int index, const CellFormat& format) {
  xfs_.at(size_t(index)) = MakeXf(format);
}

// Rebuilds the lists and puts them in place of the old ones in the loaded text; the other children
// of the root come from that text. Neither the text nor the lists change, so saving twice gives
// the same result.
std::string StyleTable::Save() const {
  std::string numFmts;
  if (!numFmts_.empty()) {
    numFmts = "<numFmts count=\"" + std::to_string(numFmts_.size()) + "\">";
    for (const auto& [id, code] : numFmts_) {
      numFmts += "<numFmt numFmtId=\"" + std::to_string(id) + "\" formatCode=\"";
      AppendXmlAttr(numFmts, code);
      numFmts += "\"/>";
    }
    numFmts += "</numFmts>";
  }
  std::string fonts, fills, borders, xfs;
  WriteList(fonts, "fonts", fonts_, WriteFont);
  WriteList(fills, "fills", fills_, WriteFill);
  WriteList(borders, "borders", borders_, WriteBorder);
  xfs = "<cellXfs count=\"" + std::to_string(xfs_.size()) + "\">";
  for (const auto& x : xfs_) {
    // The ids inside the source text are still right, because records are never removed or
    // renumbered after loading.
    if (!x.raw.empty()) {
      xfs += x.raw;
      continue;
    }
    // The apply flags tell spreadsheet programs to use the values of this record and not those of
    // the cell style named by xfId.
    xfs += "<xf numFmtId=\"" + std::to_string(x.numFmtId) + "\" fontId=\"" +
           std::to_string(x.fontId) + "\" fillId=\"" + std::to_string(x.fillId) + "\" borderId=\"" +
           std::to_string(x.borderId) + "\" xfId=\"" + std::to_string(x.xfId) +
           "\" applyNumberFormat=\"1\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\" "
           "applyAlignment=\"1\">";
    xfs += "<alignment";
    if (x.hAlign > 0 && x.hAlign < int(std::size(kHAligns))) {
      xfs += " horizontal=\"";
      xfs += kHAligns[x.hAlign];
      xfs += '"';
    }
    if (x.vAlign != 2 && x.vAlign >= 0 && x.vAlign < int(std::size(kVAligns))) {
      xfs += " vertical=\"";
      xfs += kVAligns[x.vAlign];
      xfs += '"';
    }
    // Angles the file format cannot hold (181..254) are written as none.
    if (x.rotation > 0 && (x.rotation <= 180 || x.rotation == 255)) {
      xfs += " textRotation=\"" + std::to_string(x.rotation) + "\"";
    }
    if (x.wrap) xfs += " wrapText=\"1\"";
    if (x.indent > 0) xfs += " indent=\"" + std::to_string(x.indent) + "\"";
    if (x.shrink) xfs += " shrinkToFit=\"1\"";
    xfs += "/>";
    // The file format wants protection after alignment. The text is a complete element copied by
    // Load, or empty.
    xfs += x.protectionXml;
    xfs += "</xf>";
  }
  xfs += "</cellXfs>";
  size_t rootEnd = 0;
  auto children = RootChildren(xml_, rootEnd, kPart);
  std::vector<std::pair<std::string_view, std::string>> replace;
  // If no format was added, the original numFmts element stays in the text untouched. The other
  // four lists are always replaced, with unchanged records copied from their source text.
  if (numFmtsChanged_) replace.emplace_back("numFmts", std::move(numFmts));
  replace.emplace_back("fonts", std::move(fonts));
  replace.emplace_back("fills", std::move(fills));
  replace.emplace_back("borders", std::move(borders));
  replace.emplace_back("cellXfs", std::move(xfs));
  return SpliceChildren(xml_, children, rootEnd, kOrder, replace);
}

}  // namespace morvanta
