// The spreadsheet objects of the script library: TXlsFile, a workbook that
// scripts load, change and save, and TExcelFormat, a detached copy of one
// cell format. Rows, columns, sheets count from 1; colours travel as
// integers (written 0x00BBGGRR, read 0xAARRGGBB). Errors are ESheetError
// (files, formats, sheet and cell limits) and ESheetConvertError (a value or
// colour that cannot be read as asked). One thread at a time per object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sheet/Workbook.h"

namespace morvanta {

class TStream;

MORVANTA_EXCEPTION_CLASS(ESheetConvertError, ESheetError);

class TExcelFormat {
 public:
  explicit TExcelFormat(CellFormat format) : format_(std::move(format)) {}
  virtual ~TExcelFormat() = default;
  virtual const char* ClassName() const { return "TExcelFormat"; }

  const CellFormat& Record() const { return format_; }

  std::string GetFormat() const { return format_.format; }
  void SetFormat(const std::string& value) { format_.format = value; }
  int64_t GetHAlignment() const { return format_.hAlign; }
  void SetHAlignment(int64_t value);
  int64_t GetVAlignment() const { return format_.vAlign; }
  void SetVAlignment(int64_t value);
  bool GetWrap() const { return format_.wrap; }
  void SetWrap(bool value) { format_.wrap = value; }
  int64_t GetRotation() const { return format_.rotation; }
  // Only the low byte is kept.
  void SetRotation(int64_t value) { format_.rotation = uint8_t(value & 0xFF); }
  int64_t GetFillStyle() const { return format_.fill.pattern; }
  void SetFillStyle(int64_t value);
  int64_t GetBackgroundColor() const { return ReadColor(format_.fill.fg); }
  void SetBackgroundColor(int64_t value) { format_.fill.fg = WriteColor(value); }
  int64_t GetBgPatternColor() const { return ReadColor(format_.fill.bg); }
  void SetBgPatternColor(int64_t value) { format_.fill.bg = WriteColor(value); }
  std::string GetFontName() const { return format_.font.name; }
  void SetFontName(const std::string& value) { format_.font.name = value; }
  int64_t GetFontSize() const { return format_.font.size20; }
  void SetFontSize(int64_t value);
  int64_t GetFontStyle() const { return format_.font.style; }
  // 16 bits are kept.
  void SetFontStyle(int64_t value) { format_.font.style = uint16_t(value & 0xFFFF); }
  int64_t GetFontColor() const { return ReadColor(format_.font.color); }
  void SetFontColor(int64_t value) { format_.font.color = WriteColor(value); }
  int64_t GetLeftBorderStyle() const { return format_.border.left.style; }
  void SetLeftBorderStyle(int64_t value) { SetBorderStyle(format_.border.left, value); }
  int64_t GetRightBorderStyle() const { return format_.border.right.style; }
  void SetRightBorderStyle(int64_t value) { SetBorderStyle(format_.border.right, value); }
  int64_t GetTopBorderStyle() const { return format_.border.top.style; }
  void SetTopBorderStyle(int64_t value) { SetBorderStyle(format_.border.top, value); }
  int64_t GetBottomBorderStyle() const { return format_.border.bottom.style; }
  void SetBottomBorderStyle(int64_t value) { SetBorderStyle(format_.border.bottom, value); }
  int64_t GetLeftBorderColor() const { return ReadColor(format_.border.left.color); }
  void SetLeftBorderColor(int64_t value) { format_.border.left.color = WriteColor(value); }
  int64_t GetRightBorderColor() const { return ReadColor(format_.border.right.color); }
  void SetRightBorderColor(int64_t value) { format_.border.right.color = WriteColor(value); }
  int64_t GetTopBorderColor() const { return ReadColor(format_.border.top.color); }
  void SetTopBorderColor(int64_t value) { format_.border.top.color = WriteColor(value); }
  int64_t GetBottomBorderColor() const { return ReadColor(format_.border.bottom.color); }
  void SetBottomBorderColor(int64_t value) { format_.border.bottom.color = WriteColor(value); }

  // The colour rules: a negative value is black, 0x1FFFFFFF is no colour
  // (stored as RGB 0x00FFFFFF), any other value 0x00BBGGRR becomes the
  // opaque 0xFFRRGGBB. Reading gives the stored ARGB; a colour that is not
  // RGB raises ESheetConvertError.
  static SheetColor WriteColor(int64_t value);
  static int64_t ReadColor(const SheetColor& color);

 private:
  static void SetBorderStyle(SheetBorderLine& line, int64_t value);
  CellFormat format_;
};

class TXlsFile {
 public:
  // Holds no workbook until NewFile or a load; saving may overwrite files.
  TXlsFile();
  virtual ~TXlsFile();
  TXlsFile(const TXlsFile&) = delete;
  TXlsFile& operator=(const TXlsFile&) = delete;
  virtual const char* ClassName() const { return "TXlsFile"; }

  // Where FitColWidth and FitRowHeight write their line (the server's
  // journal); nothing is written without it.
  void SetJournal(std::function<void(const std::string&)> journal) {
    journal_ = std::move(journal);
  }

  void NewFile(int64_t pages);
  // Format codes: 0 automatic, 1 xls, 2 delimited text, 3 pxl (refused),
  // 4 xlsx, 5 xlsm. The first character of delimiter separates the columns
  // of delimited text (none: the character 0); the text goes to firstRow,
  // firstCol. The workbook is unchanged when a load fails.
  void LoadFromFile(const std::string& fileName, int64_t format, const std::string& delimiter,
                    int64_t firstRow, int64_t firstCol);
  void LoadFromStream(TStream& stream, int64_t format, const std::string& delimiter,
                      int64_t firstRow, int64_t firstCol);
  // The file is written to a temporary file beside it and renamed over it,
  // so that a failed save leaves the old file or none.
  void SaveToFile(const std::string& fileName, int64_t fileFormat);
  void SaveToStream(TStream& stream, int64_t fileFormat);

  // The active sheet as PDF on the paper named pageSize (a paper code's
  // name, case ignored; any other name keeps the sheet's own paper), shown
  // by a viewer as pageLayout asks (0 none, 1 outlines, 2 thumbnails, 3 full
  // screen, 4 optional content, 5 attachments).
  void SaveToPdf(const std::string& fileName, const std::string& pageSize, int64_t pageLayout);
  void SaveToPdfStream(TStream& stream, const std::string& pageSize, int64_t pageLayout);

  int64_t SheetCount() const;
  // Appends a sheet; returns the new sheet count.
  int64_t AddSheet();
  void DeleteSheet(int64_t index);
  int64_t GetActiveSheet() const;
  void SetActiveSheet(int64_t value);
  std::string GetSheetName() const;
  void SetSheetName(const std::string& value);
  int64_t RowCount() const;
  int64_t ColCount() const;

  // The cell as displayed with its number format ("" for an empty cell or a
  // formula never calculated).
  std::string GetCellValue(int64_t row, int64_t col) const;
  void SetCellValue(int64_t row, int64_t col, const std::string& value);
  // The displayed text as a 32-bit integer; 0 when it is no integer text.
  int64_t GetCellInteger(int64_t row, int64_t col) const;
  void SetCellInteger(int64_t row, int64_t col, int64_t value);
  // The number of a number cell (a formula's cached number, a Boolean as 0
  // or 1); ESheetConvertError for text, errors and empty cells.
  double GetCellFloat(int64_t row, int64_t col) const;
  void SetCellFloat(int64_t row, int64_t col, double value);
  // "=" and the formula text, or the empty text without a formula.
  std::string GetCellFormula(int64_t row, int64_t col) const;
  void SetCellFormula(int64_t row, int64_t col, const std::string& value);
  int64_t GetCellFormat(int64_t row, int64_t col) const;
  void SetCellFormat(int64_t row, int64_t col, int64_t value);

  // Widths in 1/256 of a character, heights in twentieths of a point.
  int64_t GetColWidth(int64_t col) const;
  void SetColWidth(int64_t col, int64_t value);
  void FitColWidth(int64_t col);
  int64_t GetRowHeight(int64_t row) const;
  void SetRowHeight(int64_t row, int64_t value);
  void FitRowHeight(int64_t row);

  // New format objects, owned by the caller.
  std::unique_ptr<TExcelFormat> GetDefaultFormat() const;
  std::unique_ptr<TExcelFormat> GetFormat(int64_t format) const;
  // The index of an equal format or of the one added.
  int64_t AddFormat(const TExcelFormat* format);
  void SetFormat(int64_t index, const TExcelFormat* format);

  // Inserts a copy of row `row` (values, formats, height) above it.
  void InsertRow(int64_t row);
  // Copies rows r1..r2, columns c1..c2 `count` times to (row, col), making
  // room by mode: 0 none (copies go down), 1 none (right), 2 whole rows
  // down, 3 whole columns right, 4 cells down, 5 cells right.
  void InsertAndCopyRange(int64_t r1, int64_t c1, int64_t r2, int64_t c2, int64_t row, int64_t col,
                          int64_t count, int64_t mode);

  void MergeCells(int64_t r1, int64_t c1, int64_t r2, int64_t c2);
  void UnMergeCells(int64_t r1, int64_t c1, int64_t r2, int64_t c2);

  // The model, for the operations built on it (display texts, insertion,
  // PDF export). ESheetError when no workbook is open.
  Workbook& Book();
  const Workbook& Book() const;

 private:
  Worksheet& ActiveForChange();
  const Worksheet& Active() const;
  void Load(std::string bytes, int64_t format, const std::string& delimiter, int64_t firstRow,
            int64_t firstCol, const std::string& fileName);
  std::string Save(SheetFileFormat format);
  SheetFileFormat SaveFormatFor(int64_t code, const std::string& fileName) const;
  void Autofit();

  std::unique_ptr<Workbook> book_;
  // The format of the last load (or xlsx for a new file): what an automatic
  // save to a stream or to a file of another extension writes.
  SheetFileFormat loaded_ = SheetFileFormat::Xlsx;
  char32_t textDelimiter_ = U'\t';
  std::function<void(const std::string&)> journal_;
};

}  // namespace morvanta
