// The workbook model's operations on sheets, cells, merges and sizes.
#include "platform/sheet/Workbook.h"

#include <algorithm>
#include <cmath>

#include "platform/rtl/TextUtils.h"
#include "platform/sheet/NumberFormat.h"
#include "platform/zip/ZipArchive.h"

namespace morvanta {

// Finds, creates and changes cells, merges and sizes in memory, and keeps the workbook's sheet
// list, shared strings and name lookups. The cells of a row stay sorted by column, so reads and
// writes share a binary search. The cell setters go through At, which marks the sheet changed, and
// SetString also goes through SharedString, which gives equal plain texts one index. DisplayedText
// takes the way back, from index to text to formatted result. Arguments that are refused raise
// ESheetError before the model is touched.
const Cell* Worksheet::Find(int32_t row, int32_t col) const {
  auto it = rows_.find(row);
  if (it == rows_.end()) return nullptr;
  const auto& cells = it->second.cells;
  auto c = std::lower_bound(cells.begin(), cells.end(), col,
                            [](const Cell& cell, int32_t v) { return cell.col < v; });
  return c != cells.end() && c->col == col ? &*c : nullptr;
}

// Marks the sheet changed even when the cell already exists, so lookups that change nothing should
// use Find. The reference lasts only until another cell is inserted into the same row, because the
// cells live in a vector.
Cell& Worksheet::At(int32_t row, int32_t col) {
  changed_ = true;
  auto& cells = rows_[row].cells;
  // Filling a row from left to right takes this branch and skips the search.
  if (!cells.empty() && cells.back().col < col) {
    cells.emplace_back().col = col;
    return cells.back();
  }
  auto c = std::lower_bound(cells.begin(), cells.end(), col,
                            [](const Cell& cell, int32_t v) { return cell.col < v; });
  if (c != cells.end() && c->col == col) return *c;
  c = cells.emplace(c);
  c->col = col;
  return *c;
}

// Rows are keyed in ascending order, so the last key is the highest. A row that only had its
// height set counts too, while ColCount looks at cells alone.
int32_t Worksheet::RowCount() const {
  return rows_.empty() ? 0 : rows_.rbegin()->first;
}

int32_t Worksheet::ColCount() const {
  int32_t n = 0;
  for (const auto& [r, row] : rows_) {
    if (!row.cells.empty()) n = std::max(n, row.cells.back().col);
  }
  return n;
}

// A stored width below 0 means the default. With 8.43 characters the result is 8.43 * 256 =
// 2158.08, rounded to 2158.
int32_t Worksheet::ColWidth(int32_t col) const {
  auto it = cols_.find(col);
  double w = it != cols_.end() && it->second.width >= 0 ? it->second.width : defaultColWidth_;
  return int32_t(std::lround(w * 256));
}

void Worksheet::SetColWidth(int32_t col, int32_t width) {
  changed_ = true;
  auto& c = cols_[col];
  // Clamped to 0 because a negative width would read back as the default; 2560 is stored as 10.0
  // characters.
  c.width = std::max(0, width) / 256.0;
  if (c.extraAttrs.find("customWidth=") == std::string::npos) c.extraAttrs += " customWidth=\"1\"";
}

int32_t Worksheet::RowHeight(int32_t row) const {
  auto it = rows_.find(row);
  if (it != rows_.end() && it->second.height >= 0) return it->second.height;
  return int32_t(std::lround(defaultRowHeight_ * 20));
}

void Worksheet::SetRowHeight(int32_t row, int32_t height) {
  changed_ = true;
  auto& r = rows_[row];
  r.height = std::max(0, height);
  if (r.extraAttrs.find("customHeight=") == std::string::npos) {
    r.extraAttrs += " customHeight=\"1\"";
  }
}

void Worksheet::Merge(const CellRange& range) {
  changed_ = true;
  CellRange m = range;
  bool grew = true;
  // The scan restarts after each absorbed range, because the grown rectangle may reach ranges
  // already passed. With A3 and B2:B3 merged, adding A1:B2 first misses A3, absorbs B2:B3 to
  // become A1:B3, and then takes in A3. Erasing also invalidates the iterator, hence the break;
  // each round removes one range, so the loop ends.
  while (grew) {
    grew = false;
    for (auto it = merges_.begin(); it != merges_.end(); ++it) {
      bool overlap = it->r1 <= m.r2 && m.r1 <= it->r2 && it->c1 <= m.c2 && m.c1 <= it->c2;
      if (!overlap) continue;
      m = {std::min(m.r1, it->r1), std::min(m.c1, it->c1), std::max(m.r2, it->r2),
           std::max(m.c2, it->c2)};
      merges_.erase(it);
      grew = true;
      break;
    }
  }
  merges_.push_back(m);
}

void Worksheet::UnMerge(const CellRange& range) {
  auto it = std::find(merges_.begin(), merges_.end(), range);
  if (it == merges_.end()) return;
  changed_ = true;
  merges_.erase(it);
}

Workbook::Workbook() {
  New(1);
}

Workbook::Workbook(Bare) {}

// Defaulted here and not in the header, where ZipArchive is only declared and unique_ptr could not
// destroy it.
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

Worksheet& Workbook::Sheet(int index) {
  if (index < 0 || index >= SheetCount()) {
    throw ESheetError("Неверный номер листа: " + std::to_string(index + 1));
  }
  return *sheets_[size_t(index)];
}

const Worksheet& Workbook::Sheet(int index) const {
  // The cast is harmless, since the other overload only checks the index and returns a reference.
  return const_cast<Workbook*>(this)->Sheet(index);
}

Worksheet& Workbook::ChangeSheet(int index) {
  Worksheet& s = Sheet(index);
  s.changed_ = true;
  return s;
}

void Workbook::SetActiveSheet(int index) {
  // Called for its range check alone, so a bad index throws before active_ changes.
  Sheet(index);
  active_ = index;
}

int Workbook::AddSheet() {
  auto s = std::make_unique<Worksheet>();
  // A name no other sheet has, compared without regard to case as the
  // spreadsheet programs compare sheet names.
  for (int n = SheetCount() + 1;; ++n) {
    std::string name = "Sheet" + std::to_string(n);
    bool taken = false;
    for (const auto& other : sheets_) {
      taken = taken || LowerAscii(other->name) == LowerAscii(name);
    }
    if (!taken) {
      s->name = name;
      break;
    }
  }
  sheets_.push_back(std::move(s));
  return SheetCount() - 1;
}

void Workbook::DeleteSheet(int index) {
  Sheet(index);
  if (SheetCount() == 1) throw ESheetError("Нельзя удалить единственный лист книги");
  // The sheet object is kept, not destroyed. Its index is recorded as it was at this moment:
  // deleting the first sheet twice records 0 and 0, so the positions only make sense replayed in
  // order.
  deletedSheets_.push_back(std::move(sheets_[size_t(index)]));
  sheets_.erase(sheets_.begin() + index);
  deletedIndexes_.push_back(index);
  if (active_ >= SheetCount()) active_ = SheetCount() - 1;
  if (active_ > index) --active_;
}

void Workbook::RenameSheet(int index, const std::string& name) {
  Worksheet& s = Sheet(index);
  if (name.empty() || Utf8Length(name) > 31 ||
      name.find_first_of("[]:*?/\\") != std::string::npos) {
    throw ESheetError("Недопустимое имя листа: \"" + name + "\"");
  }
  for (int i = 0; i < SheetCount(); ++i) {
    // Skipping the sheet itself lets a rename change only the case of its own name.
    if (i != index && LowerAscii(sheets_[size_t(i)]->name) == LowerAscii(name)) {
      throw ESheetError("Лист с именем \"" + name + "\" уже есть");
    }
  }
  s.name = name;
}

// The view points into sst_ or into the cell, so it must not be kept across a SharedString call
// that adds an entry or a change to the cell.
std::string_view Workbook::CellText(const Cell& cell) const {
  if (cell.kind == CellKind::String && cell.sst >= 0 && cell.sst < int32_t(sst_.size())) {
    return sst_[size_t(cell.sst)].text;
  }
  return cell.text;
}

std::string Workbook::DisplayedText(const Cell& cell) const {
  // A style index outside the table falls back to format 0.
  int style = cell.style >= 0 && cell.style < styles_.Count() ? cell.style : 0;
  switch (cell.kind) {
    case CellKind::Number: {
      std::string shown = FormatNumber(cell.number, styles_.DisplayFormat(style), date1904_);
      CapDisplayedText(shown);
      return shown;
    }
    case CellKind::String:
      return FormatText(CellText(cell), styles_.DisplayFormat(style));
    case CellKind::Boolean:
      return cell.number != 0 ? "TRUE" : "FALSE";
    case CellKind::Error:
      return cell.text;
    default:
      return {};
  }
}

std::string Workbook::DefinedName(std::string_view name, int index) const {
  std::string local, global;
  try {
    SheetXmlReader r(workbookXml_);
    for (;;) {
      auto t = r.Next();
      if (t == SheetXmlReader::Token::Eof) break;
      if (t != SheetXmlReader::Token::Start || r.LocalName() != "definedName" ||
          !SameTextAscii(r.Attr("name"), name)) {
        continue;
      }
      bool isLocal = r.HasAttr("localSheetId");
      // The attributes are read before ElementText moves the reader off the start tag.
      bool mine = isLocal && r.Attr("localSheetId") == std::to_string(index);
      std::string text = r.ElementText();
      // Among several matches the last local one wins, but the first non-empty global one. A local
      // name with empty text gives way to the global one.
      if (mine) local = std::move(text);
      if (!isLocal && global.empty()) global = std::move(text);
    }
  } catch (const ESheetError&) {
    return {};
  }
  return local.empty() ? global : local;
}

std::string_view Worksheet::RawElement(std::string_view localName) const {
  if (xml_.empty()) return {};
  std::vector<XmlChildSpan> computed;
  const std::vector<XmlChildSpan>* spans = &spans_;
  if (spans_.empty()) {
    size_t rootEnd = 0;
    // Spans are worked out afresh when none are stored, and not saved, as the method is const. The
    // result points into xml_, not into this temporary list.
    computed = RootChildren(xml_, rootEnd, partName_);
    spans = &computed;
  }
  for (const auto& c : *spans) {
    if (c.name == localName) return std::string_view(xml_).substr(c.begin, c.end - c.begin);
  }
  return {};
}

// The index is built on first use and leaves out rich text, so a plain text never picks up an
// entry with formatting. If sst_ holds plain "a", rich "b" and plain "a", then "a" gives 0 and "b"
// is added as 3.
int32_t Workbook::SharedString(std::string_view text) {
  if (!sstIndexed_) {
    sstIndex_.reserve(sst_.size() * 2);
    for (size_t i = 0; i < sst_.size(); ++i) {
      if (sst_[i].rawXml.empty()) sstIndex_.emplace(sst_[i].text, int32_t(i));
    }
    sstIndexed_ = true;
  }
  auto [it, added] = sstIndex_.emplace(std::string(text), int32_t(sst_.size()));
  if (added) sst_.push_back({std::string(text), {}});
  return it->second;
}

void Workbook::SetString(Worksheet& sheet, int32_t row, int32_t col, std::string_view text) {
  Cell& c = sheet.At(row, col);
  c.kind = CellKind::String;
  c.inlineString = false;
  // Looked up before c.text is cleared, so text may be a view of this cell's own text.
  c.sst = SharedString(text);
  c.text.clear();
  c.formula.clear();
  c.formulaAttrs.clear();
}

void Workbook::SetNumber(Worksheet& sheet, int32_t row, int32_t col, double value) {
  // Checked before At, so a refused value leaves no empty cell behind.
  if (!std::isfinite(value)) throw ESheetError("Недопустимое числовое значение ячейки");
  Cell& c = sheet.At(row, col);
  c.kind = CellKind::Number;
  c.number = value;
  c.sst = -1;
  c.text.clear();
  c.formula.clear();
  c.formulaAttrs.clear();
}

void Workbook::SetFormula(Worksheet& sheet, int32_t row, int32_t col, std::string_view formula) {
  if (!formula.empty() && formula.front() == '=') formula.remove_prefix(1);
  Cell& c = sheet.At(row, col);
  // Kind Empty together with a formula means "not calculated yet": the formula is then written
  // without a value.
  c.kind = CellKind::Empty;
  c.sst = -1;
  c.text.clear();
  c.formula.assign(formula);
  c.formulaAttrs.clear();
  needsCalc_ = true;
}

void Workbook::SetStyle(Worksheet& sheet, int32_t row, int32_t col, int32_t style) {
  if (style < 0 || style >= styles_.Count()) {
    throw ESheetError("Неверный номер формата: " + std::to_string(style));
  }
  sheet.At(row, col).style = style;
}

}  // namespace morvanta
