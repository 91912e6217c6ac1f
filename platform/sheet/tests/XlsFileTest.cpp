// TXlsFile and TExcelFormat on their own: the colour and style codes, the
// limits, hostile files, delimited text and saving without half-written files.
#include "platform/sheet/XlsFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "platform/rtl/Streams.h"
#include "platform/sheet/OfficeConverter.h"
#include "platform/zip/ZipArchive.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// Exercises TXlsFile, its format objects and the Workbook beneath them in memory and in temporary
// folders, with no spreadsheet program involved. The tests move from single values to whole files:
// codes and limits first, then damaged packages, delimited text and the converter's failures. Two
// rules run through them: a refused call raises an error of the sheet family and leaves the
// workbook as it was, and a refused save leaves the old file in place. TXlsFile counts sheets from
// 1, while the Workbook reached through Book() counts them from 0.
TEST(ExcelFormat, ColoursRotationAndStyleBits) {
  TExcelFormat f{CellFormat{}};
  struct {
    void (TExcelFormat::*set)(int64_t);
    int64_t (TExcelFormat::*get)() const;
    int64_t value, expected;
  } cases[] = {
      {&TExcelFormat::SetFontColor, &TExcelFormat::GetFontColor, 255, 4294901760},
      {&TExcelFormat::SetBackgroundColor, &TExcelFormat::GetBackgroundColor, 536870911, 16777215},
      {&TExcelFormat::SetBgPatternColor, &TExcelFormat::GetBgPatternColor, -5, 0xFF000000},
      {&TExcelFormat::SetTopBorderColor, &TExcelFormat::GetTopBorderColor, 0x123456, 0xFF563412},
      {&TExcelFormat::SetLeftBorderColor, &TExcelFormat::GetLeftBorderColor, 0x7FFFFFFF,
       0xFFFFFFFF},
      {&TExcelFormat::SetRotation, &TExcelFormat::GetRotation, 300, 44},
      {&TExcelFormat::SetRotation, &TExcelFormat::GetRotation, -1, 255},
      {&TExcelFormat::SetRotation, &TExcelFormat::GetRotation, 90, 90},
      {&TExcelFormat::SetFontStyle, &TExcelFormat::GetFontStyle, 0x1FFFF, 0xFFFF},
  };
  // Colours go in with red in the low byte and come out as ARGB: 255 becomes 0xFFFF0000, and
  // 0x123456 becomes 0xFF563412. A negative colour becomes black, and 0x7FFFFFFF keeps its low 24
  // bits, white. Rotation keeps the low byte, so 300 gives 44 and -1 gives 255; the font style
  // keeps 16 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    (f.*c.set)(c.value);
    EXPECT_EQ((f.*c.get)(), c.expected);
  }
  // Colours never set, or set by a file as theme or palette colours, are not RGB.
  EXPECT_THROW(f.GetRightBorderColor(), ESheetConvertError);
  CellFormat theme;
  theme.font.color = {SheetColor::Kind::Theme, 0, 1, 0};
  EXPECT_THROW(TExcelFormat(theme).GetFontColor(), ESheetConvertError);
  // Horizontal alignments have the codes 0 to 7 and border styles 0 to 13, so both values are the
  // first ones past the end.
  EXPECT_THROW(f.SetHAlignment(8), ESheetError);
  EXPECT_THROW(f.SetLeftBorderStyle(14), ESheetError);
}

TEST(XlsFile, FormatsAreAddedOnceAndNilIsRefused) {
  TXlsFile x;
  x.NewFile(1);
  auto f = x.GetDefaultFormat();
  // Index 0 is the default format of a new workbook, and adding an equal format finds it instead
  // of appending.
  EXPECT_EQ(x.AddFormat(f.get()), 0);
  f->SetFontStyle(1);
  int64_t bold = x.AddFormat(f.get());
  EXPECT_EQ(bold, 1);
  EXPECT_EQ(x.AddFormat(x.GetFormat(1).get()), 1);
  f->SetFontStyle(2);
  // SetFormat replaces the entry at the index, so cells that already use index 1 would change with
  // it, unlike AddFormat, which leaves existing entries alone.
  x.SetFormat(1, f.get());
  EXPECT_EQ(x.GetFormat(1)->GetFontStyle(), 2);
  // A try block instead of EXPECT_THROW, because scripts can see the class name and the message.
  // It has to be the base Exception itself, not a class derived from it.
  try {
    x.AddFormat(nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "TXlsFile.AddFormat не задан объект формата");
  }
  EXPECT_THROW(x.SetFormat(1, nullptr), Exception);
  EXPECT_EQ(x.GetFormat(1)->GetFontStyle(), 2);
}

TEST(XlsFile, CellsKeepTheirFormatAndReadAsAsked) {
  TXlsFile x;
  x.NewFile(1);
  // This cell gets a format and no value, yet it counts: it alone makes RowCount return 2 below.
  x.SetCellFormat(2, 2, x.AddFormat(x.GetDefaultFormat().get()));
  auto f = x.GetDefaultFormat();
  f->SetFormat("0.00");
  int64_t fmt = x.AddFormat(f.get());
  x.SetCellFormat(1, 1, fmt);
  // Writing a number, and later a text, replaces the content only; the format set beforehand stays
  // with the cell.
  x.SetCellFloat(1, 1, 1234.5);
  EXPECT_EQ(x.GetCellFormat(1, 1), fmt);
  EXPECT_EQ(x.GetCellFloat(1, 1), 1234.5);
  EXPECT_EQ(x.GetCellFormula(1, 1), "");
  x.SetCellFormula(1, 2, "=A1*2");
  EXPECT_EQ(x.GetCellFormula(1, 2), "=A1*2");
  EXPECT_THROW(x.GetCellFloat(1, 2), ESheetConvertError);  // never calculated
  x.SetCellValue(1, 1, "text");
  EXPECT_EQ(x.GetCellFormat(1, 1), fmt);
  EXPECT_THROW(x.GetCellFloat(1, 1), ESheetConvertError);
  EXPECT_THROW(x.GetCellFloat(5, 5), ESheetConvertError);
  // NaN has no form in a cell, so it is refused when set instead of spoiling a later save.
  EXPECT_THROW(x.SetCellFloat(1, 1, std::nan("")), ESheetError);
  EXPECT_EQ(x.RowCount(), 2);
  EXPECT_EQ(x.ColCount(), 2);
  // A column without a width of its own reports the default of 8.43 characters: 8.43 × 256 is
  // about 2158.
  EXPECT_EQ(x.GetColWidth(3), 2158);
  x.SetColWidth(3, 5000);
  x.SetRowHeight(4, 555);
  EXPECT_EQ(x.GetColWidth(3), 5000);
  EXPECT_EQ(x.GetRowHeight(4), 555);
  std::vector<std::string> journal;
  // The callback holds a reference to the vector, which has to live as long as the workbook may
  // still write to the journal.
  x.SetJournal([&](const std::string& line) { journal.push_back(line); });
  // Both fit calls write one line to the journal and change no size, so a script that calls them
  // goes on running.
  x.FitColWidth(3);
  x.FitRowHeight(4);
  EXPECT_EQ(journal, std::vector<std::string>(2, "Функция Autofit не работает под Linux"));
  EXPECT_EQ(x.GetColWidth(3), 5000);
}

TEST(XlsFile, MergesAbsorbOverlapsAndUnmergeNeedsExactCorners) {
  TXlsFile x;
  x.NewFile(1);
  x.MergeCells(1, 1, 2, 2);
  // The two areas share the cell at row 2, column 2, so they become one range that covers both,
  // rows 1 to 3 and columns 1 to 3. The merge in row 5 touches neither and stays separate.
  x.MergeCells(2, 2, 3, 3);
  x.MergeCells(5, 1, 5, 2);
  // A reference, not a copy: the sizes checked after each UnMergeCells are those of the live list.
  const auto& merges = x.Book().Sheet(0).Merges();
  ASSERT_EQ(merges.size(), 2u);
  EXPECT_EQ(merges[0], (CellRange{1, 1, 3, 3}));
  EXPECT_EQ(merges[1], (CellRange{5, 1, 5, 2}));
  // These were the corners of the first merge before it grew. They match no range now, so nothing
  // is removed. The later call names the right corners in reverse order and succeeds.
  x.UnMergeCells(1, 1, 2, 2);
  EXPECT_EQ(merges.size(), 2u);
  x.UnMergeCells(3, 3, 1, 1);
  EXPECT_EQ(merges.size(), 1u);
}

TEST(XlsFile, ReferencesOutsideTheLimitsAreRefused) {
  // An object that has neither loaded nor created a workbook refuses even to count its sheets.
  TXlsFile empty;
  EXPECT_THROW(empty.SheetCount(), ESheetError);
  TXlsFile x;
  x.NewFile(1);
  // The sheet has 1048576 rows and 16384 columns. The large values lie one past these limits, the
  // small ones one below the first row or column, so a limit off by one shows up here.
  std::function<void()> calls[] = {
      [&] { x.SetCellValue(0, 1, "a"); },
      [&] { x.SetCellValue(1, 0, "a"); },
      [&] { x.SetCellFloat(1048577, 1, 1); },
      [&] { x.SetCellInteger(1, 16385, 1); },
      [&] { x.GetCellFormula(-1, 1); },
      [&] { x.GetColWidth(16385); },
      [&] { x.SetRowHeight(1048577, 10); },
      [&] { x.SetColWidth(1, -1); },
      [&] { x.MergeCells(1, 1, 0, 2); },
      [&] { x.GetFormat(-1); },
      [&] { x.GetFormat(1); },
      [&] { x.SetCellFormat(1, 1, 5); },
      [&] { x.SetActiveSheet(2); },
      [&] { x.DeleteSheet(1); },  // the only sheet
      [&] { x.DeleteSheet(0); },
      [&] { x.SetSheetName("a/b"); },
      [&] { x.NewFile(0); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(calls[i](), ESheetError);
  }
  // The answer 2 also shows that none of the refused calls added or removed a sheet.
  EXPECT_EQ(x.AddSheet(), 2);
  EXPECT_THROW(x.SetSheetName("sheet2"), ESheetError);  // names compare without case
  // The last row and column are themselves allowed.
  x.SetCellValue(1048576, 16384, "corner");
  EXPECT_EQ(x.RowCount(), 1048576);
}

// A package written by us with one part replaced.
std::string WithPart(const std::string& name, const std::string& content) {
  Workbook wb;
  wb.SetNumber(wb.Sheet(0), 1, 1, 1);
  ZipArchive zip(wb.SaveXlsx(SheetFileFormat::Xlsx));
  zip.Add(name, content);
  return zip.ToBytes();
}

TEST(XlsFile, HostileFilesRaiseTheSheetErrorAndKeepTheOldWorkbook) {
  testkit::TempDir dir;
  constexpr const char* kSheet = "xl/worksheets/sheet1.xml";
  const std::string head =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  ZipArchive noBook;
  noBook.Add("hello.txt", "hello");
  // Where a limit is involved, the value lies just outside it: row 1048577, and column XFE, the
  // one after XFD. The truncated package loses the directory that zip keeps at its end. The byte
  // strings are std::string because packages contain zero bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"text", "just some text"},
      {"empty", ""},
      {"ole2 without a converter in sight", std::string("\xD0\xCF\x11\xE0", 4)},
      {"zip without a workbook", noBook.ToBytes()},
      {"truncated package", WithPart(kSheet, head).substr(0, 200)},
      {"broken sheet xml", WithPart(kSheet, head + "<sheetData><row r=\"1\"><c r=\"A1\">")},
      {"row outside the sheet", WithPart(kSheet, head + "<sheetData><row r=\"1048577\"/>"
                                                        "</sheetData></worksheet>")},
      {"cell outside the sheet", WithPart(kSheet, head + "<sheetData><row r=\"1\"><c r=\"XFE1\">"
                                                         "<v>1</v></c></row></sheetData>"
                                                         "</worksheet>")},
      {"unknown format index", WithPart(kSheet, head + "<sheetData><row r=\"1\"><c r=\"A1\" "
                                                       "s=\"99\"/></row></sheetData></worksheet>")},
      {"string index outside the table",
       WithPart(kSheet, head + "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>7</v></c></row>"
                               "</sheetData></worksheet>")},
      {"entity expansion",
       WithPart(kSheet, "<!DOCTYPE w [<!ENTITY a \"aaaa\">]>" + head + "<sheetData/></worksheet>")},
      {"styles pointing nowhere",
       WithPart("xl/styles.xml",
                "<styleSheet><fonts count=\"1\"><font/></fonts><cellXfs count=\"1\"><xf "
                "fontId=\"3\"/></cellXfs></styleSheet>")},
  };
  TXlsFile x;
  // The same workbook goes through all cases, so each failed load has to leave the cell readable
  // for the next one.
  x.NewFile(1);
  x.SetCellValue(1, 1, "kept");
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    // The OLE2 bytes are loaded as format 4, xlsx, so the result does not depend on whether an
    // office converter is installed. The other cases use automatic detection.
    TStringStream in(bytes);
    EXPECT_THROW(
        x.LoadFromStream(in, what == std::string("ole2 without a converter in sight") ? 4 : 0, "",
                         1, 1),
        ESheetError);
    EXPECT_EQ(x.Book().CellText(*x.Book().Sheet(0).Find(1, 1)), "kept");
  }
  TStringStream in("a;b");
  EXPECT_THROW(x.LoadFromStream(in, 3, "", 1, 1), ESheetError);  // pxl
  EXPECT_THROW(x.LoadFromStream(in, 6, "", 1, 1), ESheetError);
  EXPECT_THROW(x.LoadFromFile(dir.File("missing.xlsx"), 0, "", 1, 1), ESheetError);
}

// Damaged copies of a package, part by part: each load either works (and the
// workbook saves and loads again) or raises the sheet error.
TEST(Workbook, MutatedPackagesLoadOrFailCleanly) {
  TXlsFile x;
  x.NewFile(2);
  // Text, numbers, formulas, a merge and a width together give the mutations different kinds of
  // markup to hit.
  for (int r = 1; r <= 20; ++r) {
    x.SetCellValue(r, 1, "t" + std::to_string(r));
    x.SetCellFloat(r, 2, r * 1.5);
    x.SetCellFormula(r, 3, "=B" + std::to_string(r) + "*2");
  }
  x.MergeCells(1, 4, 2, 5);
  x.SetColWidth(2, 4000);
  x.SetCellFormat(1, 1, x.AddFormat(x.GetFormat(0).get()));
  TStringStream base;
  x.SaveToStream(base, 4);
  ZipArchive zip(base.DataString());
  std::vector<std::pair<std::string, std::string>> parts;
  // The parts are taken out unpacked and packed again after the change. The damage therefore
  // reaches the XML readers, where changed bytes in the packed file would mostly stop at the zip
  // checks.
  for (int i = 0; i < zip.Count(); ++i) parts.emplace_back(zip.EntryName(i), zip.Extract(i));
  // Fragments that are well formed but wrong, such as row 0, a character beyond Unicode, a shared
  // formula without its master or a negative format index, along with stray closing and opening
  // markup.
  const char* inserts[] = {
      "<c r=\"A0\"/>", "<row r=\"0\">", "&#xFFFFFF;",   "<f t=\"shared\" si=\"9\"/>",
      "<v>x</v>",      "s=\"-1\"",      "</sheetData>", "<"};
  // A fixed seed makes each run the same, so the round number in a failure is enough to repeat it.
  uint32_t seed = 12345;
  // Unsigned arithmetic wraps by definition. The shift drops the low bits, which repeat after
  // short periods in this kind of generator.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  for (int round = 0; round < 300; ++round) {
    // Each round starts from the undamaged parts, so one round means one change.
    auto mutated = parts;
    std::string& data = mutated[next() % mutated.size()].second;
    // An empty part offers no position, and the remainder by zero below would be undefined.
    if (data.empty()) continue;
    size_t at = next() % data.size();
    switch (next() % 3) {
      case 0:
        data.resize(at);
        break;
      case 1:
        // The string has 16 characters, so the index cannot reach its terminating zero.
        data[at] = "<>&\"'=/ 0a9-:;#x"[next() % 16];
        break;
      default:
        data.insert(at, inserts[next() % std::size(inserts)]);
        break;
    }
    ZipArchive out;
    for (const auto& [name, content] : mutated) out.Add(name, content);
    SCOPED_TRACE(round);
    // Only the sheet error is accepted. Another exception type, or a crash, fails the test.
    try {
      TStringStream in(out.ToBytes());
      TXlsFile y;
      y.LoadFromStream(in, 0, "", 1, 1);
      y.SetCellValue(30, 3, "z");
      TStringStream saved;
      y.SaveToStream(saved, 4);
      TStringStream again(saved.DataString());
      y.LoadFromStream(again, 4, "", 1, 1);
    } catch (const ESheetError&) {
    }
  }
}

TEST(Workbook, InflatedSizesAndCellCountsAreBounded) {
  Workbook wb;
  for (int r = 1; r <= 20; ++r) wb.SetNumber(wb.Sheet(0), r, 1, r);
  std::string bytes = wb.SaveXlsx(SheetFileFormat::Xlsx);
  ZipArchive zip(bytes);
  // 4 MiB of spaces before the sheet data are legal XML and pack down to almost nothing.
  std::string padded =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
      std::string(4 << 20, ' ') + "<sheetData/></worksheet>";
  zip.Add("xl/worksheets/sheet1.xml", padded);
  std::string bomb = zip.ToBytes();
  ASSERT_LT(bomb.size(), 100000u);  // a few kilobytes that inflate to megabytes
  Workbook target;
  // The limits are 1 MiB for a part and 2 MiB for the package, both below the 4 MiB of the sheet.
  // With the default limits the same bytes load, so the size alone is what was refused.
  EXPECT_THROW(target.LoadXlsx(bomb, {.maxPartSize = 1 << 20}), ESheetError);
  EXPECT_THROW(target.LoadXlsx(bomb, {.maxPackageSize = 2 << 20}), ESheetError);
  EXPECT_NO_THROW(target.LoadXlsx(bomb));
  // The workbook has 20 cells: a limit of 10 refuses it, and a limit of exactly 20 still lets it
  // in.
  EXPECT_THROW(target.LoadXlsx(bytes, {.maxCells = 10}), ESheetError);
  EXPECT_NO_THROW(target.LoadXlsx(bytes, {.maxCells = 20}));
}

// A part the model never reads (here a damaged local header) is copied on
// saving: the load refuses it, rather than a later save failing.
TEST(Workbook, DamagedPartsThatAreOnlyCopiedFailTheLoad) {
  Workbook wb;
  wb.SetNumber(wb.Sheet(0), 1, 1, 5);
  ZipArchive zip(wb.SaveXlsx(SheetFileFormat::Xlsx));
  const std::string name = "docProps/custom.xml";
  zip.Add(name, "<Properties/>");
  const std::string whole = zip.ToBytes();
  Workbook target;
  // The undamaged package has to load first; otherwise the refusals below would prove nothing
  // about the damage.
  ASSERT_NO_THROW(target.LoadXlsx(whole));
  EXPECT_NO_THROW(target.SaveXlsx(SheetFileFormat::Xlsx));

  // The local header's extra-field length (bytes 28-29) now runs past the data.
  std::string damaged = whole;
  size_t header = std::string::npos;
  // The name occurs in the local header and again in the central directory. A local header has 30
  // fixed bytes before the name, so the signature 30 bytes back tells which one it is.
  for (size_t p = damaged.find(name); p != std::string::npos; p = damaged.find(name, p + 1)) {
    if (p >= 30 && damaged.compare(p - 30, 4, "PK\x03\x04") == 0) header = p - 30;
  }
  ASSERT_NE(header, std::string::npos);
  // Zip numbers are little-endian: 01 7E reads as 0x7E01, or 32257 bytes of extra field.
  damaged[header + 28] = '\x01';
  damaged[header + 29] = '\x7E';
  Workbook refused;
  EXPECT_THROW(refused.LoadXlsx(damaged), ESheetError);

  // The central directory's compressed size (bytes 20-23) runs past the
  // archive: the part inflates, but would not copy on saving.
  std::string pastEnd = whole;
  // The last occurrence of the name lies in the central directory, whose records have 46 fixed
  // bytes before the name. The assertion below makes sure that the record found belongs to this
  // part.
  size_t central = pastEnd.rfind("PK\x01\x02", pastEnd.rfind(name));
  ASSERT_NE(central, std::string::npos);
  ASSERT_EQ(pastEnd.compare(central + 46, name.size(), name), 0);
  // Byte 22 is the third byte of the size, so 0x10 there adds 0x100000, or 1 MiB.
  pastEnd[central + 22] = '\x10';
  Workbook refusedToo;
  EXPECT_THROW(refusedToo.LoadXlsx(pastEnd), ESheetError);
}

TEST(XlsFile, DelimitedTextInAndOut) {
  // The row and column say where the text's first field goes. In the second case it is C2, and the
  // save starts at A1, so empty fields fill the gap and short lines are padded to column D. An
  // empty delimiter means a comma. 007 becomes the number 7, while 1e5 and 12. come back as
  // written. Line ends are written as CR LF, except inside quoted fields.
  struct Case {
    const char* text;
    const char* delimiter;
    int64_t row, col;
    const char* saved;  // the active sheet written back with the same delimiter
  } cases[] = {
      {"a;b;1.5\r\n\"x;y\";\"q\"\"\";-3\n", ";", 1, 1, "a;b;1.5\r\n\"x;y\";\"q\"\"\";-3\r\n"},
      {"1,2\n3", ",", 2, 3, ",,,\r\n,,1,2\r\n,,3,\r\n"},
      {"a,b\nc", "", 1, 1, "a,b\r\nc\r\n"},
      {"\xEF\xBB\xBFимя\tфамилия", "\t", 1, 1, "имя\tфамилия\r\n"},
      {"x№y№\"многострочный\nтекст\"", "№", 1, 1, "x№y№\"многострочный\nтекст\"\r\n"},
      {"007;1e5;12.", ";", 1, 1, "7;1e5;12.\r\n"},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dir.Write("in.csv", c.text);
    TXlsFile x;
    x.LoadFromFile(dir.File("in.csv"), 0, c.delimiter, c.row, c.col);
    // Format 2 is delimited text. No delimiter is passed here: the one given on loading is used
    // again.
    x.SaveToFile(dir.File("out.txt"), 2);
    EXPECT_EQ(dir.Read("out.txt"), c.saved);
  }
  TXlsFile x;
  TStringStream in("1;a");
  // Starting at row 3, column 2 puts 1 in B3 and the text in C3, so the saved text has two empty
  // rows of three fields before it.
  x.LoadFromStream(in, 2, ";", 3, 2);
  EXPECT_EQ(x.GetCellFloat(3, 2), 1);
  EXPECT_THROW(x.GetCellFloat(3, 3), ESheetConvertError);
  TStringStream saved;
  x.SaveToStream(saved, 0);  // automatic: the format it was loaded in
  EXPECT_EQ(saved.DataString(), ";;\r\n;;\r\n;1;a\r\n");
  TStringStream bad("1");
  EXPECT_THROW(x.LoadFromStream(bad, 2, ";", 0, 1), ESheetError);
}

TEST(XlsFile, SavingNeverLeavesAHalfWrittenFile) {
  testkit::TempDir dir;
  TXlsFile x;
  x.NewFile(1);
  x.SetCellValue(1, 1, "a");
  EXPECT_THROW(x.SaveToFile(dir.File("no/such/folder/a.xlsx"), 4), ESheetError);
  dir.Write("old.xlsx", "old content");
  // The unsupported format is refused before the existing file is touched, so its content
  // survives.
  EXPECT_THROW(x.SaveToFile(dir.File("old.xlsx"), 3), ESheetError);  // pxl
  EXPECT_EQ(dir.Read("old.xlsx"), "old content");
  x.SaveToFile(dir.File("old.xlsx"), 0);
  EXPECT_NE(dir.Read("old.xlsx"), "old content");
  int files = 0;
  // A listing of the folder would reveal a temporary file left over from the failed or the
  // successful save; only the target may remain.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_EQ(e.path().filename(), "old.xlsx");
    ++files;
  }
  EXPECT_EQ(files, 1);
  TXlsFile back;
  back.LoadFromFile(dir.File("old.xlsx"), 4, "", 1, 1);
  EXPECT_EQ(back.GetSheetName(), "Sheet1");
}

TEST(OfficeConverter, MissingOrHangingConverterIsAnErrorNotAWait) {
  testkit::TempDir dir;
  // OfficeConverter() hands out settings shared by the whole process. They are copied here and put
  // back at the end, or later tests would run with a broken converter.
  OfficeConverterSettings saved = OfficeConverter();
  OfficeConverter().program = dir.File("no-such-soffice");
  EXPECT_THROW(ConvertWithOffice("x", "xls", "xlsx", "xlsx"), ESheetError);
  // A converter that never ends is killed at the time-out (0 s here).
  dir.Write("hang", "#!/bin/sh\nexec tail -f /dev/null\n");
  ::chmod(dir.File("hang").c_str(), 0755);
  // The script replaces itself with tail through exec, so the process killed is the one that hangs
  // and no child is left running.
  OfficeConverter().program = dir.File("hang");
  OfficeConverter().timeoutSeconds = 0;
  EXPECT_THROW(ConvertWithOffice("x", "xls", "xlsx", "xlsx"), ESheetError);
  // A converter that ends without output.
  OfficeConverter().program = "/bin/true";
  // Back to a real time-out, so that the error comes from the absent output and not from the 0
  // seconds set above.
  OfficeConverter().timeoutSeconds = 60;
  EXPECT_THROW(ConvertWithOffice("x", "xls", "xlsx", "xlsx"), ESheetError);
  OfficeConverter() = saved;
}

}  // namespace
}  // namespace morvanta
