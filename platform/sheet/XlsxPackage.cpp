// Reading and writing xlsx and xlsm packages: the relationships and content
// types, the workbook part, shared strings, styles and worksheets. Parts the
// model does not read stay in the archive untouched; of the parts it does
// read, the pieces it does not understand are spliced back as written.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/rtl/TextUtils.h"
#include "platform/sheet/CellRef.h"
#include "platform/sheet/XlsxIo.h"
#include "platform/zip/ZipArchive.h"

namespace morvanta {

namespace {

constexpr std::string_view kNsMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kNsRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Ends in a slash on purpose: AddRel and New append the bare kind, and RelIs looks for that slash
// before the kind.
constexpr std::string_view kRelBase =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// The types of the workbook part that Load accepts. A template (kCtXltx) loads as Xlsx, and
// DropParts then writes kCtXlsx or kCtXlsm, so a saved template becomes an ordinary workbook.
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

// The child order the schema demands inside the workbook element. SpliceChildren gets it so that
// an element the source lacks, such as a calcPr added on save, can be put in its proper place.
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

// The starting text of a sheet part. New stores it as it is; PlaceNewSheets uses it as the base
// text of a sheet that has never had a part.
constexpr std::string_view kEmptySheet =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<dimension ref=\"A1\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>"
    "<sheetFormatPr defaultRowHeight=\"12.75\"/><sheetData/>"
    "<pageMargins left=\"0.75\" right=\"0.75\" top=\"1\" bottom=\"1\" header=\"0.5\" "
    "footer=\"0.5\"/></worksheet>";

// extra holds the remaining attributes as raw text, for example TargetMode, so that they survive a
// save. WriteRels puts it straight after a closing quote, so it must be empty or start with a
// blank.
struct Rel {
  std::string id, type, target, extra;
};

// Keeps document order and duplicates. Id, Type and Target are escaped again by WriteRels, while
// the other attributes are kept raw and must not be escaped twice.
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

// Compares only the last segment of the type, so the namespace before it does not matter. The
// slash check stops partial matches: kind "sheet" does not match ".../worksheet", where the
// character before it is 'k'. The size test keeps the index from wrapping below zero.
bool RelIs(const Rel& rel, std::string_view kind) {
  std::string_view t = rel.type;
  return t.size() > kind.size() && t.ends_with(kind) && t[t.size() - kind.size() - 1] == '/';
}

// The package path of a relationship target seen from the folder `base`
// ("xl/"); "../" steps up, a leading "/" starts at the root.
std::string ResolveTarget(std::string_view base, std::string_view target) {
  // Example: base "xl/worksheets/" and target "../drawings/drawing1.xml" join to
  // "xl/worksheets/../drawings/drawing1.xml"; the ".." pops "worksheets", which leaves
  // "xl/drawings/drawing1.xml". The base must be empty or end in a slash, as FolderOf returns it.
  std::string path = target.starts_with("/") ? std::string(target.substr(1))
                                             : std::string(base) + std::string(target);
  std::vector<std::string> segs;
  size_t i = 0;
  // The last segment has no slash after it: j becomes the length, and i = j + 1 then goes past the
  // end and stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      // Steps above the root are ignored, so the result never starts with "..".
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

// The folder keeps its trailing slash, and a part at the root gives "". ResolveTarget and
// RelativeTarget both count on this form.
std::string FolderOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels".
std::string RelsPathOf(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string folder =
      slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string file = std::string(part.substr(slash == std::string_view::npos ? 0 : slash + 1));
  return folder + "_rels/" + file + ".rels";
}

// A target relative to the folder of the workbook part, as writers put it.
std::string RelativeTarget(std::string_view fromFolder, std::string_view part) {
  // With the folder "xl/", "xl/styles.xml" becomes "styles.xml", while a part outside it gets a
  // leading slash and counts from the root. ResolveTarget turns both forms back into the same
  // path.
  if (part.starts_with(fromFolder)) return std::string(part.substr(fromFolder.size()));
  return "/" + std::string(part);
}

// Part names are passed in without the leading slash, as the archive has them; the methods add it
// to match the PartName form. Both lists keep their order, so Write gives the entries back in the
// order they were read.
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
  // An override for the exact part wins over the default for its extension, and both compare
  // without ASCII case. The result is empty when neither is listed, which makes Load reject a
  // workbook part without a type.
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
  // Changes an existing override in place, so that a part does not end up with two entries.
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
  // Only the override goes. A default covers every part with that extension, so it has to stay for
  // the others.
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

}  // namespace

std::string XlsxIo::ReadPart(ZipArchive& zip, const std::string& name, bool required) {
  // The exact name is tried first; zip.Find is the fallback. A name found that way is cached under
  // the requested spelling, so the next lookup is direct.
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
  return ReadEntry(zip, it->second, name);
}

std::string XlsxIo::ReadEntry(ZipArchive& zip, int index, const std::string& name) {
  // Recorded so that the last pass of Load does not inflate the entry again and charge it twice
  // against the package limit.
  readEntries.insert(index);
  // The min keeps the unsigned subtraction from wrapping. With a package limit of 100, a part
  // limit of 50 and 70 already inflated, the room is 30 and so is the cap.
  uint64_t room = limits.maxPackageSize - std::min(inflated, limits.maxPackageSize);
  uint64_t cap = std::min(limits.maxPartSize, room);
  try {
    std::string data = zip.Extract(index, {}, cap);
    inflated += data.size();
    return data;
  } catch (const EInOutError&) {
    // An I/O error from Extract is reported as the cap being exceeded; damage to the archive
    // arrives as EZipError and gets its own message.
    throw ESheetError("Часть " + name + " файла слишком велика");
  } catch (const EZipError& e) {
    throw ESheetError("Файл Excel повреждён: " + e.Message());
  }
}

// Adds one entry for each si in document order, the empty ones included. Cells name a shared
// string by its position, so skipping or reordering an entry would shift the text of the cells
// after it.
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
      // A plain t is a child of si and a rich one sits inside r. With si at depth 2 these are
      // depths 3 and 4, and the pieces are joined in order into one text.
      if (r.LocalName() == "t" && r.Depth() <= depth + 2) {
        e.text += r.ElementText();
      } else if (r.LocalName() == "r") {
        rich = true;
      } else if (r.LocalName() == "rPh" || r.LocalName() == "phoneticPr") {
        rich = true;  // phonetic runs are kept but are not part of the text
        // The t inside rPh is also at depth + 2, so without the skip its reading aid would be
        // added to the cell text.
        r.SkipElement();
      }
    }
    // The reader now stands on the closing tag, so the slice covers the whole si element.
    // WriteSharedStrings writes it back unchanged, which keeps the run formatting that e.text has
    // lost.
    if (rich) e.rawXml.assign(xml.substr(begin, r.TagEnd() - begin));
    wb.sst_.push_back(std::move(e));
  }
}

// Collects the sheets in tab order but reads none of them. The active tab is stored unchecked
// here, because Load can test its range only once the sheets are counted.
void XlsxIo::ReadWorkbookPart(std::string_view xml) {
  SheetXmlReader r(xml, wb.workbookPart_);
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t != SheetXmlReader::Token::Start) continue;
    // Depth 3 is workbook, sheets, sheet; an element of the same name at another level is not a
    // sheet of the book.
    if (r.LocalName() == "sheet" && r.Depth() == 3) {
      auto ws = std::make_unique<Worksheet>();
      ws->name = r.Attr("name");
      ws->sheetId_ = r.HasAttr("sheetId") ? r.ToInt(r.RawAttr("sheetId")) : 0;
      ws->relId_ = r.Attr("id");
      // What is left, such as the state of a hidden sheet, is written back raw by WorkbookPartXml.
      // That method writes the excluded attributes itself, and keeping them here would put them
      // into the tag twice, which is not well-formed XML.
      ws->entryAttrs_ = r.RawAttrsExcept({"name", "sheetId", "id", "r"});  // r: xmlns:r
      wb.sheets_.push_back(std::move(ws));
    } else if (r.LocalName() == "workbookView" && r.HasAttr("activeTab")) {
      wb.active_ = r.ToInt(r.RawAttr("activeTab"));
    } else if (r.LocalName() == "workbookPr" && r.HasAttr("date1904")) {
      std::string v = r.Attr("date1904");
      wb.date1904_ = v == "1" || v == "true";
    }
  }
}

// The order matters: the content types and package relationships find the workbook part, its
// relationships then locate the other parts, and styles and shared strings are read before the
// worksheets, whose cells refer to both by index.
void XlsxIo::Load(std::string_view bytes) {
  // The size is tested first because memcmp reads four bytes.
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "PK\x03\x04", 4) != 0) {
    NotASpreadsheet("не zip-пакет");
  }
  std::unique_ptr<ZipArchive> zip;
  try {
    zip = std::make_unique<ZipArchive>(bytes);
    // emplace keeps the first index when a name occurs twice, so ReadPart reads the first entry;
    // the later one is still inflated by the pass at the end.
    for (int i = 0; i < zip->Count(); ++i) entries.emplace(zip->EntryName(i), i);
  } catch (const EZipError& e) {
    NotASpreadsheet(e.Message());
  }
  wb.contentTypesXml_ = ReadPart(*zip, "[Content_Types].xml", true);
  ContentTypes types;
  types.Read(wb.contentTypesXml_);
  wb.workbookPart_ = "xl/workbook.xml";
  // These targets count from the package root, hence the empty base. Without an officeDocument
  // relationship the usual path set above stays in force.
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
    // Targets are relative to the workbook part's folder, not to the root: "styles.xml" with the
    // base "xl/" is "xl/styles.xml".
    if (RelIs(rel, "styles")) wb.stylesPart_ = ResolveTarget(base, rel.target);
    if (RelIs(rel, "sharedStrings")) wb.sstPart_ = ResolveTarget(base, rel.target);
  }
  if (!wb.stylesPart_.empty()) {
    // The part is optional: if the relationship names one that is absent, the book keeps the
    // styles it already has, and the path stays set as the place where WriteModelParts will write
    // them.
    std::string styles = ReadPart(*zip, wb.stylesPart_, false);
    if (!styles.empty()) wb.styles_.Load(styles);
  }
  if (!wb.sstPart_.empty()) {
    std::string sst = ReadPart(*zip, wb.sstPart_, false);
    if (!sst.empty()) ReadSharedStrings(sst, wb.sstPart_);
  }
  for (auto& ws : wb.sheets_) {
    for (const auto& rel : rels) {
      // The sheet list holds only a relationship id; the path comes from the workbook's
      // relationships. A sheet whose id is not found there stops the load.
      if (rel.id == ws->relId_) ws->partName_ = ResolveTarget(base, rel.target);
    }
    if (ws->partName_.empty()) NotASpreadsheet("лист \"" + ws->name + "\" без части");
    ws->xml_ = ReadPart(*zip, ws->partName_, true);
    ReadWorksheet(*ws);
  }
  // An active tab of 5 in a book of three sheets becomes 0. WriteModelParts indexes sheets_ with
  // this value without a further check, so it must be in range.
  if (wb.active_ < 0 || wb.active_ >= wb.SheetCount()) wb.active_ = 0;
  // The parts the model leaves alone are copied when the book is saved: a
  // damaged one must fail here, not a save after the caller's changes.
  for (int i = 0; i < zip->Count(); ++i) {
    if (!readEntries.contains(i)) ReadEntry(*zip, i, zip->EntryName(i));
  }
  // The book takes over the archive only after every entry has been inflated. Save and
  // DrawingParts work on this same object later.
  wb.package_ = std::move(zip);
}

// Entries go out in the order of sst_, so the indexes held by cells stay valid.
std::string XlsxIo::WriteSharedStrings() {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"";
  out += kNsMain;
  out += "\" uniqueCount=\"" + std::to_string(wb.sst_.size()) + "\">";
  for (const auto& e : wb.sst_) {
    // For an entry with raw XML the text field is not written; a change to the text alone would
    // not reach the file.
    if (!e.rawXml.empty()) {
      out += e.rawXml;
      continue;
    }
    // Without xml:space a reader may drop blanks at the start or end of the text.
    out += "<si><t xml:space=\"preserve\">";
    AppendXmlText(out, e.text);
    out += "</t></si>";
  }
  out += "</sst>";
  return out;
}

// The package being saved: its relationships from the workbook part and its
// content types, changed step by step before they are written.
struct XlsxIo::SavedPackage {
  // A reference to the book's own archive, not a copy: the steps of Save edit it in place, and the
  // next save starts from the result.
  ZipArchive& zip;
  ContentTypes types;
  std::string base;      // the workbook part's folder
  std::string relsPath;  // the workbook part's relationships
  std::vector<Rel> rels;

  // Accepts a part that is not in the archive. The content type goes in either case, since an
  // override must not name a part that is gone.
  void RemovePart(const std::string& part) {
    int i = zip.Find(part);
    if (i >= 0) zip.Delete(i);
    types.Remove(part);
  }
  // Removes the parts of a kind of relationship, and the relationships.
  void RemoveRelated(std::string_view kind) {
    // The parts go first, while the relationships still tell where they are.
    for (const auto& rel : rels) {
      if (RelIs(rel, kind)) RemovePart(ResolveTarget(base, rel.target));
    }
    std::erase_if(rels, [&](const Rel& r) { return RelIs(r, kind); });
  }
  std::string NewRelId() const {
    // Starts at one more than the count and moves up to a free id: with rId1, rId2 and rId4 it
    // tries rId4, finds it taken and returns rId5. The id is not reserved, so the caller has to
    // pass it to AddRel before asking for another.
    for (int n = int(rels.size()) + 1;; ++n) {
      std::string id = "rId" + std::to_string(n);
      if (std::none_of(rels.begin(), rels.end(), [&](const Rel& r) { return r.id == id; })) {
        return id;
      }
    }
  }
  void AddRel(const std::string& id, std::string_view kind, const std::string& part) {
    rels.push_back({id, std::string(kRelBase) + std::string(kind), RelativeTarget(base, part), {}});
  }
};

namespace {

// The workbook part's view list with the active tab set.
std::string BookViewsXml(std::string_view text, const std::string& part, int active) {
  SheetXmlReader r(text, part);
  std::string out = "<bookViews>";
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t != SheetXmlReader::Token::Start || r.Depth() != 2) continue;
    out += "<workbookView";
    // firstSheet is a tab position as well; it is left out rather than adjusted when sheets come
    // and go.
    out += r.RawAttrsExcept({"activeTab", "firstSheet"});
    out += " activeTab=\"" + std::to_string(active) + "\"";
    // Taken before SkipElement moves the reader. The slice below runs from the end of the start
    // tag to the end of the closing tag, so the closing tag comes along with the content.
    size_t inner = r.TagEnd();
    bool empty = r.IsEmptyElement();
    r.SkipElement();
    if (empty) {
      out += "/>";
    } else {
      out += '>';
      out += text.substr(inner, r.TagEnd() - inner);
    }
  }
  return out + "</bookViews>";
}

// The defined names without those local to deleted sheets, the others'
// sheet indexes renumbered; a blank when none is left (an empty list is not
// allowed: the element goes).
std::string DefinedNamesXml(std::string_view text, const std::string& part,
                            const std::vector<int>& deleted) {
  SheetXmlReader r(text, part);
  std::string out = "<definedNames>";
  bool any = false;
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t != SheetXmlReader::Token::Start || r.Depth() != 2) continue;
    size_t begin = r.TagBegin();
    bool hasLocal = r.HasAttr("localSheetId");
    int local = hasLocal ? r.ToInt(r.RawAttr("localSheetId")) : -1;
    std::string attrs = r.RawAttrsExcept({"localSheetId"});
    size_t inner = r.TagEnd();
    r.SkipElement();
    if (hasLocal) {
      bool dropped = false;
      // The deleted indexes are applied one after another, each read against the sheet list as the
      // earlier deletions left it. With deletions 1 and 1, a name local to sheet 3 becomes 2 and
      // then 1 and is kept; one local to sheet 2 becomes 1, matches the second deletion and is
      // dropped.
      for (int d : deleted) {
        if (local == d) {
          dropped = true;
          break;
        }
        if (local > d) --local;
      }
      if (dropped) continue;
      out += "<definedName" + attrs + " localSheetId=\"" + std::to_string(local) + "\">";
      out += text.substr(inner, r.TagBegin() - inner);
      out += "</definedName>";
    } else {
      // Names without a sheet index belong to the whole book and are copied as written.
      out += text.substr(begin, r.TagEnd() - begin);
    }
    any = true;
  }
  // The blank gets past the empty() test in WorkbookPartXml, where an empty string means that the
  // list needs no replacement.
  return any ? out + "</definedNames>" : " ";
}

}  // namespace

// Deleted sheets leave the package with their relationships; so do the
// calculation chain (the reader rebuilds it) and, in xlsx, the macros.
void XlsxIo::DropParts(SavedPackage& p, SheetFileFormat format) {
  for (const auto& ws : wb.deletedSheets_) {
    // A sheet added and deleted since the last save never got a part, so the package holds nothing
    // of it.
    if (ws->partName_.empty()) continue;
    p.RemovePart(ws->partName_);
    p.RemovePart(RelsPathOf(ws->partName_));
    std::erase_if(p.rels, [&](const Rel& r) { return r.id == ws->relId_; });
  }
  p.RemoveRelated("calcChain");
  if (format == SheetFileFormat::Xlsx) p.RemoveRelated("vbaProject");
  // The type has to agree with the macros: once the vbaProject part is dropped the book must be
  // declared as plain xlsx.
  p.types.Set(wb.workbookPart_, format == SheetFileFormat::Xlsm ? kCtXlsm : kCtXlsx);
}

// Sheets added since the load get a part, a relationship and an id.
void XlsxIo::PlaceNewSheets(SavedPackage& p) {
  // New ids start above the highest one in use: with sheets 1 and 4 the next two get 5 and 6.
  int maxSheetId = 0;
  for (const auto& ws : wb.sheets_) maxSheetId = std::max(maxSheetId, ws->sheetId_);
  for (auto& ws : wb.sheets_) {
    if (!ws->partName_.empty()) continue;
    for (int n = 1;; ++n) {
      std::string part = p.base + "worksheets/sheet" + std::to_string(n) + ".xml";
      bool used = p.zip.Find(part) >= 0;
      // A sheet placed earlier in this loop is not in the archive yet, so the names held by the
      // model are checked too. With sheet1 and sheet2 in the archive, two new sheets get sheet3
      // and sheet4. DropParts has run by now, so the name of a deleted sheet is free again.
      for (const auto& other : wb.sheets_) used = used || other->partName_ == part;
      if (!used) {
        ws->partName_ = part;
        break;
      }
    }
    ws->relId_ = p.NewRelId();
    ws->sheetId_ = ++maxSheetId;
    ws->xml_.assign(kEmptySheet);
    ws->spans_.clear();
    // Forces WriteModelParts to write the sheet; nothing else puts its part into the archive.
    ws->changed_ = true;
    p.AddRel(ws->relId_, "worksheet", ws->partName_);
    p.types.Set(ws->partName_, kCtSheet);
  }
}

// The changed sheets, the shared strings and the styles.
void XlsxIo::WriteModelParts(SavedPackage& p) {
  for (auto& ws : wb.sheets_) {
    bool active = ws.get() == wb.sheets_[size_t(wb.active_)].get();
    // An unchanged sheet is still rewritten when its selected flag disagrees with the active tab.
    // If the active tab moves from 0 to 2, those two sheets are written even though their cells
    // are the same.
    if (ws->changed_ || ws->tabSelected_ != active) {
      p.zip.Add(ws->partName_, WriteWorksheet(*ws, active));
    }
  }
  // A book without strings gets no part, but one that already has the part is rewritten even when
  // the list is empty, so old strings do not stay behind.
  if (!wb.sst_.empty() || !wb.sstPart_.empty()) {
    if (wb.sstPart_.empty()) {
      wb.sstPart_ = p.base + "sharedStrings.xml";
      p.AddRel(p.NewRelId(), "sharedStrings", wb.sstPart_);
      p.types.Set(wb.sstPart_, kCtSst);
    }
    p.zip.Add(wb.sstPart_, WriteSharedStrings());
  }
  if (wb.stylesPart_.empty()) {
    wb.stylesPart_ = p.base + "styles.xml";
    p.AddRel(p.NewRelId(), "styles", wb.stylesPart_);
    p.types.Set(wb.stylesPart_, kCtStyles);
  }
  // Styles are written on each save, whether or not they changed.
  p.zip.Add(wb.stylesPart_, wb.styles_.Save());
}

// The workbook part: its sheet list, the active tab, the names local to
// deleted sheets and the request to calculate when formulas changed.
std::string XlsxIo::WorkbookPartXml() const {
  // Each child is a byte range in workbookXml_; the elements not replaced below are carried over
  // from that text.
  size_t rootEnd = 0;
  auto children = RootChildren(wb.workbookXml_, rootEnd, wb.workbookPart_);
  std::string sheets = "<sheets>";
  // The order of sheets_ becomes the tab order, and it is what activeTab and localSheetId count
  // by.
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
      bookViews = BookViewsXml(text, wb.workbookPart_, wb.active_);
    } else if (c.name == "definedNames" && !wb.deletedIndexes_.empty()) {
      definedNames = DefinedNamesXml(text, wb.workbookPart_, wb.deletedIndexes_);
    } else if (c.name == "calcPr" && wb.needsCalc_) {
      SheetXmlReader r(text, wb.workbookPart_);
      // Moves onto the calcPr start tag, so that its attributes can be read. fullCalcOnLoad is
      // taken out and added again, since the source may already have it with another value.
      r.Next();
      calcPr = "<calcPr" + r.RawAttrsExcept({"fullCalcOnLoad"}) + " fullCalcOnLoad=\"1\"/>";
    }
  }
  // The source had no calcPr, so one is added just for the request; kWorkbookOrder tells where it
  // belongs.
  if (wb.needsCalc_ && calcPr.empty()) calcPr = "<calcPr fullCalcOnLoad=\"1\"/>";
  std::vector<std::pair<std::string_view, std::string>> replace;
  replace.emplace_back("bookViews", std::move(bookViews));
  replace.emplace_back("sheets", std::move(sheets));
  if (!definedNames.empty()) replace.emplace_back("definedNames", std::move(definedNames));
  if (!calcPr.empty()) replace.emplace_back("calcPr", std::move(calcPr));
  std::string xml = SpliceChildren(wb.workbookXml_, children, rootEnd, kWorkbookOrder, replace);
  // A deleted definedNames list was replaced by a blank.
  if (auto at = xml.find("<definedNames> </definedNames>"); at != std::string::npos) {
    xml.erase(at, std::strlen("<definedNames> </definedNames>"));
  }
  return xml;
}

// DropParts comes first to free names, PlaceNewSheets then gives the ids that the workbook part
// lists, and WriteModelParts may still add relationships for strings and styles. The relationships
// and content types are therefore written last, when no step can change them any more.
std::string XlsxIo::Save(SheetFileFormat format) {
  SavedPackage p{*wb.package_, {}, FolderOf(wb.workbookPart_), RelsPathOf(wb.workbookPart_), {}};
  p.types.Read(wb.contentTypesXml_);
  p.rels = ReadRels(wb.workbookRelsXml_, p.relsPath);
  DropParts(p, format);
  PlaceNewSheets(p);
  WriteModelParts(p);
  std::string workbookXml = WorkbookPartXml();
  p.zip.Add(wb.workbookPart_, workbookXml);
  p.zip.Add(p.relsPath, WriteRels(p.rels));
  p.zip.Add("[Content_Types].xml", p.types.Write());

  // The saved state is the new starting point.
  wb.workbookXml_ = std::move(workbookXml);
  // These texts must match what the archive now holds, because the next save parses them again.
  // The deletion lists are cleared for the same reason: applied twice, they would renumber the
  // local names a second time.
  wb.workbookRelsXml_ = WriteRels(p.rels);
  wb.contentTypesXml_ = p.types.Write();
  wb.deletedSheets_.clear();
  wb.deletedIndexes_.clear();
  return p.zip.ToBytes();
}

// Gives an empty list for a book without a package, for a sheet that has no part yet and for a
// sheet without relationships.
std::vector<std::string> XlsxIo::DrawingParts(const Worksheet& ws) {
  std::vector<std::string> out;
  if (!wb.package_ || ws.partName_.empty()) return out;
  int index = wb.package_->Find(RelsPathOf(ws.partName_));
  if (index < 0) return out;
  std::string rels = ReadEntry(*wb.package_, index, RelsPathOf(ws.partName_));
  for (const auto& rel : ReadRels(rels, RelsPathOf(ws.partName_))) {
    if (!RelIs(rel, "drawing")) continue;
    // The target is relative to the folder of the sheet, not to that of the workbook. A drawing
    // that is listed but absent from the archive is left out.
    std::string part = ResolveTarget(FolderOf(ws.partName_), rel.target);
    if (wb.package_->Find(part) >= 0) out.push_back(part);
  }
  return out;
}

// Reads into a separate book and moves it in only after Load has succeeded, so a file that fails
// to load leaves the current book as it was.
void Workbook::LoadXlsx(std::string_view bytes, const SheetLimits& limits) {
  Workbook fresh{Bare{}};
  XlsxIo io(fresh, limits);
  io.Load(bytes);
  *this = std::move(fresh);
}

// Builds a minimal package and opens it through LoadXlsx, so a new book gets its state the same
// way as one read from a file. At least one sheet is made, since Load rejects a book with none.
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
    // One number ties the pieces together: for i = 2 the part is sheet2.xml, the relationship
    // rId2, the sheet id 2 and the name Sheet2.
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
  // Takes the first id after the sheets: with three sheets they hold rId1 to rId3 and the styles
  // get rId4.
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
  // Any other format is written as xlsx, which also means that DropParts removes the macros.
  if (format != SheetFileFormat::Xlsm) format = SheetFileFormat::Xlsx;
  // XlsxIo keeps a reference to the limits, so they must live as long as io does.
  SheetLimits limits;
  XlsxIo io(*this, limits);
  try {
    return io.Save(format);
  } catch (const EZipError& e) {
    throw ESheetError("Ошибка записи файла Excel: " + e.Message());
  }
}

}  // namespace morvanta
