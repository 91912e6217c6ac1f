// Cell values as a spreadsheet program shows them: numbers and texts put
// through a number-format text (up to four sections, conditions, dates and
// times with the 1900 leap-year rule, grouping, percent, fractions,
// exponents, text sections). A malformed format never fails: what cannot be
// read is shown as literal text. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvanta {

// The longest number-format code a workbook holds, in characters (the
// spreadsheet programs' own limit), and the longest displayed text (a
// cell's limit).
inline constexpr size_t kMaxFormatCodeChars = 255;
inline constexpr size_t kMaxDisplayedChars = 32767;

// The number as displayed with the format. Serials of dates before the
// first day or after 9999-12-31 show as "########"; date1904 counts serial
// days from 1904-01-01.
std::string FormatNumber(double value, std::string_view format, bool date1904 = false);
// A text as displayed with the format: through its text section, if any;
// at most kMaxDisplayedChars characters.
std::string FormatText(std::string_view text, std::string_view format);
// Cuts a displayed text after kMaxDisplayedChars characters.
void CapDisplayedText(std::string& text);
// The number as the "General" format shows it (at most 11 characters wide).
std::string FormatGeneral(double value);

}  // namespace morvanta
