// The workbook model: sheets of cells (values, formulas kept as text with
// their cached values, format indexes), merged ranges, column widths, row
// heights and the style table, read from and written to xlsx and xlsm
// packages. Parts of a package the model does not understand (macros,
// drawings, printer settings, themes ...) are written back as they were read.
// Formulas are never calculated. Rows and columns count from 1.
// One thread at a time per workbook.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sheet/SheetStyles.h"
#include "platform/sheet/SheetXml.h"

namespace morvanta {

class ZipArchive;

inline constexpr int32_t kMaxSheetRows = 1048576;
inline constexpr int32_t kMaxSheetCols = 16384;

// Bounds that keep a hostile package from exhausting memory.
struct SheetLimits {
  uint64_t maxPartSize = uint64_t(256) << 20;   // one inflated part
  uint64_t maxPackageSize = uint64_t(1) << 30;  // all inflated parts together
  uint64_t maxCells = 5'000'000;                // cells of the whole workbook
};

enum class CellKind : uint8_t { Empty, Number, String, Boolean, Error };

struct Cell {
  int32_t col = 0;
  int32_t style = 0;
  CellKind kind = CellKind::Empty;
  bool inlineString = false;  // stored inside the sheet instead of the shared table
  int32_t sst = -1;           // shared-string index of a String, -1 when in text
  double number = 0;          // Number; Boolean as 0 or 1
  std::string text;           // String (sst < 0), Error, a formula's text result
  std::string formula;        // formula text without "="; empty: no formula
  std::string formulaAttrs;   // raw attributes of an array or table formula
};

struct SheetRow {
  int32_t height = -1;      // twentieths of a point; -1: the sheet's default
  std::string extraAttrs;   // attributes the model leaves alone (style, hidden ...)
  std::vector<Cell> cells;  // ascending by column
};

struct SheetColumn {
  double width = -1;       // characters, as the file holds it; -1: default
  std::string extraAttrs;  // style, hidden, outline ...
  bool operator==(const SheetColumn&) const = default;
};

struct CellRange {
  int32_t r1, c1, r2, c2;
  bool operator==(const CellRange&) const = default;
};

class Worksheet {
 public:
  std::string name;
  // The cell or nullptr.
  const Cell* Find(int32_t row, int32_t col) const;
  // The cell, created empty when missing.
  Cell& At(int32_t row, int32_t col);

  // Highest row that holds a row record, highest column that holds a cell.
  int32_t RowCount() const;
  int32_t ColCount() const;

  // Width in 1/256 of a character, height in twentieths of a point.
  int32_t ColWidth(int32_t col) const;
  void SetColWidth(int32_t col, int32_t width);
  int32_t RowHeight(int32_t row) const;
  void SetRowHeight(int32_t row, int32_t height);

  // A new merge absorbs the merged ranges it overlaps.
  void Merge(const CellRange& range);
  // Removes the merged range with exactly these corners, if any.
  void UnMerge(const CellRange& range);
  const std::vector<CellRange>& Merges() const { return merges_; }

  const std::map<int32_t, SheetRow>& Rows() const { return rows_; }
  const std::map<int32_t, SheetColumn>& Columns() const { return cols_; }
  // The sheet part's element of that local name (pageSetup, pageMargins
  // ...), as read; empty when the part has none.
  std::string_view RawElement(std::string_view localName) const;

 private:
  friend class Workbook;
  friend struct XlsxIo;
  friend struct RangeInsert;
  std::map<int32_t, SheetRow> rows_;
  std::map<int32_t, SheetColumn> cols_;
  std::vector<CellRange> merges_;
  double defaultColWidth_ = 8.43;
  double defaultRowHeight_ = 15;  // points
  // The worksheet part as read, the package path, its relationship id and
  // the attributes of its entry in the workbook part besides name and ids.
  std::string xml_;
  std::vector<XmlChildSpan> spans_;  // children of its root, pointing into xml_
  size_t rootEnd_ = 0;
  bool tabSelected_ = false;  // its view is marked selected in the part
  std::string partName_;
  std::string relId_;
  std::string entryAttrs_;
  int sheetId_ = 0;
  bool changed_ = true;  // false: written back as read
};

// How InsertAndCopyRange makes room: none (copies go down or right), whole
// rows down, whole columns right, or only the cells below or right of the
// destination, across its width or height.
enum class InsertMode {
  NoneDown = 0,
  NoneRight = 1,
  ShiftRowsDown = 2,
  ShiftColsRight = 3,
  ShiftRangeDown = 4,
  ShiftRangeRight = 5
};

enum class SheetFileFormat { Automatic = 0, Xls = 1, Text = 2, Pxl = 3, Xlsx = 4, Xlsm = 5 };

class Workbook {
 public:
  // A workbook with one empty sheet.
  Workbook();
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;

  // Replaces the workbook by a new one with `sheets` empty sheets (at least 1).
  void New(int sheets);

  // Reads an xlsx or xlsm package. ESheetError for anything that is not one
  // or is damaged; the workbook is unchanged then.
  void LoadXlsx(std::string_view bytes, const SheetLimits& limits = {});
  // The package in the given format (Xlsx or Xlsm).
  std::string SaveXlsx(SheetFileFormat format);

  // Replaces the workbook by delimited text put at (firstRow, firstCol) of
  // its one sheet; delimiter 0 separates nothing. Unquoted fields that are
  // plain decimal numbers become numbers.
  void LoadText(std::string_view text, char32_t delimiter, int32_t firstRow, int32_t firstCol);
  // The active sheet as delimited text, UTF-8, CR LF line ends.
  std::string SaveText(char32_t delimiter) const;

  int SheetCount() const { return int(sheets_.size()); }
  // Index counts from 0 here; EArgumentOutOfRange-like ESheetError outside.
  Worksheet& Sheet(int index);
  const Worksheet& Sheet(int index) const;
  int ActiveSheet() const { return active_; }
  void SetActiveSheet(int index);
  // Appends a sheet named "Sheet<n>"; returns its index.
  int AddSheet();
  void DeleteSheet(int index);
  void RenameSheet(int index, const std::string& name);

  StyleTable& Styles() { return styles_; }
  const StyleTable& Styles() const { return styles_; }

  // Cell values. Row and column must be within the sheet limits (checked by
  // the caller). Setting keeps the cell's format and drops its formula.
  std::string_view CellText(const Cell& cell) const;
  // The cell as displayed with its number format: "" for an empty cell or a
  // formula never calculated, TRUE/FALSE, the error text.
  std::string DisplayedText(const Cell& cell) const;
  void SetString(Worksheet& sheet, int32_t row, int32_t col, std::string_view text);
  void SetNumber(Worksheet& sheet, int32_t row, int32_t col, double value);
  // The text without a leading "="; the cached value is dropped and the
  // workbook is marked for calculation when opened.
  void SetFormula(Worksheet& sheet, int32_t row, int32_t col, std::string_view formula);
  void SetStyle(Worksheet& sheet, int32_t row, int32_t col, int32_t style);
  Worksheet& ChangeSheet(int index);

  // Copies the cells of `source` on sheet `index` `count` times to (row,
  // col), after making room by `mode` as a spreadsheet program does: cells,
  // merges, row heights and column widths move; references in formulas of
  // every sheet, defined names and drawing anchors follow; references
  // pushed off the sheet become #REF!. Copies keep values and formats, and
  // their relative references move with them. ESheetError, with nothing
  // changed, when non-empty cells or part of a merge would be pushed off
  // the sheet or split.
  void InsertAndCopyRange(int index, const CellRange& source, int32_t row, int32_t col,
                          int32_t count, InsertMode mode);

  // The formula of a defined name: the one local to sheet `index` (from 0),
  // else the workbook's; empty when there is none.
  std::string DefinedName(std::string_view name, int index) const;

  // True when date serials count from 1904-01-01 instead of 1900-01-01.
  bool Date1904() const { return date1904_; }

  // The format the last load found, Xlsx for a new workbook.
  SheetFileFormat LoadedFormat() const { return loadedFormat_; }

 private:
  friend struct XlsxIo;
  friend struct RangeInsert;
  struct Bare {};
  explicit Workbook(Bare);
  int32_t SharedString(std::string_view text);

  std::vector<std::unique_ptr<Worksheet>> sheets_;
  int active_ = 0;
  StyleTable styles_;
  struct SharedEntry {
    std::string text;
    std::string rawXml;  // the <si> of rich text, as read; empty for plain text
  };
  std::vector<SharedEntry> sst_;
  std::unordered_map<std::string, int32_t> sstIndex_;  // plain texts only; built on demand
  bool sstIndexed_ = false;
  std::unique_ptr<ZipArchive> package_;  // as read; the parts not understood stay in it
  std::string workbookXml_;
  std::string workbookPart_ = "xl/workbook.xml";
  std::string contentTypesXml_;
  std::string workbookRelsXml_;
  std::string sstPart_, stylesPart_;
  // Sheets deleted since the load, and their positions at deletion; their
  // parts leave the package on save.
  std::vector<std::unique_ptr<Worksheet>> deletedSheets_;
  std::vector<int> deletedIndexes_;
  bool needsCalc_ = false;
  bool date1904_ = false;
  SheetFileFormat loadedFormat_ = SheetFileFormat::Xlsx;
};

}  // namespace morvanta
