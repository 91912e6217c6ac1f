// Cell references in A1 form and the moving of formulas between cells.
// Stateless; any thread.
#pragma once

#include <cstdint>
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

}  // namespace morvanta
