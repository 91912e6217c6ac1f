// Workbooks written by openpyxl and LibreOffice, loaded, changed and saved by
// us, then judged by openpyxl: values, formats, merges, sizes and the parts we
// never touch.
#include <gtest/gtest.h>

#include "platform/rtl/Streams.h"
#include "platform/sheet/OfficeConverter.h"
#include "platform/sheet/XlsFile.h"
#include "platform/sheet/tests/SheetTestUtil.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using sheettest::Python;

// A formatted two-sheet template with a comment, a data validation, a
// conditional format, page setup, a defined name and shared formulas; with
// "xlsm" also a macro project and printer settings added by hand.
constexpr const char* kMakeFixture = R"PY(
import sys, zipfile, shutil
from openpyxl import Workbook
from openpyxl.styles import Font, PatternFill, Border, Side, Alignment
from openpyxl.comments import Comment
from openpyxl.worksheet.datavalidation import DataValidation
from openpyxl.formatting.rule import CellIsRule
from openpyxl.workbook.defined_name import DefinedName
out, kind = sys.argv[1], sys.argv[2]
wb = Workbook()
ws = wb.active
ws.title = "Данные"
ws["A1"] = "Заголовок"
ws["A1"].font = Font(name="Arial", size=14, bold=True, color="FFFF0000")
ws["A1"].fill = PatternFill("solid", fgColor="FFFFFF00")
ws["A1"].border = Border(left=Side("thin", color="FF0000FF"), bottom=Side("double"))
ws["A1"].alignment = Alignment(horizontal="center", vertical="top", wrap_text=True, text_rotation=45)
ws.merge_cells("A1:C1")
ws["B2"] = 1234.5
ws["B2"].number_format = "0.00"
ws["C2"] = True
ws["C3"] = "=B2*2"
ws["A3"] = "  пробелы  "
ws["A4"] = 'x<&>"y'
ws.column_dimensions["B"].width = 20
ws.row_dimensions[2].height = 30
ws["D5"].comment = Comment("примечание", "автор")
dv = DataValidation(type="list", formula1='"да,нет"')
ws.add_data_validation(dv)
dv.add("E1:E10")
ws.conditional_formatting.add("B2:B10", CellIsRule(operator="greaterThan", formula=["1000"], font=Font(color="FF00FF00")))
ws.page_setup.orientation = "landscape"
ws2 = wb.create_sheet("Second")
for r in (1, 2, 3):
    ws2.cell(r, 1, r * 10)
    ws2.cell(r, 2, "=A%d*2" % r)
wb.defined_names.append(DefinedName("Итог", attr_text="'Данные'!$B$2"))
tmp = out + ".tmp"
wb.save(tmp)
zin = zipfile.ZipFile(tmp)
zout = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    data = zin.read(item.filename)
    if item.filename == "xl/worksheets/sheet2.xml":
        s = data.decode()
        s = s.replace("<f>A1*2</f>", '<f t="shared" ref="B1:B3" si="0">A1*2</f>')
        s = s.replace("<f>A2*2</f>", '<f t="shared" si="0"/>').replace("<f>A3*2</f>", '<f t="shared" si="0"/>')
        data = s.encode()
    if kind == "xlsm" and item.filename == "[Content_Types].xml":
        s = data.decode()
        s = s.replace("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
                      "application/vnd.ms-excel.sheet.macroEnabled.main+xml")
        s = s.replace("</Types>", '<Override PartName="/xl/vbaProject.bin" ContentType="application/vnd.ms-office.vbaProject"/>'
                      '<Default Extension="bin" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.printerSettings"/></Types>')
        data = s.encode()
    if kind == "xlsm" and item.filename == "xl/_rels/workbook.xml.rels":
        data = data.decode().replace("</Relationships>", '<Relationship Id="rIdVba" Type="http://schemas.microsoft.com/office/2006/relationships/vbaProject" Target="vbaProject.bin"/></Relationships>').encode()
    if kind == "xlsm" and item.filename == "xl/worksheets/_rels/sheet1.xml.rels":
        data = data.decode().replace("</Relationships>", '<Relationship Id="rIdPs" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/printerSettings" Target="../printerSettings/printerSettings1.bin"/></Relationships>').encode()
    zout.writestr(item, data)
if kind == "xlsm":
    zout.writestr("xl/vbaProject.bin", bytes(range(256)) * 40)
    zout.writestr("xl/printerSettings/printerSettings1.bin", b"\x00\x01printer\xff" * 10)
zout.close()
)PY";

// Checks a saved workbook against the fixture and the changes of the test.
constexpr const char* kCheck = R"PY(
import sys, zipfile, openpyxl
src, out, kind = sys.argv[1], sys.argv[2], sys.argv[3]
errs = []
def eq(what, got, want):
    if got != want: errs.append("%s: %r != %r" % (what, got, want))
wb = openpyxl.load_workbook(out)
eq("sheets", wb.sheetnames, ["Данные", "Second", "Итоги"])
ws = wb["Данные"]
a1 = ws["A1"]
eq("A1", a1.value, "Заголовок")
eq("A1 font", (a1.font.name, a1.font.sz, a1.font.b, a1.font.color.rgb), ("Arial", 14, True, "FFFF0000"))
eq("A1 fill", (a1.fill.fill_type, a1.fill.fgColor.rgb), ("solid", "FFFFFF00"))
eq("A1 border", (a1.border.left.style, a1.border.left.color.rgb, a1.border.bottom.style), ("thin", "FF0000FF", "double"))
eq("A1 alignment", (a1.alignment.horizontal, a1.alignment.vertical, a1.alignment.wrap_text, a1.alignment.textRotation), ("center", "top", True, 45))
eq("B2", (ws["B2"].value, ws["B2"].number_format), (1234.5, "0.00"))
eq("C2", ws["C2"].value, True)
eq("C3", ws["C3"].value, "=B2*2")
eq("A3", ws["A3"].value, "  пробелы  ")
eq("A4", ws["A4"].value, 'x<&>"y')
eq("B width", ws.column_dimensions["B"].width, 20)
eq("C width", ws.column_dimensions["C"].width, 15)
eq("row 2", ws.row_dimensions[2].height, 30)
eq("row 6", ws.row_dimensions[6].height, 25)
eq("merges", sorted(str(r) for r in ws.merged_cells.ranges), ["A1:C1", "A8:B9"])
eq("comment", ws["D5"].comment.text if ws["D5"].comment else None, "примечание")
eq("validation", [str(d.sqref) for d in ws.data_validations.dataValidation], ["E1:E10"])
eq("conditional", [str(r.sqref) for r in ws.conditional_formatting], ["B2:B10"])
eq("orientation", ws.page_setup.orientation, "landscape")
eq("A6", ws["A6"].value, "Новая строка")
eq("A6 font", (ws["A6"].font.color.rgb, ws["A6"].font.b, ws["A6"].font.i), ("FF996633", True, True))
eq("A6 fill", (ws["A6"].fill.fill_type, ws["A6"].fill.fgColor.rgb), ("solid", "00FFFFFF"))
eq("A6 rotation", ws["A6"].alignment.textRotation, 44)
eq("A6 border", (ws["A6"].border.top.style, ws["A6"].border.top.color.rgb), ("mediumDashed", "FF00FF00"))
eq("B6", (ws["B6"].value, ws["B6"].number_format), (2.25, "#,##0.000"))
eq("C6", ws["C6"].value, 42)
eq("B7", ws["B7"].value, "=SUM(B2:B6)")
eq("B2 same format", ws["B2"].number_format, "0.00")
s2 = wb["Second"]
eq("Second B", [s2.cell(r, 2).value for r in (1, 2, 3)], ["=A1*2", "=A2*2", "=A3*2"])
eq("Second A", [s2.cell(r, 1).value for r in (1, 2, 3)], [10, 20, 30])
eq("Итоги", wb["Итоги"]["A1"].value, "итог")
eq("active", wb.active.title, "Итоги")
eq("selected tabs", [w.title for w in wb.worksheets if w.sheet_view.tabSelected], ["Итоги"])
eq("names", [d.name for d in wb.defined_names.definedName], ["Итог"])
zs, zo = zipfile.ZipFile(src), zipfile.ZipFile(out)
rewritten = {"[Content_Types].xml", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml",
             "xl/sharedStrings.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}
for name in zs.namelist():
    if name in rewritten: continue
    if name not in zo.namelist(): errs.append("lost part " + name); continue
    eq("bytes of " + name, zo.read(name) == zs.read(name), True)
eq("calc on load", 'fullCalcOnLoad="1"' in zo.read("xl/workbook.xml").decode(), True)
ct = zo.read("[Content_Types].xml").decode()
eq("macro type", "macroEnabled.main" in ct, kind == "xlsm")
print("\n".join(errs) or "OK")
)PY";

// Round trips between TXlsFile and other programs. A Python script writes a fixture with openpyxl,
// TXlsFile loads, changes and saves it, and a second script opens the result and prints what it
// found, which the test compares as one string. The xls tests follow the same path with
// LibreOffice making or reading the file. Cell calls act on the active sheet and count rows,
// columns and sheets from 1, so the order of SetActiveSheet calls matters. ReadAndChange and the
// kCheck script describe the same changes from two sides and have to be altered together.
class RoundTrip : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests below may call Python
  // without checking for openpyxl themselves.
  void SetUp() override {
    if (!sheettest::HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  }
  // googletest builds a new fixture object for each test, so tests may reuse file names without
  // meeting each other's files.
  testkit::TempDir dir_;
};

// Reads what the fixture holds, then makes every kind of change a template
// script makes.
void ReadAndChange(TXlsFile& x) {
  // ASSERT leaves only this function, not the calling test: after a wrong sheet count the caller
  // still saves and checks, and reports further errors that follow from this one.
  ASSERT_EQ(x.SheetCount(), 2);
  EXPECT_EQ(x.GetSheetName(), "Данные");
  EXPECT_EQ(x.GetCellFloat(2, 2), 1234.5);
  EXPECT_EQ(x.GetCellFloat(2, 3), 1);  // TRUE
  EXPECT_EQ(x.GetCellFormula(3, 3), "=B2*2");
  // B2 holds a constant: asking for its formula gives an empty string, not an error.
  EXPECT_EQ(x.GetCellFormula(2, 2), "");
  // A1 holds text and the cell at row 20, column 20 does not exist. Both raise the conversion
  // error instead of reading as 0.
  EXPECT_THROW(x.GetCellFloat(1, 1), ESheetConvertError);
  EXPECT_THROW(x.GetCellFloat(20, 20), ESheetConvertError);
  // Widths are in 1/256 of a character, so the fixture's 20 reads as 5120. Row heights are in 1/20
  // of a point, so 30 points read as 600.
  EXPECT_EQ(x.GetColWidth(2), 20 * 256);
  EXPECT_EQ(x.GetRowHeight(2), 600);
  // D5 sets the extent of 5 rows by 4 columns although it carries only a comment. The validation
  // on E1:E10 adds no cells, so column E does not count.
  EXPECT_EQ(x.RowCount(), 5);
  EXPECT_EQ(x.ColCount(), 4);
  auto a1 = x.GetFormat(x.GetCellFormat(1, 1));
  EXPECT_EQ(a1->GetFontName(), "Arial");
  // Font sizes are in 1/20 of a point: 14 × 20 = 280.
  EXPECT_EQ(a1->GetFontSize(), 280);
  // Font style is a set of bits: 1 is bold, and the 3 set further down is bold with italic.
  EXPECT_EQ(a1->GetFontStyle(), 1);
  EXPECT_EQ(a1->GetFontColor(), 0xFFFF0000);
  EXPECT_EQ(a1->GetFillStyle(), 2);
  // For a solid fill the visible colour is the one the file calls fgColor; the format object
  // reports it as the background colour.
  EXPECT_EQ(a1->GetBackgroundColor(), 0xFFFFFF00);
  // Alignments and border styles are numeric codes. Here horizontal 2 is centre, vertical 0 is
  // top, border 1 is thin and border 6 is double.
  EXPECT_EQ(a1->GetHAlignment(), 2);
  EXPECT_EQ(a1->GetVAlignment(), 0);
  EXPECT_TRUE(a1->GetWrap());
  EXPECT_EQ(a1->GetRotation(), 45);
  EXPECT_EQ(a1->GetLeftBorderStyle(), 1);
  EXPECT_EQ(a1->GetLeftBorderColor(), 0xFF0000FF);
  EXPECT_EQ(a1->GetBottomBorderStyle(), 6);
  // The default font of the fixture has a theme colour: not readable as RGB.
  EXPECT_THROW(x.GetDefaultFormat()->GetFontColor(), ESheetConvertError);
  // An unchanged copy of a format is that format.
  EXPECT_EQ(x.AddFormat(x.GetFormat(x.GetCellFormat(2, 2)).get()), x.GetCellFormat(2, 2));

  // The fixture stores the formula text only in B1 of this sheet; B2 and B3 just refer to the
  // shared group 0. Reading them has to shift A1*2 down by one and two rows.
  x.SetActiveSheet(2);
  EXPECT_EQ(x.GetCellFormula(2, 2), "=A2*2");  // a shared formula, moved
  EXPECT_EQ(x.GetCellFormula(3, 2), "=A3*2");
  // The changes below belong to the first sheet, and the setters write to whichever sheet is
  // active.
  x.SetActiveSheet(1);

  x.SetCellValue(6, 1, "Новая строка");
  x.SetCellFloat(6, 2, 2.25);
  x.SetCellInteger(6, 3, 42);
  x.SetCellFormula(7, 2, "=SUM(B2:B6)");
  // The format object is a copy: changing it leaves A1 as it was, which the checker confirms, and
  // the result reaches the workbook only through AddFormat. What is not changed here, such as the
  // Arial font, carries over to the new format.
  auto f = x.GetFormat(x.GetCellFormat(1, 1));
  // Colours are set with red in the lowest byte and read back as ARGB. 0x336699 has red 99, green
  // 66 and blue 33, so the checker expects FF996633.
  f->SetFontColor(0x336699);
  f->SetFontStyle(3);
  // 536870911 is 0x1FFFFFFF, beyond the 24 bits of a plain colour. It is stored as white with a
  // zero alpha, 00FFFFFF in the checker, and the fill stays solid.
  f->SetBackgroundColor(536870911);
  // Only the low byte of a rotation is kept: 300 - 256 = 44.
  f->SetRotation(300);
  // Code 8 is the style that openpyxl names mediumDashed.
  f->SetTopBorderStyle(8);
  f->SetTopBorderColor(0x00FF00);
  // The first call appends the format and returns its index; adding an equal format again has to
  // return the same index, or repeated script runs over many cells would swell the style table.
  int64_t added = x.AddFormat(f.get());
  EXPECT_GT(added, x.GetCellFormat(1, 1));
  EXPECT_EQ(x.AddFormat(f.get()), added);
  x.SetCellFormat(6, 1, added);
  // B6 gets its own format derived from that of B2. The checker reads B2 again to see that its
  // "0.00" was not changed along the way.
  auto num = x.GetFormat(x.GetCellFormat(2, 2));
  num->SetFormat("#,##0.000");
  x.SetCellFormat(6, 2, x.AddFormat(num.get()));
  // The corners are given bottom right first, as row, column, row, column. They are put in order,
  // and the file holds A8:B9.
  x.MergeCells(9, 2, 8, 1);
  x.SetColWidth(3, 15 * 256);
  // 500 / 20 = 25 points, the height the checker expects for row 6.
  x.SetRowHeight(6, 500);
  // The return value is the number of the new sheet, counted from 1, and can go straight to
  // SetActiveSheet.
  EXPECT_EQ(x.AddSheet(), 3);
  // SetSheetName renames the active sheet, so the new one is activated first. It also stays active
  // until the save: the checker wants it to be the active sheet and the only selected tab, with
  // the fixture's first sheet deselected.
  x.SetActiveSheet(3);
  x.SetSheetName("Итоги");
  x.SetCellValue(1, 1, "итог");
}

TEST_F(RoundTrip, OpenpyxlWorkbookChangedAndSavedKeepsEverything) {
  // Both kinds go through the same changes. The xlsm run adds the macro project and the printer
  // settings, which must come out byte for byte as they went in.
  for (std::string kind : {"xlsx", "xlsm"}) {
    SCOPED_TRACE(kind);
    std::string src = dir_.File("template." + kind), out = dir_.File("result." + kind);
    Python(kMakeFixture, {src, kind});
    TXlsFile x;
    // Format 0 means automatic. The last three arguments, a delimiter and the cell where data
    // starts, matter for delimited text.
    x.LoadFromFile(src, 0, "", 1, 1);
    ReadAndChange(x);
    x.SaveToFile(out, 0);
    // The checker also receives the source file, because it compares the parts we do not rewrite
    // with their originals. It collects all differences before printing, so one failure message
    // shows them together.
    EXPECT_EQ(Python(kCheck, {src, out, kind}), "OK\n");
  }
}

TEST_F(RoundTrip, MacroWorkbookSavedAsXlsxDropsTheMacrosOnly) {
  std::string src = dir_.File("m.xlsm"), out = dir_.File("m.xlsx");
  Python(kMakeFixture, {src, "xlsm"});
  TXlsFile x;
  // Format 5 is xlsm and 4 is xlsx. The formats are named outright, so the change of type comes
  // from the save call.
  x.LoadFromFile(src, 5, "", 1, 1);
  x.SetCellValue(10, 1, "x");
  x.SaveToFile(out, 4);
  // The four flags stand for the macro part, its relationship, the macro content type and the
  // printer settings. The last must remain even though that part also ends in .bin: dropping parts
  // by extension would lose it.
  EXPECT_EQ(Python(R"PY(
import sys, zipfile, openpyxl
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
ct = z.read("[Content_Types].xml").decode()
wb = openpyxl.load_workbook(sys.argv[1])
print("xl/vbaProject.bin" in names, "vbaProject" in z.read("xl/_rels/workbook.xml.rels").decode(),
      "macroEnabled" in ct, "xl/printerSettings/printerSettings1.bin" in names, wb["Данные"]["A10"].value)
)PY",
                   {out}),
            "False False False True x\n");
}

TEST_F(RoundTrip, StreamsAndDeletedSheets) {
  std::string src = dir_.File("t.xlsx");
  Python(kMakeFixture, {src, "xlsx"});
  TMemoryStream in;
  in.LoadFromFile(src);
  TXlsFile x;
  x.LoadFromStream(in, 0, "", 1, 1);
  // The active sheet is the one deleted, so the remaining sheet becomes active and takes number 1.
  // Its part keeps its own name in the package: the check below expects no sheet1.xml at all.
  x.DeleteSheet(1);
  EXPECT_EQ(x.SheetCount(), 1);
  EXPECT_EQ(x.GetSheetName(), "Second");
  TMemoryStream out;
  x.SaveToStream(out, 4);
  out.SaveToFile(dir_.File("out.xlsx"));
  // The name local to nothing but the deleted sheet is global here and stays;
  // the deleted sheet's part and its comment's relationship target go.
  EXPECT_EQ(Python(R"PY(
import sys, zipfile, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
z = zipfile.ZipFile(sys.argv[1])
print(wb.sheetnames, "xl/worksheets/sheet1.xml" in z.namelist(),
      "xl/worksheets/_rels/sheet1.xml.rels" in z.namelist(), wb["Second"]["A3"].value)
)PY",
                   {dir_.File("out.xlsx")}),
            "['Second'] False False 30\n");
}

TEST_F(RoundTrip, NewFileIsReadByOpenpyxl) {
  TXlsFile x;
  // The argument is the number of sheets; they are named Sheet1 and Sheet2.
  x.NewFile(2);
  x.SetCellValue(1, 1, "a");
  // 0.1 has no exact binary form. Python prints 0.1 only if it reads back the very same double, so
  // digits lost on writing would show.
  x.SetCellFloat(2, 1, 0.1);
  auto f = x.GetDefaultFormat();
  EXPECT_EQ(f->GetFontName(), "Arial");
  EXPECT_EQ(f->GetFontSize(), 200);
  // 255 is 0x0000FF with red in the low byte, hence FFFF0000 in the result. Alignment code 3 on
  // the next line is right.
  f->SetFontColor(255);
  f->SetHAlignment(3);
  x.SetCellFormat(1, 1, x.AddFormat(f.get()));
  // Row 3, column 1 to row 3, column 4 is A3:D3.
  x.MergeCells(3, 1, 3, 4);
  x.SaveToFile(dir_.File("new.xlsx"), 0);
  EXPECT_EQ(Python(R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
print(wb.sheetnames, ws["A1"].value, ws["A2"].value, ws["A1"].font.color.rgb,
      ws["A1"].alignment.horizontal, [str(r) for r in ws.merged_cells.ranges])
)PY",
                   {dir_.File("new.xlsx")}),
            "['Sheet1', 'Sheet2'] a 0.1 FFFF0000 right ['A3:D3']\n");
}

// A workbook with a Cyrillic sheet name, a number, a bold cell and merged cells.
void WriteSmallWorkbook(const std::string& path) {
  Python(R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Лист"
ws["A1"] = "текст"
ws["B1"] = 12.5
ws["A2"].font = openpyxl.styles.Font(bold=True)
ws["A2"] = "жирный"
ws.merge_cells("A3:B4")
wb.save(sys.argv[1])
)PY",
         {path});
}

// Each converter run costs tens of seconds on a loaded machine: reading and writing are
// tested apart, two runs each, so neither comes near the time limit.
TEST_F(RoundTrip, XlsMadeByTheConverterIsRead) {
  if (!OfficeConverterAvailable()) {
    GTEST_SKIP() << "soffice (libreoffice-calc-nogui) is not installed: xls is not tested";
  }
  std::string src = dir_.File("plain.xlsx");
  WriteSmallWorkbook(src);
  // This is the first of the two converter runs. The second happens inside LoadFromFile, which
  // needs the converter to read xls.
  std::string xls = sheettest::ConvertBySoffice(src, "xls", dir_.Path());
  TXlsFile x;
  x.LoadFromFile(xls, 0, "", 1, 1);
  EXPECT_EQ(x.GetSheetName(), "Лист");
  EXPECT_EQ(x.GetCellValue(1, 1), "текст");
  EXPECT_EQ(x.GetCellFloat(1, 2), 12.5);
  // Only the bold bit is looked at, so other style bits that a conversion might add do not matter.
  EXPECT_EQ(x.GetFormat(x.GetCellFormat(2, 1))->GetFontStyle() & 1, 1);
}

TEST_F(RoundTrip, XlsWrittenIsReadByTheConverter) {
  if (!OfficeConverterAvailable()) {
    GTEST_SKIP() << "soffice (libreoffice-calc-nogui) is not installed: xls is not tested";
  }
  std::string src = dir_.File("plain.xlsx");
  WriteSmallWorkbook(src);
  TXlsFile x;
  x.LoadFromFile(src, 0, "", 1, 1);
  // The new cell lies just below the merged A3:B4, so the result shows our change and the
  // untouched merge side by side.
  x.SetCellFloat(5, 1, 99);
  // Format 1 is xls, and writing it takes one converter run; turning the file back into xlsx for
  // openpyxl takes the other.
  x.SaveToFile(dir_.File("back.xls"), 1);
  std::string back = sheettest::ConvertBySoffice(dir_.File("back.xls"), "xlsx", dir_.Path());
  EXPECT_EQ(Python(R"PY(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print(ws.title, ws["A1"].value, ws["B1"].value, ws["A2"].font.b, ws["A5"].value,
      [str(r) for r in ws.merged_cells.ranges])
)PY",
                   {back}),
            "Лист текст 12.5 True 99 ['A3:B4']\n");
}

}  // namespace
}  // namespace morvanta
