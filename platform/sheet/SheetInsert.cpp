// Inserting room on a sheet and copying a range into it: the cells move,
// then every reference to the moved cells (formulas of all sheets, defined
// names, merges, drawing anchors) follows, then the source is copied.
#include <algorithm>
#include <cstring>

#include "platform/rtl/TextUtils.h"
#include "platform/sheet/CellRef.h"
#include "platform/sheet/SheetXml.h"
#include "platform/sheet/Workbook.h"
#include "platform/sheet/XlsxIo.h"
#include "platform/zip/ZipArchive.h"

namespace morvanta {

namespace {

// Room made on one axis: `count` rows (or columns) at `at`, across the
// cross-axis span lo..hi (the whole sheet for rows or columns inserted).
struct Room {
  bool rows = true;
  int32_t at = 0, count = 0;
  int32_t lo = 1, hi = 0;
  int32_t Max() const { return rows ? kMaxSheetRows : kMaxSheetCols; }
};

// Moves a reference as the room moves the cells it names. A reference
// whose start leaves the sheet is lost; a range whose end leaves it stops
// at the last row or column.
bool MoveRef(FormulaRef& r, const Room& room) {
  using K = FormulaRef::Kind;
  if ((room.rows && r.kind == K::Cols) || (!room.rows && r.kind == K::Rows)) return true;
  int32_t *a = room.rows ? &r.r1 : &r.c1, *b = room.rows ? &r.r2 : &r.c2;
  int32_t crossLo = room.rows ? r.c1 : r.r1, crossHi = room.rows ? r.c2 : r.r2;
  if (r.kind == K::Rows || r.kind == K::Cols) {
    crossLo = 1;
    crossHi = room.rows ? kMaxSheetCols : kMaxSheetRows;
  }
  if (crossLo < room.lo || crossHi > room.hi) return true;  // not wholly in the moved band
  if (*a >= room.at) *a += room.count;
  if (*b >= room.at) *b += room.count;
  if (*a > room.Max()) return false;
  if (*b > room.Max()) {
    if (r.kind == K::Cell) return false;
    *b = room.Max();
  }
  return true;
}

std::string MoveFormula(std::string_view f, const Room& room, const std::string& sheet,
                        bool ownSheet) {
  return RewriteFormulaRefs(f, [&](FormulaRef& r) {
    bool named = r.sheet.empty() ? ownSheet : SameTextAscii(r.sheet, sheet);
    return !named || MoveRef(r, room);
  });
}

bool CrossesBand(const CellRange& m, const Room& room) {
  int32_t lo = room.rows ? m.c1 : m.r1, hi = room.rows ? m.c2 : m.r2;
  int32_t end = room.rows ? m.r2 : m.c2;
  bool touches = lo <= room.hi && hi >= room.lo;
  bool inside = lo >= room.lo && hi <= room.hi;
  return touches && !inside && end >= room.at;
}

// A replacement of xml text [begin, end).
struct Edit {
  size_t begin, end;
  std::string text;
};

// xml with the edits (in document order, not overlapping) made.
std::string ApplyEdits(const std::string& xml, const std::vector<Edit>& edits) {
  std::string out;
  size_t pos = 0;
  for (const auto& e : edits) {
    out.append(xml, pos, e.begin - pos);
    out += e.text;
    pos = e.end;
  }
  out.append(xml, pos, std::string::npos);
  return out;
}

// Text of an XML element's digits, replaced in place: the first <...col>
// and <...row> inside [from, to) of a drawing anchor, 0-based.
struct AnchorPoint {
  size_t colBegin = 0, colEnd = 0, rowBegin = 0, rowEnd = 0;
  int32_t col = 0, row = 0;
  bool ok = false;
};

AnchorPoint FindPoint(const std::string& xml, size_t from, size_t to) {
  AnchorPoint p;
  auto value = [&](std::string_view local, size_t& b, size_t& e, int32_t& v) {
    for (size_t i = from; i < to; ++i) {
      i = xml.find('<', i);
      if (i == std::string::npos || i >= to) return false;
      size_t close = xml.find('>', i);
      if (close == std::string::npos || close >= to) return false;
      std::string_view name(xml.data() + i + 1, close - i - 1);
      if (name.starts_with("/")) continue;
      size_t colon = name.find(':');
      if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
      if (name != local) continue;
      b = close + 1;
      e = b;
      int64_t n = 0;
      while (e < to && xml[e] >= '0' && xml[e] <= '9' && n < kMaxSheetRows)
        n = n * 10 + (xml[e++] - '0');
      v = int32_t(n);
      return e > b;
    }
    return false;
  };
  p.ok = value("col", p.colBegin, p.colEnd, p.col) && value("row", p.rowBegin, p.rowEnd, p.row);
  return p;
}

// The anchors of a drawing part moved with the cells they sit on.
std::string MoveAnchors(const std::string& xml, const Room& room) {
  std::vector<Edit> edits;
  size_t i = 0;
  for (;;) {
    size_t open = xml.find('<', i);
    if (open == std::string::npos) break;
    size_t close = xml.find('>', open);
    if (close == std::string::npos) break;
    i = close + 1;
    std::string_view name(xml.data() + open + 1, close - open - 1);
    if (name.starts_with("/") || name.ends_with("/")) continue;
    size_t sp = name.find(' ');
    if (sp != std::string_view::npos) name = name.substr(0, sp);
    std::string_view local =
        name.substr(name.find(':') == std::string_view::npos ? 0 : name.find(':') + 1);
    if (local != "twoCellAnchor" && local != "oneCellAnchor") continue;
    std::string end = "</" + std::string(name) + ">";
    size_t stop = xml.find(end, close);
    if (stop == std::string::npos) break;
    // The from and to points, in order.
    std::vector<AnchorPoint> pts;
    for (std::string_view tag : {"from>", "to>"}) {
      for (size_t k = close; k < stop; ++k) {
        k = xml.find(tag, k);
        if (k == std::string::npos || k >= stop) break;
        char before = xml[k - 1];
        if (before != '<' && before != ':') continue;
        if (before == ':' && xml[xml.rfind('<', k) + 1] == '/') continue;
        size_t e = xml.find(tag, k + tag.size());
        AnchorPoint p = FindPoint(xml, k, std::min(e == std::string::npos ? stop : e, stop));
        if (p.ok) pts.push_back(p);
        break;
      }
    }
    if (pts.empty()) continue;
    FormulaRef r;
    r.kind = pts.size() > 1 ? FormulaRef::Kind::Range : FormulaRef::Kind::Cell;
    r.r1 = pts[0].row + 1;
    r.c1 = pts[0].col + 1;
    r.r2 = pts.back().row + 1;
    r.c2 = pts.back().col + 1;
    FormulaRef moved = r;
    if (!MoveRef(moved, room)) {
      moved.r1 = moved.r2 = std::min(moved.r1, kMaxSheetRows);
      moved.c1 = moved.c2 = std::min(moved.c1, kMaxSheetCols);
    }
    auto put = [&](const AnchorPoint& p, int32_t row, int32_t col) {
      edits.push_back({p.colBegin, p.colEnd, std::to_string(col - 1)});
      edits.push_back({p.rowBegin, p.rowEnd, std::to_string(row - 1)});
    };
    put(pts[0], moved.r1, moved.c1);
    if (pts.size() > 1) put(pts.back(), moved.r2, moved.c2);
    i = stop;
  }
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  return ApplyEdits(xml, edits);
}

// The formula text of the element at the reader's Start, moved; the reader
// ends on its End.
void MoveElementText(SheetXmlReader& r, const Room& room, const std::string& sheet, bool ownSheet,
                     std::vector<Edit>& edits) {
  size_t begin = r.TagEnd();
  std::string text = r.ElementText();
  std::string moved = MoveFormula(text, room, sheet, ownSheet);
  if (moved == text) return;
  std::string escaped;
  AppendXmlText(escaped, moved);
  edits.push_back({begin, r.TagBegin(), std::move(escaped)});
}

// The workbook part with the defined names that refer to the sheet moved.
std::string MoveDefinedNames(const std::string& xml, const Room& room, const std::string& sheet) {
  if (xml.find("definedName") == std::string::npos) return xml;
  std::vector<Edit> edits;
  SheetXmlReader r(xml);
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t != SheetXmlReader::Token::Start || r.LocalName() != "definedName" || r.IsEmptyElement()) {
      continue;
    }
    MoveElementText(r, room, sheet, false, edits);
  }
  return ApplyEdits(xml, edits);
}

// The sheet part's own ranges that the model does not hold (conditional
// formats, validations, hyperlinks, the filter) and their formulas, moved.
// Parts of a list that leave the sheet are dropped.
bool MoveSheetRanges(std::string& xml, const Room& room, const std::string& sheet) {
  std::vector<Edit> edits;
  SheetXmlReader r(xml);
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t != SheetXmlReader::Token::Start) continue;
    std::string_view n = r.LocalName();
    std::string_view attr =
        n == "conditionalFormatting" || n == "dataValidation" || n == "protectedRange" ? "sqref"
        : n == "hyperlink" || n == "autoFilter"                                        ? "ref"
                                                                                       : "";
    if (!attr.empty() && r.HasAttr(attr)) {
      std::string_view raw = r.RawAttr(attr);
      std::string moved;
      size_t i = 0;
      while (i < raw.size()) {
        size_t sp = raw.find(' ', i);
        if (sp == std::string_view::npos) sp = raw.size();
        std::string part = MoveFormula(raw.substr(i, sp - i), room, sheet, true);
        if (!part.empty() && part.find("#REF!") == std::string::npos) {
          if (!moved.empty()) moved += ' ';
          moved += part;
        }
        i = sp + 1;
      }
      if (!moved.empty() && moved != raw) {
        size_t begin = size_t(raw.data() - xml.data());
        edits.push_back({begin, begin + raw.size(), moved});
      }
    } else if ((n == "formula" || n == "formula1" || n == "formula2") && !r.IsEmptyElement()) {
      MoveElementText(r, room, sheet, true, edits);
    }
  }
  if (edits.empty()) return false;
  xml = ApplyEdits(xml, edits);
  return true;
}

void PutCell(std::vector<Cell>& cells, Cell cell) {
  auto it = std::lower_bound(cells.begin(), cells.end(), cell.col,
                             [](const Cell& c, int32_t v) { return c.col < v; });
  if (it != cells.end() && it->col == cell.col) {
    *it = std::move(cell);
  } else {
    cells.insert(it, std::move(cell));
  }
}

}  // namespace

// The steps of InsertAndCopyRange. The copies are made of the source as it
// was before the insertion, wherever its cells went: the insertion may split
// the source when the destination lies inside it.
struct RangeInsert {
  Workbook& wb;
  Worksheet& ws;
  CellRange source;
  int32_t row, col, count;
  InsertMode mode;
  bool down = true, insert = false;
  int32_t h = 0, w = 0;
  Room room;

  // The source before the insertion: where its cells stood, the heights of
  // its rows and widths of its columns (for whole rows or columns) and the
  // merges inside it.
  std::vector<std::pair<int32_t, int32_t>> cellsAt;
  std::vector<std::pair<int32_t, SheetRow>> rowDefs;
  std::vector<std::pair<int32_t, SheetColumn>> colDefs;
  std::vector<CellRange> merges;

  RangeInsert(Workbook& book, int index, const CellRange& src, int32_t r, int32_t c, int32_t n,
              InsertMode m)
      : wb(book), ws(book.Sheet(index)), source(src), row(r), col(c), count(n), mode(m) {}

  void Run() {
    if (count < 0) throw ESheetError("Неверное число копий: " + std::to_string(count));
    Plan();
    if (count == 0) return;
    CheckCopyCells();
    if (insert) CheckRoom();
    TakeSource();
    if (insert) {
      MoveCells();
      MoveReferences();
    }
    Copy();
    if (insert) wb.needsCalc_ = true;
  }

  // The room the mode makes, refused when the copies would leave the sheet.
  void Plan() {
    h = source.r2 - source.r1 + 1;
    w = source.c2 - source.c1 + 1;
    down = mode == InsertMode::NoneDown || mode == InsertMode::ShiftRowsDown ||
           mode == InsertMode::ShiftRangeDown;
    int64_t lastRow = int64_t(row) + (down ? int64_t(count) * h : h) - 1;
    int64_t lastCol = int64_t(col) + (down ? w : int64_t(count) * w) - 1;
    if (count > 0 && (lastRow > kMaxSheetRows || lastCol > kMaxSheetCols)) {
      throw ESheetError("Вставка выходит за пределы листа");
    }
    insert = mode != InsertMode::NoneDown && mode != InsertMode::NoneRight;
    room.rows = down;
    room.at = down ? row : col;
    room.count = int32_t(down ? int64_t(count) * h : int64_t(count) * w);
    room.hi = down ? kMaxSheetCols : kMaxSheetRows;
    if (mode == InsertMode::ShiftRangeDown) {
      room.lo = col;
      room.hi = col + w - 1;
    } else if (mode == InsertMode::ShiftRangeRight) {
      room.lo = row;
      room.hi = row + h - 1;
    }
  }

  // The copies must keep within the cells a workbook may hold.
  void CheckCopyCells() const {
    uint64_t sourceCells = 0;
    for (auto it = ws.rows_.lower_bound(source.r1); it != ws.rows_.end() && it->first <= source.r2;
         ++it) {
      for (const Cell& c : it->second.cells) {
        sourceCells += c.col >= source.c1 && c.col <= source.c2;
      }
    }
    if (sourceCells * uint64_t(count) > SheetLimits{}.maxCells) {
      throw ESheetError("Вставка невозможна: слишком много ячеек (" +
                        std::to_string(sourceCells * uint64_t(count)) + ")");
    }
  }

  // Refusals come before any change.
  void CheckRoom() const {
    int32_t limit = room.Max() - room.count;
    // Rows down: only the rows past the limit can hold such cells.
    for (auto it = down ? ws.rows_.upper_bound(limit) : ws.rows_.begin(); it != ws.rows_.end();
         ++it) {
      const auto& [r, sr] = *it;
      for (const Cell& c : sr.cells) {
        int32_t along = down ? r : c.col, across = down ? c.col : r;
        if (along > limit && across >= room.lo && across <= room.hi) {
          throw ESheetError("Вставка невозможна: непустые ячейки вышли бы за пределы листа");
        }
      }
    }
    for (const auto& m : ws.merges_) {
      if (CrossesBand(m, room)) {
        throw ESheetError("Вставка невозможна: она разделила бы объединённые ячейки");
      }
    }
  }

  void TakeSource() {
    for (auto it = ws.rows_.lower_bound(source.r1); it != ws.rows_.end() && it->first <= source.r2;
         ++it) {
      for (const Cell& c : it->second.cells) {
        if (c.col >= source.c1 && c.col <= source.c2) cellsAt.emplace_back(it->first, c.col);
      }
    }
    if (mode == InsertMode::ShiftRowsDown) {
      for (auto it = ws.rows_.lower_bound(source.r1);
           it != ws.rows_.end() && it->first <= source.r2; ++it) {
        rowDefs.emplace_back(it->first, SheetRow{it->second.height, it->second.extraAttrs, {}});
      }
    }
    if (mode == InsertMode::ShiftColsRight) {
      for (auto it = ws.cols_.lower_bound(source.c1);
           it != ws.cols_.end() && it->first <= source.c2; ++it) {
        colDefs.emplace_back(*it);
      }
    }
    for (const auto& m : ws.merges_) {
      if (m.r1 >= source.r1 && m.r2 <= source.r2 && m.c1 >= source.c1 && m.c2 <= source.c2) {
        merges.push_back(m);
      }
    }
  }

  // Where the insertion took the cell that stood at (r, c).
  std::pair<int32_t, int32_t> Moved(int32_t r, int32_t c) const {
    if (!insert) return {r, c};
    int32_t along = down ? r : c, across = down ? c : r;
    if (along < room.at || across < room.lo || across > room.hi) return {r, c};
    return down ? std::pair{r + room.count, c} : std::pair{r, c + room.count};
  }

  void MoveCells() {
    int32_t limit = room.Max() - room.count;
    bool whole = room.lo == 1 && room.hi == (down ? kMaxSheetCols : kMaxSheetRows);
    if (down && whole) {
      std::map<int32_t, SheetRow> moved;
      for (auto it = ws.rows_.lower_bound(room.at); it != ws.rows_.end();) {
        auto node = ws.rows_.extract(it++);
        if (node.key() > limit) continue;
        node.key() += room.count;
        moved.insert(std::move(node));
      }
      ws.rows_.merge(moved);
    } else if (down) {
      std::vector<int32_t> keys;
      for (auto it = ws.rows_.lower_bound(room.at); it != ws.rows_.end(); ++it) {
        keys.push_back(it->first);
      }
      for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
        auto& cells = ws.rows_[*k].cells;
        std::vector<Cell> take;
        std::erase_if(cells, [&](Cell& c) {
          if (c.col < room.lo || c.col > room.hi) return false;
          take.push_back(std::move(c));
          return true;
        });
        if (take.empty()) continue;
        auto& dest = ws.rows_[*k + room.count].cells;
        for (auto& c : take) PutCell(dest, std::move(c));
      }
    } else {
      for (auto& [r, sr] : ws.rows_) {
        if (r < room.lo || r > room.hi) continue;
        for (auto& c : sr.cells) {
          if (c.col >= room.at) c.col += room.count;
        }
      }
      if (whole) {
        std::map<int32_t, SheetColumn> cols;
        for (auto& [c, def] : ws.cols_) {
          if (c < room.at) {
            cols.emplace(c, def);
          } else if (c + room.count <= kMaxSheetCols) {
            cols.emplace(c + room.count, def);
          }
        }
        ws.cols_ = std::move(cols);
      }
    }
    for (auto& m : ws.merges_) {
      FormulaRef r;
      r.kind = FormulaRef::Kind::Range;
      r.r1 = m.r1, r.c1 = m.c1, r.r2 = m.r2, r.c2 = m.c2;
      MoveRef(r, room);  // checked: stays on the sheet
      m = {r.r1, r.c1, r.r2, r.c2};
    }
  }

  // Everything that refers to the moved cells: formulas of every sheet,
  // defined names, the sheet's own ranges and its drawings.
  void MoveReferences() {
    for (auto& other : wb.sheets_) {
      bool own = other.get() == &ws;
      for (auto& [r, sr] : other->rows_) {
        for (auto& c : sr.cells) {
          if (c.formula.empty()) continue;
          std::string f = MoveFormula(c.formula, room, ws.name, own);
          if (f != c.formula) {
            c.formula = std::move(f);
            other->changed_ = true;
          }
        }
      }
    }
    wb.workbookXml_ = MoveDefinedNames(wb.workbookXml_, room, ws.name);
    if (MoveSheetRanges(ws.xml_, room, ws.name)) {
      ws.spans_.clear();  // they pointed into the old text
    }
    if (wb.package_) {
      SheetLimits limits;
      XlsxIo io(wb, limits);
      for (const auto& part : io.DrawingParts(ws)) {
        int entry = wb.package_->Find(part);
        std::string xml = io.ReadEntry(*wb.package_, entry, part);
        wb.package_->Add(part, MoveAnchors(xml, room));
      }
    }
  }

  // The destination of each copy is cleared (empty source cells are copied
  // too), then filled. A copied formula moves its relative references by
  // the distance from where its cell now stands.
  void Copy() {
    struct Src {
      int32_t dr, dc;  // within the source
      Cell cell;
      int32_t row, col;  // where it stands now
    };
    std::vector<Src> cells;
    cells.reserve(cellsAt.size());
    for (auto [r, c] : cellsAt) {
      auto [nr, nc] = Moved(r, c);
      if (const Cell* cell = ws.Find(nr, nc)) {
        cells.push_back({r - source.r1, c - source.c1, *cell, nr, nc});
      }
    }
    ws.changed_ = true;
    for (int32_t k = 0; k < count; ++k) {
      int32_t r0 = down ? row + k * h : row, c0 = down ? col : col + k * w;
      for (auto it = ws.rows_.lower_bound(r0); it != ws.rows_.end() && it->first < r0 + h; ++it) {
        std::erase_if(it->second.cells,
                      [&](const Cell& c) { return c.col >= c0 && c.col < c0 + w; });
      }
      std::erase_if(ws.merges_, [&](const CellRange& m) {
        return m.r1 <= r0 + h - 1 && m.r2 >= r0 && m.c1 <= c0 + w - 1 && m.c2 >= c0;
      });
      for (const auto& s : cells) {
        Cell c = s.cell;
        c.col = c0 + s.dc;
        if (!c.formula.empty() || !c.formulaAttrs.empty()) {
          c.formula = ShiftFormula(c.formula, r0 + s.dr - s.row, c0 + s.dc - s.col);
          c.formulaAttrs.clear();
          // The copy is calculated when the file is opened.
          c.kind = CellKind::Empty;
          c.text.clear();
          c.sst = -1;
          wb.needsCalc_ = true;
        }
        PutCell(ws.rows_[r0 + s.dr].cells, std::move(c));
      }
      int32_t dr = r0 - source.r1, dc = c0 - source.c1;
      for (const auto& [r, def] : rowDefs) {
        SheetRow& dest = ws.rows_[r + dr];
        dest.height = def.height;
        dest.extraAttrs = def.extraAttrs;
      }
      for (const auto& [c, def] : colDefs) ws.cols_[c + dc] = def;
      for (const auto& m : merges) {
        ws.merges_.push_back({m.r1 + dr, m.c1 + dc, m.r2 + dr, m.c2 + dc});
      }
    }
  }
};

void Workbook::InsertAndCopyRange(int index, const CellRange& source, int32_t row, int32_t col,
                                  int32_t count, InsertMode mode) {
  RangeInsert(*this, index, source, row, col, count, mode).Run();
}

}  // namespace morvanta
