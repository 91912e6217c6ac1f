// Cell references in A1 form and the moving of formulas between cells.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace morvanta {

// "A1" or "$A$1" -> row 1, column 1; false when the text is no reference
// inside the sheet limits.
bool ParseCellRef(std::string_view ref, int32_t& row, int32_t& col);
// Appends "A".."XFD".
void AppendColName(std::string& out, int32_t col);
// Appends "B7" for row 7, column 2.
void AppendCellRef(std::string& out, int32_t row, int32_t col);
// The formula text of a cell dr rows and dc columns away from the cell that
// holds f: relative references move, absolute ones ($) stay, texts and
// quoted sheet names are left alone; a reference moved off the sheet
// becomes #REF!.
std::string ShiftFormula(std::string_view f, int32_t dr, int32_t dc);

// One reference of a formula: a cell (r1, c1), a range, whole rows r1..r2
// or whole columns c1..c2, with the sheet it names, if any.
struct FormulaRef {
  enum class Kind : uint8_t { Cell, Range, Rows, Cols };
  Kind kind = Kind::Cell;
  std::string sheet;  // unquoted; empty when the reference names none
  int32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  bool r1Abs = false, c1Abs = false, r2Abs = false, c2Abs = false;
};

// The formula with every reference passed through edit, which changes it in
// place, or returns false to have it written as #REF!. Texts, names and
// function names are left alone.
std::string RewriteFormulaRefs(std::string_view f, const std::function<bool(FormulaRef&)>& edit);

}  // namespace morvanta
