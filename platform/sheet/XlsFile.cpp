// TXlsFile and TExcelFormat over the workbook model.
#include "platform/sheet/XlsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "platform/sheet/OfficeConverter.h"
#include "platform/sheet/SheetPdf.h"

namespace morvanta {

namespace {

// Lies above the 24-bit colours, so WriteColor has to test for it before splitting bytes; its low
// three bytes alone would come out as opaque white.
constexpr int64_t kNoColor = 0x1FFFFFFF;

// Both ends of the range are allowed. The test runs on the 64-bit value before the caller narrows
// it, so that 4294967297 is refused instead of wrapping to 1. The text in what completes the
// Russian message and therefore stands in the genitive.
void CheckCode(int64_t value, int64_t max, const char* what) {
  if (value < 0 || value > max) {
    throw ESheetError(std::string("Недопустимое значение ") + what + ": " + std::to_string(value));
  }
}

// Callers run this before casting to int32_t; after it both numbers fit and count from 1.
void CheckCell(int64_t row, int64_t col) {
  if (row < 1 || row > kMaxSheetRows || col < 1 || col > kMaxSheetCols) {
    throw ESheetError("Ссылка на ячейку вне листа: строка " + std::to_string(row) + ", столбец " +
                      std::to_string(col));
  }
}

void CheckRow(int64_t row) {
  if (row < 1 || row > kMaxSheetRows) {
    throw ESheetError("Номер строки вне листа: " + std::to_string(row));
  }
}

void CheckCol(int64_t col) {
  if (col < 1 || col > kMaxSheetCols) {
    throw ESheetError("Номер столбца вне листа: " + std::to_string(col));
  }
}

// The rectangle between two corners given in any order.
CellRange RangeOf(int64_t r1, int64_t c1, int64_t r2, int64_t c2) {
  // Both corners are checked before the casts. Corners (5, 3) and (2, 7) give rows 2..5, columns
  // 3..7.
  CheckCell(r1, c1);
  CheckCell(r2, c2);
  return {int32_t(std::min(r1, r2)), int32_t(std::min(c1, c2)), int32_t(std::max(r1, r2)),
          int32_t(std::max(c1, c2))};
}

// The first character of a UTF-8 text; 0 for the empty text.
char32_t FirstChar(const std::string& text) {
  if (text.empty()) return 0;
  auto b = static_cast<unsigned char>(text[0]);
  // The lead byte tells the length of the sequence. A stray continuation byte (0x80..0xBF) counts
  // as one character of its own.
  int len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut short by the end of the text yields its lead byte, so the loop below does not
  // read past the end.
  if (len == 1 || size_t(len) > text.size()) return b;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // Each further byte adds six bits, so E2 82 AC becomes 2, then 0x82, then 0x20AC.
  char32_t cp = b & (0x7F >> len);
  for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

// The extension comes without its dot: "Report.CSV" gives "csv". A dot before the last slash
// belongs to a folder, so "/data.d/report" gives the empty text.
std::string LowerExtension(const std::string& fileName) {
  size_t slash = fileName.rfind('/');
  size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return LowerAscii(fileName.substr(dot + 1));
}

bool StartsWith(std::string_view bytes, std::string_view sig) {
  return bytes.size() >= sig.size() && bytes.substr(0, sig.size()) == sig;
}

// The bytes that open an OLE2 compound file, the container of Excel 97-2003 books. None of them is
// zero, so the view built from the literal covers all eight.
constexpr std::string_view kOle2Signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Writes bytes to fileName through a temporary file in the same folder.
void WriteFileAtomically(const std::string& fileName, std::string_view bytes) {
  // The suffix follows the full path, which keeps both files in one folder; rename cannot move a
  // file to another file system.
  std::string tmp = fileName + ".tmpXXXXXX";
  // mkstemp replaces the six X characters in place, so it needs a writable buffer ending in NUL.
  std::vector<char> path(tmp.begin(), tmp.end());
  path.push_back('\0');
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    throw ESheetError("Не удалось создать файл " + fileName + ": " + std::strerror(errno));
  }
  size_t done = 0;
  bool ok = true;
  // write may take fewer bytes than asked, so done moves on by what was accepted. A call
  // interrupted by a signal is repeated; empty content skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  int err = errno;
  // mkstemp creates the file with mode 0600, which would keep other users from reading the result.
  // fsync comes before the rename so that the final name does not come to stand for data still
  // waiting to be written.
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  if (!ok) err = errno;
  // close stands first in the condition so that the descriptor is released even when an earlier
  // step failed.
  ok = ::close(fd) == 0 && ok;
  // Until this point the old file is untouched; rename swaps the new one in as a single step.
  if (ok && ::rename(path.data(), fileName.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(path.data());
    throw ESheetError("Не удалось записать файл " + fileName + ": " + std::strerror(err));
  }
}

// Reads in blocks until the end of the file, so the size need not be known beforehand. The limit
// is that of a default SheetLimits and is tested after each block; a file of exactly that size
// still passes.
std::string ReadWholeFile(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ESheetError("Не удалось открыть файл " + fileName + ": " + std::strerror(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      throw ESheetError("Не удалось прочитать файл " + fileName + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (out.size() > SheetLimits{}.maxPackageSize) {
      ::close(fd);
      throw ESheetError("Файл " + fileName + " слишком велик");
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// --- TExcelFormat ---

SheetColor TExcelFormat::WriteColor(int64_t value) {
  if (value < 0) return SheetColor::Rgb(0xFF000000u);
  if (value == kNoColor) return SheetColor::Rgb(0x00FFFFFFu);
  auto v = uint32_t(value);
  // Red sits in the lowest byte of the input but in the third byte of ARGB, so the outer bytes
  // change places: 0x00112233 is stored as 0xFF332211. Bits above the 24 colour bits are dropped.
  uint32_t r = v & 0xFF, g = (v >> 8) & 0xFF, b = (v >> 16) & 0xFF;
  return SheetColor::Rgb(0xFF000000u | (r << 16) | (g << 8) | b);
}

// The result is not in the form WriteColor takes: red written as 0x000000FF reads back as
// 0xFFFF0000.
int64_t TExcelFormat::ReadColor(const SheetColor& color) {
  if (color.kind != SheetColor::Kind::Rgb) {
    throw ESheetConvertError("Цвет задан не в виде RGB и не может быть прочитан");
  }
  return int64_t(color.argb);
}

void TExcelFormat::SetHAlignment(int64_t value) {
  CheckCode(value, 7, "горизонтального выравнивания");
  format_.hAlign = int(value);
}

void TExcelFormat::SetVAlignment(int64_t value) {
  CheckCode(value, 4, "вертикального выравнивания");
  format_.vAlign = int(value);
}

// Pattern 20 is a gradient, whose description lives in gradientXml and cannot be made from a
// number. The code is accepted just for a format that already has one, so a value read from
// GetFillStyle can be set again. Any other pattern discards the gradient, after which 20 is
// refused.
void TExcelFormat::SetFillStyle(int64_t value) {
  CheckCode(value, 20, "вида заливки");
  if (value == 20 && format_.fill.gradientXml.empty()) {
    throw ESheetError("Градиентную заливку нельзя задать числом");
  }
  format_.fill.pattern = int(value);
  if (value != 20) format_.fill.gradientXml.clear();
}

// The size is in twentieths of a point, up to 409 points: 11 points are 220.
void TExcelFormat::SetFontSize(int64_t value) {
  CheckCode(value, 409 * 20, "размера шрифта");
  format_.font.size20 = int(value);
}

// Shared by the setters of the four sides; line is a part of the format being changed, and its
// colour stays as it was.
void TExcelFormat::SetBorderStyle(SheetBorderLine& line, int64_t value) {
  CheckCode(value, 13, "вида рамки");
  line.style = int(value);
}

// --- TXlsFile ---

TXlsFile::TXlsFile() = default;
TXlsFile::~TXlsFile() = default;

// The single place that tests for an open workbook. The other methods reach the model through it,
// so they throw ESheetError before NewFile or a load instead of using a null pointer.
Workbook& TXlsFile::Book() {
  if (!book_) throw ESheetError("Книга не открыта: вызовите NewFile или загрузите файл");
  return *book_;
}

// Borrows the check of the other overload, which changes nothing, so casting const away here has
// no effect on the object.
const Workbook& TXlsFile::Book() const {
  return const_cast<TXlsFile*>(this)->Book();
}

// Setters take the sheet through ChangeSheet, while getters use Active and its read-only Sheet.
// The index is the model's own, counted from 0.
Worksheet& TXlsFile::ActiveForChange() {
  Workbook& b = Book();
  return b.ChangeSheet(b.ActiveSheet());
}

const Worksheet& TXlsFile::Active() const {
  const Workbook& b = Book();
  return b.Sheet(b.ActiveSheet());
}

void TXlsFile::NewFile(int64_t pages) {
  if (pages < 1 || pages > 255) {
    throw ESheetError("Неверное число листов: " + std::to_string(pages));
  }
  // The new book is built aside and moved in last, so an exception from New leaves the current
  // workbook in place.
  auto b = std::make_unique<Workbook>();
  b->New(int(pages));
  book_ = std::move(b);
  loaded_ = SheetFileFormat::Xlsx;
}

// Settles the format, fills a new Workbook and replaces the members at the end. The delimiter and
// the first cell matter for delimited text alone.
void TXlsFile::Load(std::string bytes, int64_t format, const std::string& delimiter,
                    int64_t firstRow, int64_t firstCol, const std::string& fileName) {
  CheckCode(format, 5, "формата файла");
  auto kind = SheetFileFormat(format);
  // Content goes before the name: a zip package called data.csv loads as xlsx. Delimited text has
  // no signature, so it is recognised by extension. A stream has no name, and text from it needs
  // format code 2.
  if (kind == SheetFileFormat::Automatic) {
    if (StartsWith(bytes, "PK\x03\x04")) {
      kind = SheetFileFormat::Xlsx;
    } else if (StartsWith(bytes, kOle2Signature)) {
      kind = SheetFileFormat::Xls;
    } else {
      std::string ext = LowerExtension(fileName);
      if (ext == "csv" || ext == "txt" || ext == "tsv") {
        kind = SheetFileFormat::Text;
      } else {
        throw ESheetError("Файл не является книгой Excel (формат не распознан)");
      }
    }
  }
  auto b = std::make_unique<Workbook>();
  switch (kind) {
    case SheetFileFormat::Pxl:
      throw ESheetError("Формат pxl не поддерживается");
    case SheetFileFormat::Text: {
      CheckCell(firstRow, firstCol);
      char32_t delim = FirstChar(delimiter);
      b->LoadText(bytes, delim, int32_t(firstRow), int32_t(firstCol));
      // Set after LoadText, so a failed load keeps the old delimiter. Later text saves use it,
      // also for a book opened afterwards in another format.
      textDelimiter_ = delim;
      break;
    }
    case SheetFileFormat::Xls: {
      // Needed for code 1, which skips the detection above.
      if (!StartsWith(bytes, kOle2Signature)) {
        throw ESheetError("Файл не является книгой Excel 97-2003");
      }
      // The model reads xlsx, so the old format is converted first. kind stays Xls, and an
      // automatic save to a stream converts back.
      b->LoadXlsx(ConvertWithOffice(bytes, "xls", "xlsx", "xlsx"));
      break;
    }
    default:
      b->LoadXlsx(bytes);
      // The loader decides between the xlsx variants, whichever of their codes was asked for.
      kind = b->LoadedFormat();
      break;
  }
  // Nothing after this can fail, so book_ and loaded_ change together.
  book_ = std::move(b);
  loaded_ = kind;
}

void TXlsFile::LoadFromFile(const std::string& fileName, int64_t format,
                            const std::string& delimiter, int64_t firstRow, int64_t firstCol) {
  Load(ReadWholeFile(fileName), format, delimiter, firstRow, firstCol, fileName);
}

void TXlsFile::LoadFromStream(TStream& stream, int64_t format, const std::string& delimiter,
                              int64_t firstRow, int64_t firstCol) {
  Load(stream.ReadRest(), format, delimiter, firstRow, firstCol, {});
}

// An explicit code wins over the extension; only code 0 looks at the name.
SheetFileFormat TXlsFile::SaveFormatFor(int64_t code, const std::string& fileName) const {
  CheckCode(code, 5, "формата файла");
  auto kind = SheetFileFormat(code);
  if (kind != SheetFileFormat::Automatic) return kind;
  std::string ext = LowerExtension(fileName);
  if (ext == "xls") return SheetFileFormat::Xls;
  if (ext == "xlsm") return SheetFileFormat::Xlsm;
  if (ext == "xlsx") return SheetFileFormat::Xlsx;
  if (ext == "csv" || ext == "txt" || ext == "tsv") return SheetFileFormat::Text;
  // Called for its check: without a workbook loaded_ says nothing about a file.
  Book();
  // Reached with an unknown extension or no name. A book loaded from xls is written as xlsx to
  // "report.dat" but as xls to a stream; an xlsm book stays xlsm in both cases.
  return loaded_ == SheetFileFormat::Xlsm ? SheetFileFormat::Xlsm
         : fileName.empty()               ? loaded_
                                          : SheetFileFormat::Xlsx;
}

// Builds the whole output in memory. Code 0 has been resolved by SaveFormatFor, and xls is made by
// writing xlsx and converting it.
std::string TXlsFile::Save(SheetFileFormat format) {
  Workbook& b = Book();
  switch (format) {
    case SheetFileFormat::Pxl:
      throw ESheetError("Формат pxl не поддерживается");
    case SheetFileFormat::Text:
      // Text loaded without a delimiter is written with tabs, not NUL bytes.
      return b.SaveText(textDelimiter_ ? textDelimiter_ : U'\t');
    case SheetFileFormat::Xls:
      return ConvertWithOffice(b.SaveXlsx(SheetFileFormat::Xlsx), "xlsx", "xls:MS Excel 97", "xls");
    default:
      return b.SaveXlsx(format);
  }
}

void TXlsFile::SaveToFile(const std::string& fileName, int64_t fileFormat) {
  // The bytes are complete before the disk is touched, so a failed conversion creates no temporary
  // file.
  std::string bytes = Save(SaveFormatFor(fileFormat, fileName));
  WriteFileAtomically(fileName, bytes);
}

void TXlsFile::SaveToStream(TStream& stream, int64_t fileFormat) {
  std::string bytes = Save(SaveFormatFor(fileFormat, {}));
  stream.WriteString(bytes);
}

namespace {

// Common to both PDF methods; the layout code is checked before the export starts.
std::string SheetAsPdf(const Workbook& book, const std::string& pageSize, int64_t pageLayout) {
  CheckCode(pageLayout, 5, "вида страниц PDF");
  return ExportSheetToPdf(book, PaperCodeOfName(pageSize), int(pageLayout));
}

}  // namespace

void TXlsFile::SaveToPdf(const std::string& fileName, const std::string& pageSize,
                         int64_t pageLayout) {
  WriteFileAtomically(fileName, SheetAsPdf(Book(), pageSize, pageLayout));
}

void TXlsFile::SaveToPdfStream(TStream& stream, const std::string& pageSize, int64_t pageLayout) {
  stream.WriteString(SheetAsPdf(Book(), pageSize, pageLayout));
}

int64_t TXlsFile::SheetCount() const {
  return Book().SheetCount();
}

int64_t TXlsFile::AddSheet() {
  Book().AddSheet();
  // As the sheet is appended, the count is also its number for SetActiveSheet.
  return Book().SheetCount();
}

void TXlsFile::DeleteSheet(int64_t index) {
  if (index < 1 || index > SheetCount()) {
    throw ESheetError("Неверный номер листа: " + std::to_string(index));
  }
  // Scripts count sheets from 1, the model from 0.
  Book().DeleteSheet(int(index - 1));
}

int64_t TXlsFile::GetActiveSheet() const {
  return Book().ActiveSheet() + 1;
}

void TXlsFile::SetActiveSheet(int64_t value) {
  if (value < 1 || value > SheetCount()) {
    throw ESheetError("Неверный номер листа: " + std::to_string(value));
  }
  Book().SetActiveSheet(int(value - 1));
}

std::string TXlsFile::GetSheetName() const {
  return Active().name;
}

void TXlsFile::SetSheetName(const std::string& value) {
  Book().RenameSheet(Book().ActiveSheet(), value);
}

int64_t TXlsFile::RowCount() const {
  return Active().RowCount();
}

int64_t TXlsFile::ColCount() const {
  return Active().ColCount();
}

std::string TXlsFile::GetCellValue(int64_t row, int64_t col) const {
  CheckCell(row, col);
  // Find gives null for a cell that is not stored, which reads as the empty text.
  const Cell* c = Active().Find(int32_t(row), int32_t(col));
  return c ? Book().DisplayedText(*c) : std::string();
}

// Works on the displayed text, so the number format matters: 12.5 shown as "12.50" gives 0, as
// does any character other than a leading sign and digits. A sign alone also gives 0.
int64_t TXlsFile::GetCellInteger(int64_t row, int64_t col) const {
  std::string text = GetCellValue(row, col);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + (text[i] - '0');
    // Stops long before int64_t could overflow. One more than INT32_MAX is let through because
    // "-2147483648" needs it; the last line then turns an unsigned 2147483648 into 0.
    if (v > int64_t(INT32_MAX) + 1) return 0;
  }
  v = negative ? -v : v;
  return v < INT32_MIN || v > INT32_MAX ? 0 : v;
}

void TXlsFile::SetCellValue(int64_t row, int64_t col, const std::string& value) {
  CheckCell(row, col);
  Book().SetString(ActiveForChange(), int32_t(row), int32_t(col), value);
}

void TXlsFile::SetCellInteger(int64_t row, int64_t col, int64_t value) {
  CheckCell(row, col);
  // The number passes as a double, so integers beyond 2^53 may be rounded.
  Book().SetNumber(ActiveForChange(), int32_t(row), int32_t(col), double(value));
}

// Takes the stored number, not the displayed text: a cell showing "12.50" gives 12.5 here, but 0
// from GetCellInteger.
double TXlsFile::GetCellFloat(int64_t row, int64_t col) const {
  CheckCell(row, col);
  const Cell* c = Active().Find(int32_t(row), int32_t(col));
  if (c && (c->kind == CellKind::Number || c->kind == CellKind::Boolean)) return c->number;
  // A cell that is not stored and one of kind Empty get the same message; the null test comes
  // first because the later ones read c.
  std::string what = !c || c->kind == CellKind::Empty ? "пустая ячейка"
                     : c->kind == CellKind::Error     ? "ошибка " + c->text
                                                      : "текст";
  throw ESheetConvertError("Значение ячейки (" + std::to_string(row) + ", " + std::to_string(col) +
                           ") не является числом: " + what);
}

void TXlsFile::SetCellFloat(int64_t row, int64_t col, double value) {
  CheckCell(row, col);
  Book().SetNumber(ActiveForChange(), int32_t(row), int32_t(col), value);
}

std::string TXlsFile::GetCellFormula(int64_t row, int64_t col) const {
  CheckCell(row, col);
  const Cell* c = Active().Find(int32_t(row), int32_t(col));
  // Attributes without text still mark a formula; such a cell returns "=" alone.
  if (!c || (c->formula.empty() && c->formulaAttrs.empty())) return {};
  return "=" + c->formula;
}

void TXlsFile::SetCellFormula(int64_t row, int64_t col, const std::string& value) {
  CheckCell(row, col);
  // Drops the leading run of spaces and equals signs, since the model takes the formula without
  // them: "= A1+B1" is passed as "A1+B1". GetCellFormula puts the sign back. A value made of
  // nothing else is refused.
  std::string_view f = value;
  while (!f.empty() && (f.front() == ' ' || f.front() == '=')) f.remove_prefix(1);
  if (f.empty()) throw ESheetError("Пустая формула");
  Book().SetFormula(ActiveForChange(), int32_t(row), int32_t(col), f);
}

int64_t TXlsFile::GetCellFormat(int64_t row, int64_t col) const {
  CheckCell(row, col);
  const Cell* c = Active().Find(int32_t(row), int32_t(col));
  // A cell that is not stored has format 0, the one GetDefaultFormat returns.
  return c ? c->style : 0;
}

void TXlsFile::SetCellFormat(int64_t row, int64_t col, int64_t value) {
  CheckCell(row, col);
  // The index must exist already; new ones come from AddFormat.
  if (value < 0 || value >= Book().Styles().Count()) {
    throw ESheetError("Неверный номер формата: " + std::to_string(value));
  }
  Book().SetStyle(ActiveForChange(), int32_t(row), int32_t(col), int32_t(value));
}

int64_t TXlsFile::GetColWidth(int64_t col) const {
  CheckCol(col);
  return Active().ColWidth(int32_t(col));
}

void TXlsFile::SetColWidth(int64_t col, int64_t value) {
  CheckCol(col);
  // At 1/256 of a character, 2560 is ten characters wide.
  CheckCode(value, 0xFFFF, "ширины столбца");
  ActiveForChange().SetColWidth(int32_t(col), int32_t(value));
}

int64_t TXlsFile::GetRowHeight(int64_t row) const {
  CheckRow(row);
  return Active().RowHeight(int32_t(row));
}

void TXlsFile::SetRowHeight(int64_t row, int64_t value) {
  CheckRow(row);
  // The limit is 409 points; 300 stands for 15 points. Zero is accepted.
  CheckCode(value, 409 * 20, "высоты строки");
  ActiveForChange().SetRowHeight(int32_t(row), int32_t(value));
}

// Changes no sizes; it leaves a line in the journal if one is set.
void TXlsFile::Autofit() {
  if (journal_) journal_("Функция Autofit не работает под Linux");
}

// The column number is neither used nor checked, and no open workbook is needed.
void TXlsFile::FitColWidth(int64_t) {
  Autofit();
}

void TXlsFile::FitRowHeight(int64_t) {
  Autofit();
}

std::unique_ptr<TExcelFormat> TXlsFile::GetDefaultFormat() const {
  // The object holds its own record, so changes to it reach the workbook through AddFormat or
  // SetFormat.
  return std::make_unique<TExcelFormat>(Book().Styles().Get(0));
}

std::unique_ptr<TExcelFormat> TXlsFile::GetFormat(int64_t format) const {
  if (format < 0 || format >= Book().Styles().Count()) {
    throw ESheetError("Неверный номер формата: " + std::to_string(format));
  }
  return std::make_unique<TExcelFormat>(Book().Styles().Get(int(format)));
}

int64_t TXlsFile::AddFormat(const TExcelFormat* format) {
  if (!format) throw Exception("TXlsFile.AddFormat не задан объект формата");
  return Book().Styles().Add(format->Record());
}

// Replaces the record under an existing index. Cells refer to formats by index, so those using
// this one change with it; index 0 alters the default format.
void TXlsFile::SetFormat(int64_t index, const TExcelFormat* format) {
  if (!format) throw Exception("TXlsFile.SetFormat не задан объект формата");
  if (index < 0 || index >= Book().Styles().Count()) {
    throw ESheetError("Неверный номер формата: " + std::to_string(index));
  }
  Book().Styles().Set(int(index), format->Record());
}

void TXlsFile::InsertRow(int64_t row) {
  CheckRow(row);
  auto r = int32_t(row);
  // The source is the full width of the row and the target is the same row: for row 5, the old row
  // moves to 6 and its copy takes 5.
  Book().InsertAndCopyRange(Book().ActiveSheet(), {r, 1, r, kMaxSheetCols}, r, 1, 1,
                            InsertMode::ShiftRowsDown);
}

void TXlsFile::InsertAndCopyRange(int64_t r1, int64_t c1, int64_t r2, int64_t c2, int64_t row,
                                  int64_t col, int64_t count, int64_t mode) {
  CellRange source = RangeOf(r1, c1, r2, c2);
  CheckCell(row, col);
  CheckCode(mode, 5, "режима вставки");
  // Copies may run down or right, so the larger sheet dimension bounds the count. Zero passes, and
  // whether the copies fit on the sheet is not tested here.
  CheckCode(count, std::max(kMaxSheetRows, kMaxSheetCols), "числа копий");
  Book().InsertAndCopyRange(Book().ActiveSheet(), source, int32_t(row), int32_t(col),
                            int32_t(count), InsertMode(mode));
}

void TXlsFile::MergeCells(int64_t r1, int64_t c1, int64_t r2, int64_t c2) {
  // The corners may come in any order; one outside the sheet throws before Merge is called.
  ActiveForChange().Merge(RangeOf(r1, c1, r2, c2));
}

void TXlsFile::UnMergeCells(int64_t r1, int64_t c1, int64_t r2, int64_t c2) {
  ActiveForChange().UnMerge(RangeOf(r1, c1, r2, c2));
}

}  // namespace morvanta
