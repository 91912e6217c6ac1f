// Reading and writing xlsx and xlsm packages: the relationships and content
// types, the workbook part, shared strings, styles and worksheets. Parts the
// model does not read stay in the archive untouched; of the parts it does
// read, the pieces it does not understand are spliced back as written.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/rtl/TextUtils.h"
#include "platform/sheet/Workbook.h"
#include "platform/zip/ZipArchive.h"

namespace morvanta {

namespace {

constexpr std::string_view kNsMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kNsRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelBase =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kCtXlsx =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
constexpr std::string_view kCtXltx =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml";
constexpr std::string_view kCtXlsm = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
constexpr std::string_view kCtSheet =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr std::string_view kCtSst =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
constexpr std::string_view kCtStyles =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";

const std::vector<std::string_view> kWorksheetOrder = {"sheetPr",
                                                       "dimension",
                                                       "sheetViews",
                                                       "sheetFormatPr",
                                                       "cols",
                                                       "sheetData",
                                                       "sheetCalcPr",
                                                       "sheetProtection",
                                                       "protectedRanges",
                                                       "scenarios",
                                                       "autoFilter",
                                                       "sortState",
                                                       "dataConsolidate",
                                                       "customSheetViews",
                                                       "mergeCells",
                                                       "phoneticPr",
                                                       "conditionalFormatting",
                                                       "dataValidations",
                                                       "hyperlinks",
                                                       "printOptions",
                                                       "pageMargins",
                                                       "pageSetup",
                                                       "headerFooter",
                                                       "rowBreaks",
                                                       "colBreaks",
                                                       "customProperties",
                                                       "cellWatches",
                                                       "ignoredErrors",
                                                       "smartTags",
                                                       "drawing",
                                                       "legacyDrawing",
                                                       "legacyDrawingHF",
                                                       "drawingHF",
                                                       "picture",
                                                       "oleObjects",
                                                       "controls",
                                                       "webPublishItems",
                                                       "tableParts",
                                                       "extLst"};

const std::vector<std::string_view> kWorkbookOrder = {"fileVersion",    "fileSharing",
                                                      "workbookPr",     "workbookProtection",
                                                      "bookViews",      "sheets",
                                                      "functionGroups", "externalReferences",
                                                      "definedNames",   "calcPr",
                                                      "oleSize",        "customWorkbookViews",
                                                      "pivotCaches",    "smartTagPr",
                                                      "smartTagTypes",  "webPublishing",
                                                      "fileRecoveryPr", "webPublishObjects",
                                                      "extLst"};

constexpr std::string_view kEmptySheet =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<dimension ref=\"A1\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>"
    "<sheetFormatPr defaultRowHeight=\"12.75\"/><sheetData/>"
    "<pageMargins left=\"0.75\" right=\"0.75\" top=\"1\" bottom=\"1\" header=\"0.5\" "
    "footer=\"0.5\"/></worksheet>";

[[noreturn]] void NotASpreadsheet(const std::string& why) {
  throw ESheetError("Файл не является книгой Excel (" + why + ")");
}

struct Rel {
  std::string id, type, target, extra;
};

std::vector<Rel> ReadRels(std::string_view xml, std::string_view part) {
  std::vector<Rel> out;
  SheetXmlReader r(xml, part);
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t == SheetXmlReader::Token::Start && r.LocalName() == "Relationship") {
      out.push_back({r.Attr("Id"), r.Attr("Type"), r.Attr("Target"),
                     r.RawAttrsExcept({"Id", "Type", "Target"})});
    }
  }
  return out;
}

std::string WriteRels(const std::vector<Rel>& rels) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& rel : rels) {
    out += "<Relationship Id=\"";
    AppendXmlAttr(out, rel.id);
    out += "\" Type=\"";
    AppendXmlAttr(out, rel.type);
    out += "\" Target=\"";
    AppendXmlAttr(out, rel.target);
    out += '"';
    out += rel.extra;
    out += "/>";
  }
  out += "</Relationships>";
  return out;
}

bool RelIs(const Rel& rel, std::string_view kind) {
  std::string_view t = rel.type;
  return t.size() > kind.size() && t.ends_with(kind) && t[t.size() - kind.size() - 1] == '/';
}

// The package path of a relationship target seen from the folder `base`
// ("xl/"); "../" steps up, a leading "/" starts at the root.
std::string ResolveTarget(std::string_view base, std::string_view target) {
  std::string path = target.starts_with("/") ? std::string(target.substr(1))
                                             : std::string(base) + std::string(target);
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

std::string FolderOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string RelsPathOf(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string folder =
      slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string file = std::string(part.substr(slash == std::string_view::npos ? 0 : slash + 1));
  return folder + "_rels/" + file + ".rels";
}

// A target relative to the folder of the workbook part, as writers put it.
std::string RelativeTarget(std::string_view fromFolder, std::string_view part) {
  if (part.starts_with(fromFolder)) return std::string(part.substr(fromFolder.size()));
  return "/" + std::string(part);
}

struct ContentTypes {
  std::vector<std::pair<std::string, std::string>> defaults;   // extension, type
  std::vector<std::pair<std::string, std::string>> overrides;  // part ("/x"), type

  void Read(std::string_view xml) {
    SheetXmlReader r(xml, "[Content_Types].xml");
    for (;;) {
      auto t = r.Next();
      if (t == SheetXmlReader::Token::Eof) break;
      if (t != SheetXmlReader::Token::Start) continue;
      if (r.LocalName() == "Default") {
        defaults.emplace_back(r.Attr("Extension"), r.Attr("ContentType"));
      } else if (r.LocalName() == "Override") {
        overrides.emplace_back(r.Attr("PartName"), r.Attr("ContentType"));
      }
    }
  }
  std::string Of(std::string_view part) const {
    std::string name = "/" + std::string(part);
    for (const auto& [p, t] : overrides) {
      if (SameTextAscii(p, name)) return t;
    }
    size_t dot = part.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : part.substr(dot + 1);
    for (const auto& [e, t] : defaults) {
      if (SameTextAscii(e, ext)) return t;
    }
    return {};
  }
  void Set(std::string_view part, std::string_view type) {
    std::string name = "/" + std::string(part);
    for (auto& [p, t] : overrides) {
      if (SameTextAscii(p, name)) {
        t = type;
        return;
      }
    }
    overrides.emplace_back(name, type);
  }
  void Remove(std::string_view part) {
    std::string name = "/" + std::string(part);
    std::erase_if(overrides, [&](const auto& o) { return SameTextAscii(o.first, name); });
  }
  std::string Write() const {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    for (const auto& [e, t] : defaults) {
      out += "<Default Extension=\"";
      AppendXmlAttr(out, e);
      out += "\" ContentType=\"";
      AppendXmlAttr(out, t);
      out += "\"/>";
    }
    for (const auto& [p, t] : overrides) {
      out += "<Override PartName=\"";
      AppendXmlAttr(out, p);
      out += "\" ContentType=\"";
      AppendXmlAttr(out, t);
      out += "\"/>";
    }
    out += "</Types>";
    return out;
  }
};

// "A1" -> (1, 1); false when the text is no cell reference in the limits.
bool ParseCellRef(std::string_view ref, int32_t& row, int32_t& col) {
  size_t i = 0;
  int64_t c = 0, r = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  size_t letters = i;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + ((ref[i] | 0x20) - 'a' + 1);
    if (c > kMaxSheetCols) return false;
    ++i;
  }
  if (i == letters) return false;
  if (i < ref.size() && ref[i] == '$') ++i;
  size_t digits = i;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
    r = r * 10 + (ref[i] - '0');
    if (r > kMaxSheetRows) return false;
    ++i;
  }
  if (i == digits || i != ref.size() || r < 1) return false;
  row = int32_t(r);
  col = int32_t(c);
  return true;
}

void AppendColName(std::string& out, int32_t col) {
  char buf[4];
  int n = 0;
  while (col > 0) {
    int32_t rem = (col - 1) % 26;
    buf[n++] = char('A' + rem);
    col = (col - 1) / 26;
  }
  while (n > 0) out += buf[--n];
}

void AppendCellRef(std::string& out, int32_t row, int32_t col) {
  AppendColName(out, col);
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, row);
  out.append(buf, r.ptr);
}

bool IsRefChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '!' || static_cast<unsigned char>(c) >= 0x80;
}

// The formula of a cell that shares the formula of a cell (dr, dc) away:
// relative references move by that offset, absolute ones ($) stay.
std::string ShiftFormula(std::string_view f, int32_t dr, int32_t dc) {
  std::string out;
  out.reserve(f.size() + 8);
  size_t i = 0;
  while (i < f.size()) {
    char ch = f[i];
    if (ch == '"' || ch == '\'') {
      size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == ch) {
          if (j + 1 < f.size() && f[j + 1] == ch) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, f.size());
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    bool startsToken = (i == 0 || !IsRefChar(f[i - 1])) || (i > 0 && f[i - 1] == '!');
    if (startsToken && (ch == '$' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) {
      size_t j = i;
      bool colAbs = false, rowAbs = false;
      if (f[j] == '$') {
        colAbs = true;
        ++j;
      }
      size_t lb = j;
      while (j < f.size() && ((f[j] >= 'A' && f[j] <= 'Z') || (f[j] >= 'a' && f[j] <= 'z'))) ++j;
      size_t le = j;
      if (j < f.size() && f[j] == '$') {
        rowAbs = true;
        ++j;
      }
      size_t db = j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') ++j;
      size_t de = j;
      bool isRef = le > lb && le - lb <= 3 && de > db &&
                   (j >= f.size() || (!IsRefChar(f[j]) && f[j] != '('));
      if (isRef) {
        int32_t row = 0, col = 0;
        std::string plain(f.substr(lb, le - lb));
        plain.append(f.substr(db, de - db));
        if (ParseCellRef(plain, row, col)) {
          int32_t nr = rowAbs ? row : row + dr;
          int32_t nc = colAbs ? col : col + dc;
          if (nr >= 1 && nr <= kMaxSheetRows && nc >= 1 && nc <= kMaxSheetCols) {
            if (colAbs) out += '$';
            AppendColName(out, nc);
            if (rowAbs) out += '$';
            out += std::to_string(nr);
          } else {
            out += "#REF!";
          }
          i = j;
          continue;
        }
      }
      // A name or function: copied whole so that its tail is not taken for a reference.
      size_t k = i;
      while (k < f.size() && IsRefChar(f[k])) ++k;
      if (k == i) k = i + 1;
      out.append(f.substr(i, k - i));
      i = k;
      continue;
    }
    out += ch;
    ++i;
  }
  return out;
}

int32_t ToInt32(SheetXmlReader& r, std::string_view text) {
  int32_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) r.Fail("неверное число");
  return v;
}

double ToDouble(SheetXmlReader& r, std::string_view text) {
  double v = 0;
  while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) r.Fail("неверное число");
  return v;
}

}  // namespace

// The package reader and writer; a friend of the model.
struct XlsxIo {
  XlsxIo(Workbook& book, const SheetLimits& bounds) : wb(book), limits(bounds) {}
  Workbook& wb;
  const SheetLimits& limits;
  uint64_t inflated = 0;
  uint64_t cells = 0;
  std::unordered_map<std::string, int> entries;  // exact names of the archive

  std::string ReadPart(ZipArchive& zip, const std::string& name, bool required) {
    auto it = entries.find(name);
    if (it == entries.end()) {
      // Names in relationships and archives may differ in case.
      int found = zip.Find(name);
      if (found < 0) {
        if (required) NotASpreadsheet("нет части " + name);
        return {};
      }
      it = entries.emplace(name, found).first;
    }
    uint64_t room = limits.maxPackageSize - std::min(inflated, limits.maxPackageSize);
    uint64_t cap = std::min(limits.maxPartSize, room);
    try {
      std::string data = zip.Extract(it->second, {}, cap);
      inflated += data.size();
      return data;
    } catch (const EInOutError&) {
      throw ESheetError("Часть " + name + " файла слишком велика");
    } catch (const EZipError& e) {
      throw ESheetError("Файл Excel повреждён: " + e.Message());
    }
  }

  void ReadSharedStrings(std::string_view xml, const std::string& part);
  void ReadWorksheet(Worksheet& ws);
  void ReadWorkbookPart(std::string_view xml);
  void Load(std::string_view bytes);
  std::string WriteWorksheet(Worksheet& ws);
  std::string WriteSharedStrings();
  std::string Save(SheetFileFormat format);
};

void XlsxIo::ReadSharedStrings(std::string_view xml, const std::string& part) {
  SheetXmlReader r(xml, part);
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t != SheetXmlReader::Token::Start || r.Depth() != 2 || r.LocalName() != "si") continue;
    size_t begin = r.TagBegin();
    Workbook::SharedEntry e;
    bool rich = false;
    int depth = r.Depth();
    for (;;) {
      auto u = r.Next();
      if (u == SheetXmlReader::Token::End && r.Depth() == depth) break;
      if (u == SheetXmlReader::Token::Eof) r.Fail("документ не закончен");
      if (u != SheetXmlReader::Token::Start) continue;
      if (r.LocalName() == "t" && r.Depth() <= depth + 2) {
        e.text += r.ElementText();
      } else if (r.LocalName() == "r") {
        rich = true;
      } else if (r.LocalName() == "rPh" || r.LocalName() == "phoneticPr") {
        rich = true;  // phonetic runs are kept but are not part of the text
        r.SkipElement();
      }
    }
    if (rich) e.rawXml.assign(xml.substr(begin, r.TagEnd() - begin));
    wb.sst_.push_back(std::move(e));
  }
}

void XlsxIo::ReadWorksheet(Worksheet& ws) {
  const std::string& xml = ws.xml_;
  SheetXmlReader r(xml, ws.partName_);
  std::unordered_map<int, std::tuple<int32_t, int32_t, std::string>> shared;
  int32_t lastRow = 0;
  bool rootSeen = false;
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t != SheetXmlReader::Token::Start) continue;
    if (r.Depth() == 1) {
      if (r.LocalName() != "worksheet") NotASpreadsheet("лист " + ws.partName_ + " не таблица");
      rootSeen = true;
      continue;
    }
    std::string_view n = r.LocalName();
    if (n == "sheetFormatPr") {
      if (r.HasAttr("defaultColWidth")) {
        ws.defaultColWidth_ = ToDouble(r, r.RawAttr("defaultColWidth"));
      } else if (r.HasAttr("baseColWidth")) {
        // The default width is the base width plus the cell margins.
        ws.defaultColWidth_ = ToDouble(r, r.RawAttr("baseColWidth")) + 0.43;
      }
      if (r.HasAttr("defaultRowHeight")) {
        ws.defaultRowHeight_ = ToDouble(r, r.RawAttr("defaultRowHeight"));
      }
      r.SkipElement();
    } else if (n == "cols") {
      int depth = r.Depth();
      for (;;) {
        auto u = r.Next();
        if (u == SheetXmlReader::Token::End && r.Depth() == depth) break;
        if (u != SheetXmlReader::Token::Start || r.LocalName() != "col") continue;
        int32_t lo = ToInt32(r, r.RawAttr("min")), hi = ToInt32(r, r.RawAttr("max"));
        if (lo < 1 || hi < lo || hi > kMaxSheetCols) r.Fail("неверный диапазон столбцов");
        SheetColumn c;
        c.width = r.HasAttr("width") ? ToDouble(r, r.RawAttr("width")) : -1;
        c.extraAttrs = r.RawAttrsExcept({"min", "max", "width"});
        for (int32_t i = lo; i <= hi; ++i) ws.cols_[i] = c;
      }
    } else if (n == "mergeCells") {
      int depth = r.Depth();
      for (;;) {
        auto u = r.Next();
        if (u == SheetXmlReader::Token::End && r.Depth() == depth) break;
        if (u != SheetXmlReader::Token::Start || r.LocalName() != "mergeCell") continue;
        std::string_view ref = r.RawAttr("ref");
        size_t colon = ref.find(':');
        CellRange m{};
        if (colon == std::string_view::npos || !ParseCellRef(ref.substr(0, colon), m.r1, m.c1) ||
            !ParseCellRef(ref.substr(colon + 1), m.r2, m.c2)) {
          r.Fail("неверная объединённая область");
        }
        if (m.r1 > m.r2) std::swap(m.r1, m.r2);
        if (m.c1 > m.c2) std::swap(m.c1, m.c2);
        ws.merges_.push_back(m);
      }
    } else if (n == "sheetData") {
      int sdDepth = r.Depth();
      for (;;) {
        auto u = r.Next();
        if (u == SheetXmlReader::Token::End && r.Depth() == sdDepth) break;
        if (u == SheetXmlReader::Token::Eof) r.Fail("документ не закончен");
        if (u != SheetXmlReader::Token::Start || r.LocalName() != "row") continue;
        int32_t rowNo = r.HasAttr("r") ? ToInt32(r, r.RawAttr("r")) : lastRow + 1;
        if (rowNo < 1 || rowNo > kMaxSheetRows || rowNo <= lastRow) {
          r.Fail("неверный номер строки");
        }
        lastRow = rowNo;
        SheetRow& row = ws.rows_[rowNo];
        if (r.HasAttr("ht")) row.height = int32_t(std::lround(ToDouble(r, r.RawAttr("ht")) * 20));
        row.extraAttrs = r.RawAttrsExcept({"r", "spans", "ht"});
        int32_t lastCol = 0;
        int rowDepth = r.Depth();
        for (;;) {
          auto v = r.Next();
          if (v == SheetXmlReader::Token::End && r.Depth() == rowDepth) break;
          if (v != SheetXmlReader::Token::Start || r.LocalName() != "c") continue;
          if (++cells > limits.maxCells) throw ESheetError("Слишком много ячеек в книге");
          int32_t cr = rowNo, cc = lastCol + 1;
          if (r.HasAttr("r") && (!ParseCellRef(r.RawAttr("r"), cr, cc) || cr != rowNo)) {
            r.Fail("неверная ссылка на ячейку");
          }
          if (cc <= lastCol || cc > kMaxSheetCols) r.Fail("неверная ссылка на ячейку");
          lastCol = cc;
          Cell& cell = row.cells.emplace_back();
          cell.col = cc;
          if (r.HasAttr("s")) {
            cell.style = ToInt32(r, r.RawAttr("s"));
            if (cell.style < 0 || cell.style >= wb.styles_.Count()) {
              r.Fail("ячейка ссылается на несуществующий формат");
            }
          }
          std::string_view type = r.RawAttr("t");
          std::string value;
          bool hasValue = false;
          int cellDepth = r.Depth();
          for (;;) {
            auto w = r.Next();
            if (w == SheetXmlReader::Token::End && r.Depth() == cellDepth) break;
            if (w != SheetXmlReader::Token::Start) continue;
            std::string_view cn = r.LocalName();
            if (cn == "v") {
              value = r.ElementText();
              hasValue = true;
            } else if (cn == "is") {
              SheetXmlReader::Token x;
              int isDepth = r.Depth();
              while (!((x = r.Next()) == SheetXmlReader::Token::End && r.Depth() == isDepth)) {
                if (x == SheetXmlReader::Token::Start && r.LocalName() == "t") {
                  value += r.ElementText();
                } else if (x == SheetXmlReader::Token::Start && r.LocalName() == "rPh") {
                  r.SkipElement();
                }
              }
              hasValue = true;
            } else if (cn == "f") {
              std::string ft = r.Attr("t");
              std::string si = r.Attr("si");
              std::string ref = r.Attr("ref");
              std::string attrs = r.RawAttrsExcept({"t", "ref", "si"});
              std::string_view keepAttrs = ft == "shared" ? std::string_view(attrs) : "";
              std::string fullAttrs = r.RawAttrsExcept({});
              cell.formula = r.ElementText();
              if (ft == "shared") {
                int id = 0;
                std::from_chars(si.data(), si.data() + si.size(), id);
                if (!ref.empty() || !cell.formula.empty()) {
                  shared[id] = {rowNo, cc, cell.formula};
                } else if (auto m = shared.find(id); m != shared.end()) {
                  cell.formula =
                      ShiftFormula(std::get<2>(m->second), rowNo - std::get<0>(m->second),
                                   cc - std::get<1>(m->second));
                }
                cell.formulaAttrs.assign(keepAttrs);
              } else {
                cell.formulaAttrs = std::move(fullAttrs);
              }
              if (cell.formula.empty() && cell.formulaAttrs.empty()) cell.formulaAttrs = " ";
            }
          }
          // An empty value (a formula never calculated) is no value.
          if (!hasValue || (value.empty() && type != "s" && type != "inlineStr" && type != "str")) {
            continue;
          }
          if (type.empty() || type == "n") {
            cell.kind = CellKind::Number;
            cell.number = ToDouble(r, value);
          } else if (type == "s") {
            int32_t idx = ToInt32(r, value);
            if (idx < 0 || idx >= int32_t(wb.sst_.size())) r.Fail("неверный номер строки текста");
            cell.kind = CellKind::String;
            cell.sst = idx;
          } else if (type == "inlineStr") {
            cell.kind = CellKind::String;
            cell.inlineString = true;
            cell.text = std::move(value);
          } else if (type == "str" || type == "d") {
            cell.kind = CellKind::String;
            cell.inlineString = true;
            cell.text = std::move(value);
          } else if (type == "b") {
            cell.kind = CellKind::Boolean;
            cell.number = value == "1" || value == "true" ? 1 : 0;
          } else if (type == "e") {
            cell.kind = CellKind::Error;
            cell.text = std::move(value);
          } else {
            r.Fail("неизвестный тип ячейки");
          }
        }
      }
    } else {
      r.SkipElement();
    }
  }
  if (!rootSeen) NotASpreadsheet("пустой лист " + ws.partName_);
  ws.changed_ = false;
}

void XlsxIo::ReadWorkbookPart(std::string_view xml) {
  SheetXmlReader r(xml, wb.workbookPart_);
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t != SheetXmlReader::Token::Start) continue;
    if (r.LocalName() == "sheet" && r.Depth() == 3) {
      auto ws = std::make_unique<Worksheet>();
      ws->name = r.Attr("name");
      ws->sheetId_ = r.HasAttr("sheetId") ? ToInt32(r, r.RawAttr("sheetId")) : 0;
      ws->relId_ = r.Attr("id");
      ws->entryAttrs_ = r.RawAttrsExcept({"name", "sheetId", "id", "r"});  // r: xmlns:r
      wb.sheets_.push_back(std::move(ws));
    } else if (r.LocalName() == "workbookView" && r.HasAttr("activeTab")) {
      wb.active_ = ToInt32(r, r.RawAttr("activeTab"));
    }
  }
}

void XlsxIo::Load(std::string_view bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "PK\x03\x04", 4) != 0) {
    NotASpreadsheet("не zip-пакет");
  }
  std::unique_ptr<ZipArchive> zip;
  try {
    zip = std::make_unique<ZipArchive>(bytes);
    for (int i = 0; i < zip->Count(); ++i) entries.emplace(zip->EntryName(i), i);
  } catch (const EZipError& e) {
    NotASpreadsheet(e.Message());
  }
  wb.contentTypesXml_ = ReadPart(*zip, "[Content_Types].xml", true);
  ContentTypes types;
  types.Read(wb.contentTypesXml_);
  wb.workbookPart_ = "xl/workbook.xml";
  for (const auto& rel : ReadRels(ReadPart(*zip, "_rels/.rels", true), "_rels/.rels")) {
    if (RelIs(rel, "officeDocument")) wb.workbookPart_ = ResolveTarget("", rel.target);
  }
  std::string mainType = types.Of(wb.workbookPart_);
  if (mainType == kCtXlsm) {
    wb.loadedFormat_ = SheetFileFormat::Xlsm;
  } else if (mainType == kCtXlsx || mainType == kCtXltx) {
    wb.loadedFormat_ = SheetFileFormat::Xlsx;
  } else {
    NotASpreadsheet("пакет не содержит книги");
  }
  std::string base = FolderOf(wb.workbookPart_);
  std::string relsPath = RelsPathOf(wb.workbookPart_);
  wb.workbookRelsXml_ = ReadPart(*zip, relsPath, true);
  auto rels = ReadRels(wb.workbookRelsXml_, relsPath);
  wb.workbookXml_ = ReadPart(*zip, wb.workbookPart_, true);
  ReadWorkbookPart(wb.workbookXml_);
  if (wb.sheets_.empty()) NotASpreadsheet("в книге нет листов");
  for (const auto& rel : rels) {
    if (RelIs(rel, "styles")) wb.stylesPart_ = ResolveTarget(base, rel.target);
    if (RelIs(rel, "sharedStrings")) wb.sstPart_ = ResolveTarget(base, rel.target);
  }
  if (!wb.stylesPart_.empty()) {
    std::string styles = ReadPart(*zip, wb.stylesPart_, false);
    if (!styles.empty()) wb.styles_.Load(styles);
  }
  if (!wb.sstPart_.empty()) {
    std::string sst = ReadPart(*zip, wb.sstPart_, false);
    if (!sst.empty()) ReadSharedStrings(sst, wb.sstPart_);
  }
  for (auto& ws : wb.sheets_) {
    for (const auto& rel : rels) {
      if (rel.id == ws->relId_) ws->partName_ = ResolveTarget(base, rel.target);
    }
    if (ws->partName_.empty()) NotASpreadsheet("лист \"" + ws->name + "\" без части");
    ws->xml_ = ReadPart(*zip, ws->partName_, true);
    ReadWorksheet(*ws);
  }
  if (wb.active_ < 0 || wb.active_ >= wb.SheetCount()) wb.active_ = 0;
  wb.package_ = std::move(zip);
}

std::string XlsxIo::WriteWorksheet(Worksheet& ws) {
  std::string data;
  data.reserve(64 + ws.rows_.size() * 64);
  data += "<sheetData>";
  std::string num;
  for (auto& [rowNo, row] : ws.rows_) {
    if (row.cells.empty() && row.height < 0 && row.extraAttrs.empty()) continue;
    data += "<row r=\"";
    data += std::to_string(rowNo);
    data += '"';
    if (row.height >= 0) {
      data += " ht=\"";
      AppendXmlNumber(data, row.height / 20.0);
      data += '"';
    }
    data += row.extraAttrs;
    if (row.cells.empty()) {
      data += "/>";
      continue;
    }
    data += '>';
    for (const Cell& c : row.cells) {
      data += "<c r=\"";
      AppendCellRef(data, rowNo, c.col);
      data += '"';
      if (c.style != 0) {
        data += " s=\"";
        data += std::to_string(c.style);
        data += '"';
      }
      bool hasFormula = !c.formula.empty() || !c.formulaAttrs.empty();
      switch (c.kind) {
        case CellKind::String:
          if (hasFormula) {
            data += " t=\"str\"";
          } else if (c.sst >= 0) {
            data += " t=\"s\"";
          } else {
            data += " t=\"inlineStr\"";
          }
          break;
        case CellKind::Boolean:
          data += " t=\"b\"";
          break;
        case CellKind::Error:
          data += " t=\"e\"";
          break;
        default:
          break;
      }
      if (c.kind == CellKind::Empty && !hasFormula) {
        data += "/>";
        continue;
      }
      data += '>';
      if (hasFormula) {
        std::string_view attrs = c.formulaAttrs == " " ? "" : std::string_view(c.formulaAttrs);
        data += "<f";
        data += attrs;
        data += '>';
        AppendXmlText(data, c.formula);
        data += "</f>";
      }
      switch (c.kind) {
        case CellKind::Number:
          data += "<v>";
          AppendXmlNumber(data, c.number);
          data += "</v>";
          break;
        case CellKind::Boolean:
          data += c.number != 0 ? "<v>1</v>" : "<v>0</v>";
          break;
        case CellKind::Error:
          data += "<v>";
          AppendXmlText(data, c.text);
          data += "</v>";
          break;
        case CellKind::String:
          if (!hasFormula && c.sst >= 0) {
            data += "<v>";
            data += std::to_string(c.sst);
            data += "</v>";
          } else if (hasFormula) {
            data += "<v>";
            AppendXmlText(data, wb.CellText(c));
            data += "</v>";
          } else {
            data += "<is><t xml:space=\"preserve\">";
            AppendXmlText(data, c.text);
            data += "</t></is>";
          }
          break;
        default:
          break;
      }
      data += "</c>";
    }
    data += "</row>";
  }
  data += "</sheetData>";

  int32_t maxRow = 0, maxCol = 0;
  for (const auto& [rowNo, row] : ws.rows_) {
    if (row.cells.empty()) continue;
    maxRow = rowNo;
    maxCol = std::max(maxCol, row.cells.back().col);
  }
  std::string dimension = "<dimension ref=\"";
  if (maxRow == 0) {
    dimension += "A1";
  } else {
    dimension += "A1:";
    AppendCellRef(dimension, maxRow, maxCol);
  }
  dimension += "\"/>";

  std::string cols;
  if (!ws.cols_.empty()) {
    cols = "<cols>";
    auto it = ws.cols_.begin();
    while (it != ws.cols_.end()) {
      auto end = std::next(it);
      int32_t last = it->first;
      while (end != ws.cols_.end() && end->first == last + 1 && end->second == it->second) {
        last = end->first;
        ++end;
      }
      cols += "<col min=\"" + std::to_string(it->first) + "\" max=\"" + std::to_string(last) + "\"";
      if (it->second.width >= 0) {
        cols += " width=\"";
        AppendXmlNumber(cols, it->second.width);
        cols += '"';
      }
      cols += it->second.extraAttrs;
      cols += "/>";
      it = end;
    }
    cols += "</cols>";
  }

  std::string merges;
  if (!ws.merges_.empty()) {
    merges = "<mergeCells count=\"" + std::to_string(ws.merges_.size()) + "\">";
    for (const auto& m : ws.merges_) {
      merges += "<mergeCell ref=\"";
      AppendCellRef(merges, m.r1, m.c1);
      merges += ':';
      AppendCellRef(merges, m.r2, m.c2);
      merges += "\"/>";
    }
    merges += "</mergeCells>";
  }
  size_t rootEnd = 0;
  auto children = RootChildren(ws.xml_, rootEnd, ws.partName_);
  std::vector<std::pair<std::string_view, std::string>> replace;
  replace.emplace_back("dimension", std::move(dimension));
  replace.emplace_back("cols", std::move(cols));
  replace.emplace_back("sheetData", std::move(data));
  replace.emplace_back("mergeCells", std::move(merges));
  return SpliceChildren(ws.xml_, children, rootEnd, kWorksheetOrder, replace);
}

std::string XlsxIo::WriteSharedStrings() {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"";
  out += kNsMain;
  out += "\" uniqueCount=\"" + std::to_string(wb.sst_.size()) + "\">";
  for (const auto& e : wb.sst_) {
    if (!e.rawXml.empty()) {
      out += e.rawXml;
      continue;
    }
    out += "<si><t xml:space=\"preserve\">";
    AppendXmlText(out, e.text);
    out += "</t></si>";
  }
  out += "</sst>";
  return out;
}

std::string XlsxIo::Save(SheetFileFormat format) {
  ZipArchive& zip = *wb.package_;
  ContentTypes types;
  types.Read(wb.contentTypesXml_);
  std::string base = FolderOf(wb.workbookPart_);
  std::string relsPath = RelsPathOf(wb.workbookPart_);
  auto rels = ReadRels(wb.workbookRelsXml_, relsPath);
  auto removePart = [&](const std::string& part) {
    int i = zip.Find(part);
    if (i >= 0) zip.Delete(i);
    types.Remove(part);
  };

  // Deleted sheets leave the package with their relationships.
  for (const auto& ws : wb.deletedSheets_) {
    if (ws->partName_.empty()) continue;
    removePart(ws->partName_);
    std::erase_if(rels, [&](const Rel& r) { return r.id == ws->relId_; });
  }
  // The calculation chain lists formula cells; it is rebuilt by the reader.
  for (const auto& rel : rels) {
    if (RelIs(rel, "calcChain")) removePart(ResolveTarget(base, rel.target));
  }
  std::erase_if(rels, [](const Rel& r) { return RelIs(r, "calcChain"); });
  if (format == SheetFileFormat::Xlsx) {
    for (const auto& rel : rels) {
      if (RelIs(rel, "vbaProject")) removePart(ResolveTarget(base, rel.target));
    }
    std::erase_if(rels, [](const Rel& r) { return RelIs(r, "vbaProject"); });
  }
  types.Set(wb.workbookPart_, format == SheetFileFormat::Xlsm ? kCtXlsm : kCtXlsx);

  auto newRelId = [&]() {
    for (int n = int(rels.size()) + 1;; ++n) {
      std::string id = "rId" + std::to_string(n);
      if (std::none_of(rels.begin(), rels.end(), [&](const Rel& r) { return r.id == id; })) {
        return id;
      }
    }
  };
  int maxSheetId = 0;
  for (const auto& ws : wb.sheets_) maxSheetId = std::max(maxSheetId, ws->sheetId_);
  for (auto& ws : wb.sheets_) {
    if (!ws->partName_.empty()) continue;
    for (int n = 1;; ++n) {
      std::string part = base + "worksheets/sheet" + std::to_string(n) + ".xml";
      bool used = zip.Find(part) >= 0;
      for (const auto& other : wb.sheets_) used = used || other->partName_ == part;
      if (!used) {
        ws->partName_ = part;
        break;
      }
    }
    ws->relId_ = newRelId();
    ws->sheetId_ = ++maxSheetId;
    ws->xml_.assign(kEmptySheet);
    ws->changed_ = true;
    rels.push_back(
        {ws->relId_, std::string(kRelBase) + "worksheet", RelativeTarget(base, ws->partName_), {}});
    types.Set(ws->partName_, kCtSheet);
  }
  for (auto& ws : wb.sheets_) {
    if (ws->changed_) zip.Add(ws->partName_, WriteWorksheet(*ws));
  }
  if (!wb.sst_.empty() || !wb.sstPart_.empty()) {
    if (wb.sstPart_.empty()) {
      wb.sstPart_ = base + "sharedStrings.xml";
      rels.push_back({newRelId(),
                      std::string(kRelBase) + "sharedStrings",
                      RelativeTarget(base, wb.sstPart_),
                      {}});
      types.Set(wb.sstPart_, kCtSst);
    }
    zip.Add(wb.sstPart_, WriteSharedStrings());
  }
  if (wb.stylesPart_.empty()) {
    wb.stylesPart_ = base + "styles.xml";
    rels.push_back(
        {newRelId(), std::string(kRelBase) + "styles", RelativeTarget(base, wb.stylesPart_), {}});
    types.Set(wb.stylesPart_, kCtStyles);
  }
  zip.Add(wb.stylesPart_, wb.styles_.Save());

  // The workbook part: its sheet list, the active tab, the names local to
  // deleted sheets and the request to calculate when formulas changed.
  size_t rootEnd = 0;
  auto children = RootChildren(wb.workbookXml_, rootEnd, wb.workbookPart_);
  std::vector<std::pair<std::string_view, std::string>> replace;
  std::string sheets = "<sheets>";
  for (const auto& ws : wb.sheets_) {
    sheets += "<sheet name=\"";
    AppendXmlAttr(sheets, ws->name);
    sheets += "\" sheetId=\"" + std::to_string(ws->sheetId_) + "\"";
    sheets += ws->entryAttrs_;
    // The prefix is bound here: writers bind the namespace at different levels.
    sheets += " xmlns:r=\"";
    sheets += kNsRel;
    sheets += "\" r:id=\"";
    AppendXmlAttr(sheets, ws->relId_);
    sheets += "\"/>";
  }
  sheets += "</sheets>";
  std::string bookViews, definedNames, calcPr;
  for (const auto& c : children) {
    std::string_view text(wb.workbookXml_.data() + c.begin, c.end - c.begin);
    if (c.name == "bookViews") {
      SheetXmlReader r(text, wb.workbookPart_);
      bookViews = "<bookViews>";
      for (;;) {
        auto t = r.Next();
        if (t == SheetXmlReader::Token::Eof) break;
        if (t == SheetXmlReader::Token::Start && r.Depth() == 2) {
          bookViews += "<workbookView";
          bookViews += r.RawAttrsExcept({"activeTab", "firstSheet"});
          bookViews += " activeTab=\"" + std::to_string(wb.active_) + "\"";
          size_t inner = r.TagEnd();
          bool empty = r.IsEmptyElement();
          r.SkipElement();
          if (empty) {
            bookViews += "/>";
          } else {
            bookViews += '>';
            bookViews += text.substr(inner, r.TagEnd() - inner);
          }
        }
      }
      bookViews += "</bookViews>";
    } else if (c.name == "definedNames" && !wb.deletedIndexes_.empty()) {
      SheetXmlReader r(text, wb.workbookPart_);
      definedNames = "<definedNames>";
      bool any = false;
      for (;;) {
        auto t = r.Next();
        if (t == SheetXmlReader::Token::Eof) break;
        if (t != SheetXmlReader::Token::Start || r.Depth() != 2) continue;
        size_t begin = r.TagBegin();
        bool hasLocal = r.HasAttr("localSheetId");
        int local = hasLocal ? ToInt32(r, r.RawAttr("localSheetId")) : -1;
        std::string attrs = r.RawAttrsExcept({"localSheetId"});
        size_t inner = r.TagEnd();
        r.SkipElement();
        if (hasLocal) {
          bool dropped = false;
          for (int d : wb.deletedIndexes_) {
            if (local == d) {
              dropped = true;
              break;
            }
            if (local > d) --local;
          }
          if (dropped) continue;
          definedNames +=
              "<definedName" + attrs + " localSheetId=\"" + std::to_string(local) + "\">";
          definedNames += text.substr(inner, r.TagBegin() - inner);
          definedNames += "</definedName>";
        } else {
          definedNames += text.substr(begin, r.TagEnd() - begin);
        }
        any = true;
      }
      definedNames += "</definedNames>";
      if (!any) definedNames = " ";  // an empty list is not allowed: the element goes
    } else if (c.name == "calcPr" && wb.needsCalc_) {
      SheetXmlReader r(text, wb.workbookPart_);
      r.Next();
      calcPr = "<calcPr" + r.RawAttrsExcept({"fullCalcOnLoad"}) + " fullCalcOnLoad=\"1\"/>";
    }
  }
  if (wb.needsCalc_ && calcPr.empty()) calcPr = "<calcPr fullCalcOnLoad=\"1\"/>";
  replace.emplace_back("bookViews", std::move(bookViews));
  replace.emplace_back("sheets", std::move(sheets));
  if (!definedNames.empty()) replace.emplace_back("definedNames", std::move(definedNames));
  if (!calcPr.empty()) replace.emplace_back("calcPr", std::move(calcPr));
  std::string workbookXml =
      SpliceChildren(wb.workbookXml_, children, rootEnd, kWorkbookOrder, replace);
  // A deleted definedNames list was replaced by a blank.
  if (auto p = workbookXml.find("<definedNames> </definedNames>"); p != std::string::npos) {
    workbookXml.erase(p, std::strlen("<definedNames> </definedNames>"));
  }
  zip.Add(wb.workbookPart_, workbookXml);
  zip.Add(relsPath, WriteRels(rels));
  zip.Add("[Content_Types].xml", types.Write());

  // The saved state is the new starting point.
  wb.workbookXml_ = std::move(workbookXml);
  wb.workbookRelsXml_ = WriteRels(rels);
  wb.contentTypesXml_ = types.Write();
  wb.deletedSheets_.clear();
  wb.deletedIndexes_.clear();
  return zip.ToBytes();
}

void Workbook::LoadXlsx(std::string_view bytes, const SheetLimits& limits) {
  Workbook fresh{Bare{}};
  XlsxIo io(fresh, limits);
  io.Load(bytes);
  *this = std::move(fresh);
}

void Workbook::New(int sheets) {
  sheets = std::max(sheets, 1);
  ZipArchive zip;
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"";
  types += kCtXlsx;
  types += "\"/><Override PartName=\"/xl/styles.xml\" ContentType=\"";
  types += kCtStyles;
  types += "\"/>";
  std::vector<Rel> rels;
  std::string book =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook xmlns=\"";
  book += kNsMain;
  book += "\" xmlns:r=\"";
  book += kNsRel;
  book += "\"><bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>";
  for (int i = 1; i <= sheets; ++i) {
    std::string n = std::to_string(i);
    std::string part = "xl/worksheets/sheet" + n + ".xml";
    zip.Add(part, std::string(kEmptySheet));
    types += "<Override PartName=\"/" + part + "\" ContentType=\"";
    types += kCtSheet;
    types += "\"/>";
    rels.push_back(
        {"rId" + n, std::string(kRelBase) + "worksheet", "worksheets/sheet" + n + ".xml", {}});
    book += "<sheet name=\"Sheet" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
  }
  book += "</sheets></workbook>";
  types += "</Types>";
  rels.push_back(
      {"rId" + std::to_string(sheets + 1), std::string(kRelBase) + "styles", "styles.xml", {}});
  zip.Add("[Content_Types].xml", types);
  zip.Add("_rels/.rels",
          WriteRels({{"rId1", std::string(kRelBase) + "officeDocument", "xl/workbook.xml", {}}}));
  zip.Add("xl/workbook.xml", book);
  zip.Add("xl/_rels/workbook.xml.rels", WriteRels(rels));
  zip.Add("xl/styles.xml", StyleTable().Save());
  LoadXlsx(zip.ToBytes());
}

std::string Workbook::SaveXlsx(SheetFileFormat format) {
  if (format != SheetFileFormat::Xlsm) format = SheetFileFormat::Xlsx;
  SheetLimits limits;
  XlsxIo io(*this, limits);
  try {
    return io.Save(format);
  } catch (const EZipError& e) {
    throw ESheetError("Ошибка записи файла Excel: " + e.Message());
  }
}

}  // namespace morvanta
