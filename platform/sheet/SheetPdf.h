// The active sheet of a workbook printed to PDF as a spreadsheet program
// prints it: the sheet's paper, orientation and margins, columns and rows
// cut into pages down then across, cells with their fonts, fills, borders,
// alignment, wrapping and merges, values as displayed. One thread.
#pragma once

#include <string>
#include <string_view>

namespace morvanta {

class Workbook;

// The paper code (1..90) whose name equals `name` without regard to case,
// the first one from code 0 on; -1 when none has that name. The empty name
// is that of the unnamed codes (48 first).
int PaperCodeOfName(std::string_view name);

// The PDF bytes of the active sheet. paperCode: a code of PaperCodeOfName
// (the sheet's own paper for -1 and for codes without a size); pageMode:
// how a viewer first shows it (TPdfWriter::SetPageMode). ESheetError for a
// page mode out of range; EPdfError when no font can be found.
std::string ExportSheetToPdf(const Workbook& book, int paperCode, int pageMode);

}  // namespace morvanta
