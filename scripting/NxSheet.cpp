// The spreadsheet classes of the unit: TXlsFile, TExcelFormat and the cell address parser.
#include <string>
#include <utility>

#include "scripting/NativeXmlUnit.h"

namespace morvanta {

namespace {

constexpr std::string_view kDecls = R"(
procedure ExcelStrToCellAddress(Value: String; var Row: Integer; var Col: Integer);
class TXlsFile
  constructor Create;
  destructor Destroy;
  procedure NewFile(Pages: Integer);
  procedure LoadFromFile(FileName: String; Format: Integer; Delimiter: String; FirstRow: Integer;
    FirstCol: Integer);
  procedure SaveToFile(FileName: String; FileFormat: Integer);
  procedure LoadFromStream(Stream: TStream; Format: Integer; Delimiter: String;
    FirstRow: Integer; FirstCol: Integer);
  procedure SaveToStream(Stream: TStream; FileFormat: Integer);
  procedure SaveToPdf(AFileName: String; APageSize: String; ALayout: Integer);
  procedure SaveToPdfStream(AStream: TStream; APageSize: String; ALayout: Integer);
  function SheetCount: Integer;
  function AddSheet: Integer;
  procedure DeleteSheet(Index: Integer);
  function GetActiveSheet: Integer;
  procedure SetActiveSheet(Value: Integer);
  function GetSheetName: String;
  procedure SetSheetName(Value: String);
  function RowCount: Integer;
  function ColCount: Integer;
  procedure InsertRow(ARow: Integer);
  function GetCellValue(Row: Integer; Col: Integer): String;
  procedure SetCellValue(Row: Integer; Col: Integer; Value: String);
  function GetCellInteger(Row: Integer; Col: Integer): Integer;
  procedure SetCellInteger(Row: Integer; Col: Integer; Value: Integer);
  function GetCellFloat(Row: Integer; Col: Integer): Float;
  procedure SetCellFloat(Row: Integer; Col: Integer; Value: Float);
  function GetCellFormula(Row: Integer; Col: Integer): String;
  procedure SetCellFormula(Row: Integer; Col: Integer; Value: String);
  function GetCellFormat(Row: Integer; Col: Integer): Integer;
  procedure SetCellFormat(Row: Integer; Col: Integer; Value: Integer);
  function GetColWidth(Col: Integer): Integer;
  procedure SetColWidth(Col: Integer; Value: Integer);
  procedure FitColWidth(Col: Integer);
  function GetRowHeight(Row: Integer): Integer;
  procedure SetRowHeight(Row: Integer; Value: Integer);
  procedure FitRowHeight(Row: Integer);
  function GetDefaultFormat: TExcelFormat;
  function GetFormat(Format: Integer): TExcelFormat;
  function AddFormat(Format: TExcelFormat): Integer;
  procedure SetFormat(Index: Integer; Format: TExcelFormat);
  procedure MergeCells(R1: Integer; C1: Integer; R2: Integer; C2: Integer);
  procedure UnMergeCells(R1: Integer; C1: Integer; R2: Integer; C2: Integer);
  procedure InsertAndCopyRange(R1: Integer; C1: Integer; R2: Integer; C2: Integer; R: Integer;
    C: Integer; Count: Integer; Mode: Integer);
  property ActiveSheet: Integer read GetActiveSheet write SetActiveSheet;
  property SheetName: String read GetSheetName write SetSheetName;
  property CellValue[Row: Integer; Col: Integer]: String read GetCellValue write SetCellValue;
  property CellValueAsInteger[Row: Integer; Col: Integer]: Integer read GetCellInteger
    write SetCellInteger;
  property CellValueAsFloat[Row: Integer; Col: Integer]: Float read GetCellFloat
    write SetCellFloat;
  property CellFormula[Row: Integer; Col: Integer]: String read GetCellFormula
    write SetCellFormula;
  // Typed as their accessors, so reads and writes keep the number.
  property CellFormat[Row: Integer; Col: Integer]: Integer read GetCellFormat
    write SetCellFormat;
  property ColWidths[Col: Integer]: Integer read GetColWidth write SetColWidth;
  property RowHeights[Row: Integer]: Integer read GetRowHeight write SetRowHeight;
end;
)";

// TExcelFormat's properties in their order, with their types.
constexpr std::pair<std::string_view, std::string_view> kFormatProps[] = {
    {"Format", "String"},           {"HAlignment", "Integer"},
    {"VAlignment", "Integer"},      {"Wrap", "Boolean"},
    {"Rotation", "Integer"},        {"FillStyle", "Integer"},
    {"BackgroundColor", "Integer"}, {"BgPatternColor", "Integer"},
    {"FontName", "String"},         {"FontSize", "Integer"},
    {"FontStyle", "Integer"},       {"FontColor", "Integer"},
    {"LeftBorderStyle", "Integer"}, {"RightBorderStyle", "Integer"},
    {"TopBorderStyle", "Integer"},  {"BottomBorderStyle", "Integer"},
    {"LeftBorderColor", "Integer"}, {"RightBorderColor", "Integer"},
    {"TopBorderColor", "Integer"},  {"BottomBorderColor", "Integer"},
};

// Accessors as pairs, except the border styles and colours: four getters, then four setters.
std::string formatDecls() {
  std::string out = "class TExcelFormat\n  destructor Destroy;\n";
  auto getter = [&](const auto& p) {
    out += "  function Get" + std::string(p.first) + ": " + std::string(p.second) + ";\n";
  };
  auto setter = [&](const auto& p) {
    out += "  procedure Set" + std::string(p.first) + "(Value: " + std::string(p.second) + ");\n";
  };
  constexpr size_t kPairs = 12;
  for (size_t k = 0; k < kPairs; ++k) {
    getter(kFormatProps[k]);
    setter(kFormatProps[k]);
  }
  for (size_t group = kPairs; group < std::size(kFormatProps); group += 4) {
    for (size_t k = group; k < group + 4; ++k) getter(kFormatProps[k]);
    for (size_t k = group; k < group + 4; ++k) setter(kFormatProps[k]);
  }
  for (const auto& [name, type] : kFormatProps)
    out += "  property " + std::string(name) + ": " + std::string(type) + " read Get" +
           std::string(name) + " write Set" + std::string(name) + ";\n";
  return out + "end;\n";
}

}  // namespace

void RegisterNativeXmlSheet(ds::UnitBuilder& u) {
  declareNx(u, std::string(kDecls) + formatDecls(), {});
}

}  // namespace morvanta
