// The worksheet part: reading cells, rows, columns and merges, and writing
// them back into the part around what the model leaves alone.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>

#include "platform/sheet/CellRef.h"
#include "platform/sheet/XlsxIo.h"

namespace morvanta {

namespace {

// Reads worksheet XML into the rows, columns, merges and default sizes of a Worksheet, and writes
// them back into that same XML. ReadWorksheet walks the root's children once, hands the ones it
// knows to their readers and notes where each child begins and ends. WriteWorksheet later builds
// new text for the modelled elements and passes it with those spans to SpliceChildren. Attributes
// the model does not interpret travel as raw text in extraAttrs and formulaAttrs. Styles and
// shared strings must be loaded before the cells, because cell indexes are checked against them.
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

}  // namespace

// Shared formulas by their index: the cell that holds the text, and the text.
using SharedFormulas = std::unordered_map<int, std::tuple<int32_t, int32_t, std::string>>;

namespace {

// Calls each() on every start tag of that local name inside the element
// the reader stands on; the reader ends on the element's End.
template <class Each>
void ForEachInside(SheetXmlReader& r, std::string_view local, const Each& each) {
  // The End at the depth of the starting tag is the element's own; deeper Ends belong to its
  // children. The callback may read on to the End of its own tag, as ReadCell does, but no
  // further, or this loop would miss its End and run past the element.
  const int depth = r.Depth();
  for (;;) {
    auto u = r.Next();
    if (u == SheetXmlReader::Token::End && r.Depth() == depth) break;
    if (u == SheetXmlReader::Token::Eof) r.Fail("документ не закончен");
    if (u == SheetXmlReader::Token::Start && r.LocalName() == local) each();
  }
}

// Overwrites only what the element states, so the sheet's preset defaults survive missing
// attributes. An explicit defaultColWidth wins over baseColWidth; a base of 8 alone gives 8.43.
void ReadSheetFormat(SheetXmlReader& r, double& colWidth, double& rowHeight) {
  if (r.HasAttr("defaultColWidth")) {
    colWidth = r.ToDouble(r.RawAttr("defaultColWidth"));
  } else if (r.HasAttr("baseColWidth")) {
    // The default width is the base width plus the cell margins.
    colWidth = r.ToDouble(r.RawAttr("baseColWidth")) + 0.43;
  }
  if (r.HasAttr("defaultRowHeight")) rowHeight = r.ToDouble(r.RawAttr("defaultRowHeight"));
  // Leaves the reader on the element's End, where ReadWorksheet takes the end of the span.
  r.SkipElement();
}

void ReadColumns(SheetXmlReader& r, std::map<int32_t, SheetColumn>& cols) {
  ForEachInside(r, "col", [&] {
    int32_t lo = r.ToInt(r.RawAttr("min")), hi = r.ToInt(r.RawAttr("max"));
    // Checked before the loop below, which makes one map entry per column; the upper bound keeps a
    // single element from creating more than kMaxSheetCols entries.
    if (lo < 1 || hi < lo || hi > kMaxSheetCols) r.Fail("неверный диапазон столбцов");
    SheetColumn c;
    c.width = r.HasAttr("width") ? r.ToDouble(r.RawAttr("width")) : -1;
    c.extraAttrs = r.RawAttrsExcept({"min", "max", "width"});
    // min 2 and max 4 fill columns 2, 3 and 4 with the same record; ColsXml joins them again on
    // writing. Where ranges overlap, the later element wins.
    for (int32_t i = lo; i <= hi; ++i) cols[i] = c;
  });
}

void ReadMerges(SheetXmlReader& r, std::vector<CellRange>& merges) {
  ForEachInside(r, "mergeCell", [&] {
    std::string_view ref = r.RawAttr("ref");
    size_t colon = ref.find(':');
    CellRange m{};
    // Both corners are required, so a reference to a single cell without a colon is refused.
    if (colon == std::string_view::npos || !ParseCellRef(ref.substr(0, colon), m.r1, m.c1) ||
        !ParseCellRef(ref.substr(colon + 1), m.r2, m.c2)) {
      r.Fail("неверная объединённая область");
    }
    // The corners are put in order, so C3:A1 becomes rows 1 to 3 and columns 1 to 3. The overlap
    // test in Worksheet::Merge relies on r1 <= r2 and c1 <= c2.
    if (m.r1 > m.r2) std::swap(m.r1, m.r2);
    if (m.c1 > m.c2) std::swap(m.c1, m.c2);
    merges.push_back(m);
  });
}

// The <f> of a cell: its text and attributes; a shared formula's follower
// gets the leader's text moved to its own place.
void ReadFormula(SheetXmlReader& r, Cell& cell, int32_t row, SharedFormulas& shared) {
  // All attributes are copied first, because ElementText moves the reader past the start tag.
  std::string ft = r.Attr("t");
  std::string si = r.Attr("si");
  std::string ref = r.Attr("ref");
  std::string attrs = r.RawAttrsExcept({"t", "ref", "si"});
  std::string fullAttrs = r.RawAttrsExcept({});
  cell.formula = r.ElementText();
  if (ft == "shared") {
    int id = 0;
    std::from_chars(si.data(), si.data() + si.size(), id);
    if (!ref.empty() || !cell.formula.empty()) {
      // A cell with a ref or a text of its own is a leader and is remembered with its position. A
      // follower has neither: if B2 leads with A2*2, the follower in B4 is shifted by 2 rows and 0
      // columns and gets A4*2.
      shared[id] = {row, cell.col, cell.formula};
    } else if (auto m = shared.find(id); m != shared.end()) {
      cell.formula = ShiftFormula(std::get<2>(m->second), row - std::get<0>(m->second),
                                  cell.col - std::get<1>(m->second));
    }
    // The sharing attributes are dropped, since each cell now holds its own text and is written as
    // an ordinary formula. Other formulas keep all their attributes, which array and table
    // formulas need.
    cell.formulaAttrs = std::move(attrs);
  } else {
    cell.formulaAttrs = std::move(fullAttrs);
  }
  // A single space marks an <f> that has neither text nor attributes, so that the cell still
  // counts as having a formula. AppendCell takes the mark out again.
  if (cell.formula.empty() && cell.formulaAttrs.empty()) cell.formulaAttrs = " ";
}

// The value of a cell by its type attribute.
void SetCellValue(SheetXmlReader& r, Cell& cell, std::string_view type, std::string value,
                  size_t sharedStrings) {
  // A cell without a type attribute is a number.
  if (type.empty() || type == "n") {
    cell.kind = CellKind::Number;
    cell.number = r.ToDouble(value);
  } else if (type == "s") {
    int32_t idx = r.ToInt(value);
    // Guards the later lookups: an accepted index always has an entry in the table at load time.
    if (idx < 0 || size_t(idx) >= sharedStrings) r.Fail("неверный номер строки текста");
    cell.kind = CellKind::String;
    cell.sst = idx;
  } else if (type == "inlineStr" || type == "str" || type == "d") {
    cell.kind = CellKind::String;
    // sst stays -1, so CellText returns cell.text. On writing, the type follows from the formula:
    // "str" with one, "inlineStr" without.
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

}  // namespace

// One <c> of a row, after the cell before it (lastCol).
void XlsxIo::ReadCell(SheetXmlReader& r, SheetRow& row, int32_t rowNo, int32_t& lastCol,
                      SharedFormulas& shared) {
  // The count runs on from row to row and is checked before the cell is stored, so the limit also
  // bounds memory.
  if (++cells > limits.maxCells) throw ESheetError("Слишком много ячеек в книге");
  // A cell without a reference takes the column after the previous one: after column 3 it is
  // column 4. ParseCellRef overwrites both values when there is a reference, and its row must
  // match the row element.
  int32_t cr = rowNo, cc = lastCol + 1;
  if (r.HasAttr("r") && (!ParseCellRef(r.RawAttr("r"), cr, cc) || cr != rowNo)) {
    r.Fail("неверная ссылка на ячейку");
  }
  // Columns must strictly ascend, so duplicates fail too. Worksheet::Find and At search the vector
  // by halves and would miss cells in an unsorted row.
  if (cc <= lastCol || cc > kMaxSheetCols) r.Fail("неверная ссылка на ячейку");
  lastCol = cc;
  Cell& cell = row.cells.emplace_back();
  cell.col = cc;
  if (r.HasAttr("s")) {
    cell.style = r.ToInt(r.RawAttr("s"));
    if (cell.style < 0 || cell.style >= wb.styles_.Count()) {
      r.Fail("ячейка ссылается на несуществующий формат");
    }
  }
  std::string_view type = r.RawAttr("t");
  std::string value;
  bool hasValue = false;
  const int cellDepth = r.Depth();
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
      // Inline text may be split into runs, whose <t> parts are joined: "ab" and "c" give "abc".
      // Phonetic hints in <rPh> hold <t> elements as well and are skipped, or they would end up in
      // the cell's text.
      while (!((x = r.Next()) == SheetXmlReader::Token::End && r.Depth() == isDepth)) {
        if (x == SheetXmlReader::Token::Start && r.LocalName() == "t") {
          value += r.ElementText();
        } else if (x == SheetXmlReader::Token::Start && r.LocalName() == "rPh") {
          r.SkipElement();
        }
      }
      hasValue = true;
    } else if (cn == "f") {
      ReadFormula(r, cell, rowNo, shared);
    }
  }
  // An empty value (a formula never calculated) is no value.
  if (!hasValue || (value.empty() && type != "s" && type != "inlineStr" && type != "str")) return;
  SetCellValue(r, cell, type, std::move(value), wb.sst_.size());
}

// The rows of <sheetData>, in ascending order.
void XlsxIo::ReadSheetData(SheetXmlReader& r, Worksheet& ws) {
  // Kept for one sheet only, as shared formula indexes start anew on each sheet.
  SharedFormulas shared;
  int32_t lastRow = 0;
  ForEachInside(r, "row", [&] {
    // A row without a number follows the previous one. Numbers must ascend, so a repeated row
    // fails here instead of adding its cells to the earlier record.
    int32_t rowNo = r.HasAttr("r") ? r.ToInt(r.RawAttr("r")) : lastRow + 1;
    if (rowNo < 1 || rowNo > kMaxSheetRows || rowNo <= lastRow) r.Fail("неверный номер строки");
    lastRow = rowNo;
    SheetRow& row = ws.rows_[rowNo];
    // Points become whole twentieths: 15.75 is stored as 315.
    if (r.HasAttr("ht")) row.height = int32_t(std::lround(r.ToDouble(r.RawAttr("ht")) * 20));
    // The spans attribute is dropped and not written again, because it describes the extent of
    // cells that may change.
    row.extraAttrs = r.RawAttrsExcept({"r", "spans", "ht"});
    int32_t lastCol = 0;
    ForEachInside(r, "c", [&] { ReadCell(r, row, rowNo, lastCol, shared); });
  });
}

void XlsxIo::ReadWorksheet(Worksheet& ws) {
  SheetXmlReader r(ws.xml_, ws.partName_);
  bool rootSeen = false;
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    // The end tag of the root; its position is kept for splicing.
    if (t == SheetXmlReader::Token::End && r.Depth() == 1) ws.rootEnd_ = r.TagBegin();
    if (t != SheetXmlReader::Token::Start) continue;
    if (r.Depth() == 1) {
      if (r.LocalName() != "worksheet") NotASpreadsheet("лист " + ws.partName_ + " не таблица");
      rootSeen = true;
      continue;
    }
    std::string_view n = r.LocalName();
    // Every branch below ends on the End of this child: its span is known
    // there, and saving needs no second pass over the part.
    ws.spans_.push_back({n, r.TagBegin(), 0});
    if (n == "sheetFormatPr") {
      ReadSheetFormat(r, ws.defaultColWidth_, ws.defaultRowHeight_);
    } else if (n == "sheetViews") {
      ForEachInside(r, "sheetView", [&] {
        std::string_view sel = r.RawAttr("tabSelected");
        // With several views, one selected view is enough to count the sheet as selected.
        ws.tabSelected_ = ws.tabSelected_ || sel == "1" || sel == "true";
      });
    } else if (n == "cols") {
      ReadColumns(r, ws.cols_);
    } else if (n == "mergeCells") {
      ReadMerges(r, ws.merges_);
    } else if (n == "sheetData") {
      ReadSheetData(r, ws);
    } else {
      r.SkipElement();
    }
    ws.spans_.back().end = r.TagEnd();
  }
  if (!rootSeen) NotASpreadsheet("пустой лист " + ws.partName_);
  // Set last, once everything was read: a new Worksheet starts out as changed, and only a fully
  // read one may be written back as it was.
  ws.changed_ = false;
}

namespace {

// The sheet views with the tab selected only on the active sheet: a
// selection left on another sheet would open the book with sheets grouped.
std::string SheetViews(std::string_view text, bool selected) {
  SheetXmlReader r(text);
  std::string out;
  // The first byte not yet copied. Only the sheetView start tags are rebuilt; the text between
  // them, including panes and selections, is copied unchanged.
  size_t pos = 0;
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t != SheetXmlReader::Token::Start || r.LocalName() != "sheetView") continue;
    out.append(text.substr(pos, r.TagBegin() - pos));
    std::string_view tag = text.substr(r.TagBegin(), r.TagEnd() - r.TagBegin());
    // Cuts the tag after its name, so a namespace prefix is kept.
    size_t nameEnd = tag.find_first_of(" \t\r\n/>");
    out.append(tag.substr(0, nameEnd));
    // The old attribute is removed before a new one is added, as XML does not allow the same
    // attribute twice in a tag.
    out += r.RawAttrsExcept({"tabSelected"});
    if (selected) out += " tabSelected=\"1\"";
    // The tag keeps its form: closing one that has children, or opening one that has no end tag,
    // would break the nesting.
    out += r.IsEmptyElement() ? "/>" : ">";
    pos = r.TagEnd();
  }
  out.append(text.substr(pos));
  return out;
}

// One <c> of a row.
void AppendCell(std::string& data, const Workbook& wb, int32_t rowNo, const Cell& c) {
  data += "<c r=\"";
  AppendCellRef(data, rowNo, c.col);
  data += '"';
  // Style 0 is left out, since ReadCell gives the same 0 to a cell without the attribute.
  if (c.style != 0) {
    data += " s=\"";
    data += std::to_string(c.style);
    data += '"';
  }
  // Attributes alone are enough, which keeps formulas that have no text of their own.
  bool hasFormula = !c.formula.empty() || !c.formulaAttrs.empty();
  switch (c.kind) {
    case CellKind::String:
      // The formula is tested first: a text result is written out as "str" even if the cell also
      // has a shared-string index. The value part below must choose in the same order, or type and
      // content would disagree.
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
  // An empty cell is still written, as it may carry a style.
  if (c.kind == CellKind::Empty && !hasFormula) {
    data += "/>";
    return;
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
        // CellText covers both places where the text can be, the shared table and the cell.
        AppendXmlText(data, wb.CellText(c));
        data += "</v>";
      } else {
        // Without xml:space, a reader may drop leading and trailing blanks of the text.
        data += "<is><t xml:space=\"preserve\">";
        AppendXmlText(data, c.text);
        data += "</t></is>";
      }
      break;
    // An empty cell with a formula gets no <v>, and ReadCell reads it back as not calculated.
    default:
      break;
  }
  data += "</c>";
}

std::string SheetDataXml(const Workbook& wb, const std::map<int32_t, SheetRow>& rows) {
  std::string data;
  data.reserve(64 + rows.size() * 64);
  data += "<sheetData>";
  // The map runs in ascending order, which ReadSheetData demands when the part is read again.
  for (const auto& [rowNo, row] : rows) {
    // Rows that hold nothing, neither cells nor height nor attributes, are left out.
    if (row.cells.empty() && row.height < 0 && row.extraAttrs.empty()) continue;
    data += "<row r=\"";
    data += std::to_string(rowNo);
    data += '"';
    if (row.height >= 0) {
      data += " ht=\"";
      // Divided by 20.0 to keep fractions: 315 becomes 15.75.
      AppendXmlNumber(data, row.height / 20.0);
      data += '"';
    }
    // The text brings its own leading space, as SetRowHeight adds it, so none is put in between.
    data += row.extraAttrs;
    if (row.cells.empty()) {
      data += "/>";
      continue;
    }
    data += '>';
    for (const Cell& c : row.cells) AppendCell(data, wb, rowNo, c);
    data += "</row>";
  }
  data += "</sheetData>";
  return data;
}

// The used area, from A1 to the last row and column with cells.
std::string DimensionXml(const std::map<int32_t, SheetRow>& rows) {
  int32_t maxRow = 0, maxCol = 0;
  for (const auto& [rowNo, row] : rows) {
    if (row.cells.empty()) continue;
    // Rows ascend, so the last one with cells is the highest, while the widest column may be in
    // any row. Cells up to C2 and one in A5 give A1:C5; a sheet without cells gives A1.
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
  return dimension + "\"/>";
}

// Neighbouring columns alike share one <col>.
std::string ColsXml(const std::map<int32_t, SheetColumn>& columns) {
  if (columns.empty()) return {};
  std::string cols = "<cols>";
  auto it = columns.begin();
  while (it != columns.end()) {
    auto end = std::next(it);
    int32_t last = it->first;
    // A run goes on only while the column numbers are adjacent and both width and attributes
    // match. If 2, 3, 4 and 6 are alike, the result is 2 to 4 and then 6 alone, because column 5
    // has no record and keeps the defaults.
    while (end != columns.end() && end->first == last + 1 && end->second == it->second) {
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
  return cols + "</cols>";
}

std::string MergeCellsXml(const std::vector<CellRange>& merges) {
  // No merges give an empty text instead of an element with a count of 0.
  if (merges.empty()) return {};
  std::string out = "<mergeCells count=\"" + std::to_string(merges.size()) + "\">";
  for (const auto& m : merges) {
    out += "<mergeCell ref=\"";
    AppendCellRef(out, m.r1, m.c1);
    out += ':';
    AppendCellRef(out, m.r2, m.c2);
    out += "\"/>";
  }
  return out + "</mergeCells>";
}

}  // namespace

std::string XlsxIo::WriteWorksheet(Worksheet& ws, bool active) {
  // A sheet that did not come through ReadWorksheet has no spans yet, so they are found here,
  // along with the root's end.
  if (ws.spans_.empty()) ws.spans_ = RootChildren(ws.xml_, ws.rootEnd_, ws.partName_);
  std::vector<std::pair<std::string_view, std::string>> replace;
  for (const auto& c : ws.spans_) {
    // The views are rewritten only if the part has them; none are added to a sheet without.
    if (c.name == "sheetViews") {
      replace.emplace_back(
          "sheetViews",
          SheetViews(std::string_view(ws.xml_).substr(c.begin, c.end - c.begin), active));
      ws.tabSelected_ = active;
    }
  }
  replace.emplace_back("dimension", DimensionXml(ws.rows_));
  replace.emplace_back("cols", ColsXml(ws.cols_));
  replace.emplace_back("sheetData", SheetDataXml(wb, ws.rows_));
  replace.emplace_back("mergeCells", MergeCellsXml(ws.merges_));
  // The schema fixes the order of a worksheet's children, so kWorksheetOrder goes along with the
  // new elements. The spans are offsets into the present xml_ and the result is only returned:
  // whoever replaces xml_ must also renew spans_ and rootEnd_.
  return SpliceChildren(ws.xml_, ws.spans_, ws.rootEnd_, kWorksheetOrder, replace);
}

}  // namespace morvanta
