// The xlsx package reader and writer shared by the package and worksheet
// modules. Internal to the spreadsheet library.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/sheet/Workbook.h"

namespace morvanta {

class ZipArchive;

[[noreturn]] inline void NotASpreadsheet(const std::string& why) {
  throw ESheetError("Файл не является книгой Excel (" + why + ")");
}

// The package reader and writer; a friend of the model.
struct XlsxIo {
  XlsxIo(Workbook& book, const SheetLimits& bounds) : wb(book), limits(bounds) {}
  Workbook& wb;
  const SheetLimits& limits;
  uint64_t inflated = 0;
  uint64_t cells = 0;
  std::unordered_map<std::string, int> entries;  // exact names of the archive
  std::unordered_set<int> readEntries;           // indexes inflated so far

  // The inflated part within the limits; "" for a missing part that is not
  // required. ESheetError otherwise.
  std::string ReadPart(ZipArchive& zip, const std::string& name, bool required);
  // The same for an entry by index; name is for the message.
  std::string ReadEntry(ZipArchive& zip, int index, const std::string& name);
  void ReadSharedStrings(std::string_view xml, const std::string& part);
  void ReadWorksheet(Worksheet& ws);
  // The steps of ReadWorksheet.
  void ReadSheetData(SheetXmlReader& r, Worksheet& ws);
  void ReadCell(SheetXmlReader& r, SheetRow& row, int32_t rowNo, int32_t& lastCol,
                std::unordered_map<int, std::tuple<int32_t, int32_t, std::string>>& shared);
  void ReadWorkbookPart(std::string_view xml);
  void Load(std::string_view bytes);
  // The part of a sheet; active: the sheet shown when the book opens.
  std::string WriteWorksheet(Worksheet& ws, bool active);
  std::string WriteSharedStrings();
  std::string Save(SheetFileFormat format);
  // The steps of Save.
  struct SavedPackage;
  void DropParts(SavedPackage& p, SheetFileFormat format);
  void PlaceNewSheets(SavedPackage& p);
  void WriteModelParts(SavedPackage& p);
  std::string WorkbookPartXml() const;
  // The package paths of the drawings anchored on a sheet.
  std::vector<std::string> DrawingParts(const Worksheet& ws);
};

}  // namespace morvanta
