// Documents drawn through the script PDF classes and read back by poppler's
// tools (pdftotext, pdffonts, pdfinfo, pdfimages, pdftoppm) and zbarimg.
#include "platform/pdf/PdfDocument.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>

#include "platform/pdf/Barcodes.h"
#include "platform/pdf/PdfHelpers.h"
#include "platform/rtl/Streams.h"
#include "testkit/PdfTools.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/TextShape.h"

namespace morvanta {
namespace {

using testkit::ErrorOf;
using testkit::Raster;
using testkit::Render;
using testkit::Tool;

// Renders the document's first page at 150 dpi to codes.png and returns what zbarimg prints, one
// "TYPE:data" line per symbol. With -singlefile pdftoppm adds no page number to the file name, so
// the name is known beforehand. A second call in the same test overwrites the picture.
std::string ReadCodes(const testkit::TempDir& dir, const std::string& pdf) {
  Tool("pdftoppm", {"-r", "150", "-png", "-singlefile", pdf, dir.File("codes")});
  return testkit::RunProgram("/usr/bin/zbarimg", {"-q", dir.File("codes.png")}).out;
}

// Each test gets a new fixture, so the drawing state, the journal and the folder start fresh.
// Within one test they are shared by all its documents and pages.
class PdfDocumentTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite: the font cache belongs to the process, and
  // SetFont and PdfFontCache() below look fonts up in it.
  static void SetUpTestSuite() { InitPdfFontCache(); }

  // Saving twice under one name replaces the first file, so a test that still needs the earlier
  // PDF passes a name of its own.
  std::string Save(TPdfDocument& doc, const std::string& name = "out.pdf") {
    const std::string path = dir_.File(name);
    doc.SaveToFile(path);
    return path;
  }

  testkit::TempDir dir_;
  // Carries the chosen font and the pen position from call to call. It is separate from the page,
  // which keeps a font of its own for drawing.
  TPdfDrawingState state_;
  std::vector<std::string> journal_;
  void SetUp() override {
    state_.Journal = [this](const std::string& line) { journal_.push_back(line); };
  }
};

TEST_F(PdfDocumentTest, CyrillicTextIsEmbeddedAndReadBack) {
  TPdfDocument doc;
  TPdfPage& page = doc.AddPage();
  page.SetFont(state_, "Liberation Serif", 14, 0);
  page.TextOut(50, 780, "Ведомость успеваемости 5 «А» класса");
  // Style 3 asks for bold and italic together. The name kept in the state is the family with the
  // style suffix joined on without a blank, and the document registers the font under that same
  // name.
  page.SetFont(state_, "DejaVu Serif", 12, 3);
  EXPECT_EQ(state_.FontName, "DejaVu SerifBoldItalic");
  EXPECT_GE(doc.Writer().FindFont("DejaVu SerifBoldItalic"), 0);
  page.TextOut(50, 700, "Жирный курсив: ёлка");
  // An empty string has to be accepted, and the file must still be readable afterwards.
  page.TextOut(50, 650, "");
  const std::string pdf = Save(doc);

  testkit::ExpectReadersSilent(pdf);
  const std::string text = Tool("pdftotext", {pdf, "-"});
  EXPECT_NE(text.find("Ведомость успеваемости 5 «А» класса"), std::string::npos) << text;
  EXPECT_NE(text.find("Жирный курсив: ёлка"), std::string::npos) << text;

  const std::string fonts = Tool("pdffonts", {pdf});
  // pdffonts: one line per font; "yes" in the emb column.
  for (const char* name : {"LiberationSerif ", "DejaVuSerif-BoldItalic"}) {
    // The blank at the end of "LiberationSerif " keeps the search from stopping at a longer name
    // such as a bold variant.
    const size_t at = fonts.find(name);
    // Cuts out the whole line that holds the name. On the first line rfind gives npos, and npos +
    // 1 wraps to 0, the start of the text. A missing name leaves the line empty, so both checks
    // below fail and print the full listing.
    const size_t from = at == std::string::npos ? 0 : fonts.rfind('\n', at) + 1;
    const std::string line =
        at == std::string::npos ? "" : fonts.substr(from, fonts.find('\n', at) - from);
    EXPECT_NE(line.find(" TrueType "), std::string::npos) << name << "\n" << fonts;
    EXPECT_NE(line.find(" yes "), std::string::npos) << name << "\n" << fonts;
  }
  EXPECT_NE(Tool("pdfinfo", {pdf}).find("Title:           Auto-generated document"),
            std::string::npos);
}

TEST_F(PdfDocumentTest, PaperSizesAndOrientation) {
  // Width and height in points, upright, indexed by paper code. Code 0 stands for no preset size,
  // so a page made with it starts at 0 by 0.
  const int expected[11][2] = {{0, 0},      {595, 842}, {420, 595}, {612, 792},
                               {612, 1008}, {522, 756}, {297, 684}, {279, 540},
                               {312, 624},  {459, 649}, {499, 709}};
  TPdfDocument doc;
  EXPECT_EQ(doc.GetDefaultPaperSize(), 1);
  EXPECT_FALSE(doc.GetDefaultPageLandscape());
  for (int code = 0; code <= 10; ++code) {
    doc.SetDefaultPaperSize(code);
    EXPECT_EQ(doc.GetDefaultPageWidth(), expected[code][0]) << code;
    EXPECT_EQ(doc.GetDefaultPageHeight(), expected[code][1]) << code;
  }
  EXPECT_THROW(doc.SetDefaultPaperSize(11), EArgumentOutOfRangeException);
  EXPECT_THROW(doc.SetDefaultPaperSize(-1), EArgumentOutOfRangeException);
  // A refused code leaves the setting alone: it is still 10, the last one the loop set.
  EXPECT_EQ(doc.GetDefaultPaperSize(), 10);

  doc.SetDefaultPaperSize(1);
  // The orientation is applied when a page is added, not to the defaults. They go on reporting 595
  // by 842, while the page comes out as 842 by 595.
  doc.SetDefaultPageLandscape(true);
  doc.SetDefaultPageWidth(100);  // writing the defaults changes nothing
  EXPECT_EQ(doc.GetDefaultPageWidth(), 595);
  EXPECT_EQ(doc.GetDefaultPageHeight(), 842);
  TPdfPage& landscape = doc.AddPage();
  EXPECT_EQ(landscape.GetPageWidth(), 842);
  EXPECT_EQ(landscape.GetPageHeight(), 595);
  // Changing the defaults now must not touch the page already added; pdfinfo still has to report
  // it as 842 x 595 at the end.
  doc.SetDefaultPageLandscape(false);
  doc.SetDefaultPaperSize(2);
  TPdfPage& a5 = doc.AddPage();
  // Setting one side leaves the other as it was: 420 by 595 becomes 500 by 595.
  a5.SetPageWidth(500);
  EXPECT_EQ(a5.GetPageWidth(), 500);
  EXPECT_EQ(a5.GetPageHeight(), 595);
  doc.SetDefaultPaperSize(0);
  TPdfPage& custom = doc.AddPage();
  EXPECT_EQ(custom.GetPageWidth(), 0);
  custom.SetPageWidth(200);
  custom.SetPageHeight(300);

  // With -f and -l pdfinfo prints a size line for each page of the range instead of a single one.
  // Its columns are padded, so the blanks are squeezed before the comparison.
  const std::string info = Tool("pdfinfo", {"-f", "1", "-l", "3", Save(doc)});
  for (const char* size :
       {"Page 1 size: 842 x 595 pts", "Page 2 size: 500 x 595 pts", "Page 3 size: 200 x 300 pts"})
    EXPECT_NE(testkit::SqueezeBlanks(info).find(size), std::string::npos) << info;
}

TEST_F(PdfDocumentTest, FontSelectionAndFallback) {
  TPdfDocument doc;
  TPdfPage& page = doc.AddPage();
  // The lookup works before the document has a font of its own, and it wants the full family name:
  // "Liberation" alone gives -1, although SetFont below accepts such a part of a name.
  EXPECT_EQ(doc.FindFont("Liberation Sans"), 0);
  EXPECT_EQ(doc.FindFont("Liberation"), -1);

  // No family named "liberation": the first one containing it, in cache order.
  page.SetFont(state_, "liberation", 10, 0);
  ASSERT_NE(state_.FontEntry, nullptr);
  EXPECT_EQ(state_.FontEntry->FamilyName(), "Liberation Mono");
  // The document font is registered under the name that was asked for, not under the family the
  // fallback found.
  EXPECT_EQ(doc.Writer().FindFont("liberation"), 0);
  const TFontCacheEntry* before = state_.FontEntry;

  // The style suffix takes part in the fallback's name, so this finds nothing.
  EXPECT_EQ(ErrorOf([&] { page.SetFont(state_, "liberation", 10, 1); }),
            "Exception: TTF file not found for style: liberation");
  // After a failed SetFont the state holds the new name but still the old entry, so measuring goes
  // on with the font chosen before.
  EXPECT_EQ(state_.FontName, "liberationBold");
  EXPECT_EQ(state_.FontEntry, before);
  EXPECT_EQ(ErrorOf([&] { page.SetFont(state_, "No Such Family", 10, 0); }),
            "Exception: TTF file not found for style: No Such Family");

  // The same name twice is one document font.
  page.SetFont(state_, "Liberation Sans", 10, 1);
  page.SetFont(state_, "Liberation Sans", 16, 1);
  // The two are "liberation" and "Liberation SansBold"; the failed calls added none. The size is
  // kept by the page, not by the font, so the second call changes it to 16 without a new entry.
  EXPECT_EQ(doc.Writer().FontCount(), 2u);
  EXPECT_DOUBLE_EQ(page.Writer().FontSize(), 16);

  std::vector<std::string> lines;
  doc.ListFonts([&](const std::string& line) { lines.push_back(line); });
  // There is one line for each cache entry, so a family with several faces appears several times.
  ASSERT_EQ(lines.size(), PdfFontCache().Entries().size());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Font family: Liberation Serif"), lines.end());
}

TEST_F(PdfDocumentTest, DrawingBeforeSetFontFails) {
  TPdfDocument doc;
  TPdfPage& page = doc.AddPage();
  // Measuring takes its font from the drawing state and drawing takes it from the page, which is
  // why the two groups of calls fail with different messages. DrawParagraph measures first, so
  // here it reports the measuring error.
  EXPECT_EQ(ErrorOf([&] { page.TextWidth(state_, "abc"); }),
            "Exception: PDF font not found in cache");
  EXPECT_EQ(ErrorOf([&] { page.ParagraphHeight(state_, "abc", 10, 100); }),
            "Exception: PDF font not found in cache");
  EXPECT_EQ(ErrorOf([&] { page.DrawParagraph(state_, "abc", 10, 10, 0, 100, 0); }),
            "Exception: PDF font not found in cache");
  EXPECT_EQ(ErrorOf([&] { page.TextOut(10, 10, "abc"); }),
            "EPdfError: Font not set before drawing");
  EXPECT_EQ(ErrorOf([&] { page.BuildBarcodePdf(state_, 0, 0, 100, 40, "ean13", "123", ""); }),
            "Exception: Font not set before drawing");
  // Empty text has no lines and gives height 0 before a font is needed.
  EXPECT_EQ(page.ParagraphHeight(state_, "", 10, 100), 0);

  // A font chosen on one page measures on all; drawing needs the page's own.
  TPdfPage& other = doc.AddPage();
  other.SetFont(state_, "Liberation Sans", 10, 0);
  EXPECT_GT(page.TextWidth(state_, "abc"), 0);
  EXPECT_EQ(ErrorOf([&] { page.DrawParagraph(state_, "abc", 10, 10, 0, 100, 0); }),
            "EPdfError: Font not set before drawing");
}

TEST_F(PdfDocumentTest, QrCodeIsDecodedFromTheRenderedPage) {
  TPdfDocument doc;
  TPdfPage& page = doc.AddPage();
  const std::string data = "Ученик 5А: https://school.example/p?id=42&t=1";
  // The box is 200 by 150, but a QR code is square. The longer side wins, and the journal records
  // that the height grew from 150 to 200.
  page.QRCode(state_, 100, 700, 200, 150, data);
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_EQ(journal_[0], "Реальный размер QR кода 200.00x200.00 вместо 200.00x150.00");
  std::string read = ReadCodes(dir_, Save(doc));
  const std::string bom = "\xEF\xBB\xBF";
  // The reader may put a byte-order mark in front of the data. "QR-Code:" is 8 bytes long and the
  // mark 3, hence erase(8, 3); without the mark the text is compared as it is.
  if (read.find("QR-Code:" + bom) == 0) read.erase(8, 3);
  EXPECT_EQ(read, "QR-Code:" + data + "\n");

  // 8000 letters are more than the largest QR symbol can hold, so the encoder has to refuse them
  // instead of cutting the data.
  EXPECT_EQ(ErrorOf([&] { page.QRCode(state_, 0, 0, 100, 100, std::string(8000, 'x')); }),
            "EPdfError: QR code: data too long");
}

TEST_F(PdfDocumentTest, Ean13IsDecodedFromTheRenderedPage) {
  TPdfDocument doc;
  TPdfPage& page = doc.AddPage();
  page.SetFont(state_, "Liberation Sans", 10, 0);
  page.BuildBarcodePdf(state_, 100, 500, 300, 110, "ean13", "460123456789", "Дневник");
  const std::string pdf = Save(doc);
  // The caller gives twelve digits and the check digit is computed. With weights 1 and 3 in turn
  // the digits of 460123456789 sum to 117, so the check digit is 3 and the scanner reads
  // 4601234567893.
  const std::string code = "460123456789" + BarcodeChecksum("460123456789", "ean13");
  // zbar checks the check digit itself.
  EXPECT_EQ(ReadCodes(dir_, pdf), "EAN-13:" + code + "\n");
  EXPECT_NE(Tool("pdftotext", {pdf, "-"}).find("Дневник"), std::string::npos);

  // Short data is filled with zeros to twelve digits.
  TPdfDocument second;
  TPdfPage& p2 = second.AddPage();
  p2.SetFont(state_, "Liberation Sans", 10, 0);
  // "123" becomes 000000000123. The weighted sum is 1*3 + 2*1 + 3*3 = 14, which gives the check
  // digit 6.
  p2.BuildBarcodePdf(state_, 100, 500, 300, 110, "ean13", "123", "");
  EXPECT_EQ(ReadCodes(dir_, Save(second, "short.pdf")), "EAN-13:0000000001236\n");

  // Thirteen digits are refused, because the last one is computed and not taken from the caller.
  EXPECT_EQ(
      ErrorOf([&] { page.BuildBarcodePdf(state_, 0, 0, 100, 40, "ean13", "1234567890123", ""); }),
      "Exception: Длина кода EAN13 должна быть 13 символов");
  // The type name is compared with its letter case, so "EAN13" is an unknown type.
  EXPECT_EQ(ErrorOf([&] { page.BuildBarcodePdf(state_, 0, 0, 100, 40, "EAN13", "123", ""); }),
            "Exception: Неподдерживаемый тип штрихкода: EAN13");
  EXPECT_EQ(ErrorOf([&] { page.BuildBarcodePdf(state_, 0, 0, 100, 40, "ean13", "12a", ""); }),
            "EConvertError: 'a' is not a valid integer value");
}

TEST_F(PdfDocumentTest, ParagraphsBreakAlignAndAdvance) {
  TPdfDocument doc;
  TPdfPage& page = doc.AddPage();
  page.SetFont(state_, "Liberation Sans", 12, 0);
  const double abc = page.TextWidth(state_, "abc");
  const double full = page.TextWidth(state_, "abc def");
  // Halfway between the two widths "abc" fits and "abc def" does not, whatever the font's real
  // measures are. The text must therefore break into two lines.
  const double w = (abc + full) / 2;
  EXPECT_DOUBLE_EQ(page.ParagraphHeight(state_, "abc def", 12, w), 2 * 12 * 1.7);
  // A line exactly as wide as the block still fits; the comparison is not strict.
  EXPECT_DOUBLE_EQ(page.ParagraphHeight(state_, "abc def", 12, full), 12 * 1.7);
  // CR and LF together make one break, not two with an empty line between them: two lines at size
  // 20 give 68 points.
  EXPECT_DOUBLE_EQ(page.ParagraphHeight(state_, "abc\r\ndef", 20, 1000), 2 * 20 * 1.7);
  // FontSize only spaces the lines; the page's font measures them.
  EXPECT_DOUBLE_EQ(page.ParagraphHeight(state_, "abc def", 50, w), 2 * 50 * 1.7);

  // The y given here is measured from the top of the page, and the result is the y below the last
  // line, 100 + 40.8 = 140.8, so the next paragraph can start there. Alignment 1 centres between
  // the pads 50 and 500.
  const double y = page.DrawParagraph(state_, "Первая строка\nвторая строка", 100, 12, 50, 500, 1);
  EXPECT_DOUBLE_EQ(y, 100 + 2 * 12 * 1.7);
  // The journal gets one entry for each line drawn, not one for each paragraph.
  ASSERT_EQ(journal_.size(), 2u);
  EXPECT_TRUE(testkit::MatchesShape(journal_[0], "Center L=50 R=500 W=N Первая строка"))
      << journal_[0];
  page.DrawParagraph(state_, "справа", 300, 12, 50, 500, 2);
  // Alignment 2 above goes to the right pad. A code with no alignment of its own, such as 7, falls
  // back to the left pad, as the xMin near 50 shows below.
  page.DrawParagraph(state_, "слева", 400, 12, 50, 500, 7);

  const std::string pdf = Save(doc);
  const std::string bbox = Tool("pdftotext", {"-bbox", pdf, "-"});
  // Finds the word's text and steps back to the nearest xMin, which belongs to the same element.
  // The argument must be a single word, since -bbox lists words one by one. A word that is not
  // found fails the expectation and returns zeros.
  auto box = [&](const std::string& word) {
    std::array<double, 4> b{};
    const size_t end = bbox.find("\">" + word + "<");
    const size_t at = end == std::string::npos ? end : bbox.rfind("xMin=", end);
    EXPECT_TRUE(at != std::string::npos &&
                std::sscanf(bbox.c_str() + at,
                            "xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &b[0], &b[1],
                            &b[2], &b[3]) == 4)
        << word << "\n"
        << bbox;
    return b;
  };
  // Lines stand 1.7 font sizes apart, from the top; alignment by the pads.
  const auto first = box("Первая"), second = box("вторая");
  EXPECT_NEAR(second[1] - first[1], 12 * 1.7, 0.5);
  EXPECT_NEAR(first[3], 100 + 12, 4);  // the baseline lies a font size below y
  const double firstWidth = page.TextWidth(state_, "Первая строка");
  // The middle between the pads is 275, and the line starts half its own width to the left of
  // that.
  EXPECT_NEAR(first[0], (50 + 500 - firstWidth) / 2, 0.5);
  EXPECT_NEAR(box("справа")[0], 500 - page.TextWidth(state_, "справа"), 0.5);
  EXPECT_NEAR(box("слева")[0], 50, 0.5);
  // Never measured narrower than drawn.
  for (const char* word : {"Первая", "справа", "слева"}) {
    const auto b = box(word);
    // Line breaking relies on the measured width. If it were smaller than the drawn one, a line
    // judged to fit could run past the right pad.
    EXPECT_GE(page.TextWidth(state_, word), b[2] - b[0]) << word;
  }
}

TEST_F(PdfDocumentTest, LongTextsAndHugeParagraphsEnd) {
  TPdfDocument doc;
  TPdfPage& page = doc.AddPage();
  page.SetFont(state_, "DejaVu Serif", 10, 0);
  std::string huge;
  while (huge.size() < 300'000) huge += "Длинный абзац без конца, слово-за-словом ";
  const double y = page.DrawParagraph(state_, huge, 20, 10, 40, 550, 0);
  EXPECT_GT(y, 842);  // it runs past the bottom of the page, which is the caller's affair
  // TextOut does not break lines, so this single string runs far off the page and still has to be
  // written.
  page.TextOut(10, 400, std::string(20'000, 'W'));
  // One character is wider than the whole block: one character per line.
  EXPECT_DOUBLE_EQ(page.ParagraphHeight(state_, "ЖЖЖ", 10, 1), 3 * 10 * 1.7);
  // A negative width behaves like one too small for any letter: each line takes one character, so
  // the walk moves on and ends. Three lines at size 10 give 51 points.
  EXPECT_DOUBLE_EQ(page.ParagraphHeight(state_, "ЖЖЖ", 10, -10), 3 * 10 * 1.7);
  EXPECT_NE(Tool("pdftotext", {"-l", "1", Save(doc), "-"}).find("Длинный абзац"),
            std::string::npos);
}

TEST_F(PdfDocumentTest, ColoursLinesAndRectangles) {
  TPdfDocument doc;
  TPdfPage& page = doc.AddPage();
  page.SetFillColor(0xFF0000);  // the stroking colour: lines turn red
  page.SetLineWidth(state_, 6);
  page.MoveTo(state_, 100, 700);
  page.LineTo(state_, 300, 700);
  // LineTo leaves the pen at its end point, so the next LineTo starts from (300, 700).
  EXPECT_FLOAT_EQ(state_.PenX, 300);
  page.Rectangle(state_, 100, 500, 300, 600);  // filled in the fill colour, black
  // This setter changes the colour of lines as well. The blue line runs down from (300, 700) to
  // (300, 300) and is probed at y 450, below the rectangle.
  page.SetStrokeColor(0x0000FF);
  page.LineTo(state_, 300, 300);
  page.Fill();
  page.Stroke();
  page.FillAndStroke();
  // At 72 dpi one pixel is one point, so page coordinates can be used as pixel positions after
  // turning y over.
  const Raster r = Render(dir_, Save(doc), 72);
  ASSERT_EQ(r.width, 595);
  auto at = [&](int x, int yFromBottom) { return r.At(x, 842 - yFromBottom); };
  EXPECT_EQ(at(200, 700), 0xFF0000u);
  EXPECT_EQ(at(200, 550), 0x000000u);
  EXPECT_EQ(at(300, 450), 0x0000FFu);
  EXPECT_EQ(at(50, 50), 0xFFFFFFu);

  // Fill and FillAndStroke give the same page content.
  std::string bytes[2];
  for (int i = 0; i < 2; ++i) {
    TPdfDocument d;
    TPdfPage& p = d.AddPage();
    p.Rectangle(state_, 10, 10, 50, 50);
    i == 0 ? p.Fill() : p.FillAndStroke();
    TMemoryStream stream;
    // Whole files are compared, so the test also needs saving to be repeatable: equal content has
    // to give equal bytes.
    d.SaveToStream(stream);
    bytes[i] = stream.TakeData();
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(bytes[0].rfind("%PDF-", 0), 0u);
}

TEST_F(PdfDocumentTest, JpegImagesKeepTheirOwnSize) {
  // A JPEG made by poppler from a page of ours.
  TPdfDocument source;
  TPdfPage& sp = source.AddPage();
  sp.Rectangle(state_, 0, 0, 300, 400);
  // At 10 dpi a page of 595 by 842 points gives 82.6 by 116.9 pixels, which pdftoppm rounds up to
  // 83 by 117. The image checks below rest on these numbers.
  Tool("pdftoppm", {"-r", "10", "-jpeg", "-singlefile", Save(source, "src.pdf"), dir_.File("img")});
  const std::string jpeg = dir_.Read("img.jpg");

  TPdfDocument doc;
  TPdfPage& page = doc.AddPage();
  const int index = doc.Writer().AddJpegImage(jpeg);
  EXPECT_EQ(doc.Writer().ImageWidth(index), 83);
  EXPECT_EQ(doc.Writer().ImageHeight(index), 117);
  // The image is placed at a size that is not its own, and pdfimages must still list 83 by 117:
  // the JPEG is embedded as it came and only scaled on the page.
  page.Writer().DrawImage(index, 100, 100, 200, 300);
  const std::string list = Tool("pdfimages", {"-list", Save(doc)});
  EXPECT_NE(testkit::SqueezeBlanks(list).find("image 83 117 rgb 3 8 jpeg"), std::string::npos)
      << list;

  // The cases are no data, plain text, a JPEG cut inside its headers, a PNG signature, and a JPEG
  // start followed by endless 0xFF. The last one checks that the search for the next marker stops
  // at the end of the data.
  const std::string broken[] = {"", "not a jpeg at all", jpeg.substr(0, 40),
                                "\x89PNG\r\n\x1a\n" + std::string(100, '\0'),
                                "\xFF\xD8\xFF\xE0" + std::string(2000, '\xFF')};
  for (const std::string& data : broken)
    EXPECT_EQ(ErrorOf([&] { doc.Writer().AddJpegImage(data); }),
              "EPdfError: Invalid JPEG image data")
        << data.size();
  EXPECT_EQ(doc.Writer().ImageWidth(index), 83);
}

TEST_F(PdfDocumentTest, NewDocSectionsAndSaving) {
  TPdfDocument doc;
  TPdfPage& old = doc.AddPage();
  old.SetFont(state_, "Liberation Sans", 10, 0);
  doc.NewDoc();
  EXPECT_EQ(doc.PageCount(), 0u);
  EXPECT_EQ(doc.Writer().FontCount(), 0u);
  // The reference from before NewDoc can still be called, but its page no longer belongs to the
  // document, so drawing on it must raise an error.
  EXPECT_THROW(old.TextOut(1, 1, "x"), EPdfError);
  TPdfPage& p1 = doc.AddPage();
  doc.AddPage();
  // p1 was obtained before the second AddPage and is used after it: adding pages must not
  // invalidate earlier references.
  p1.SetFont(state_, "Liberation Sans", 10, 0);
  p1.TextOut(10, 10, "после NewDoc");

  // The section is made by saving, not by adding pages. It lists the indexes of the pages present
  // at that moment, here 0 and 1.
  EXPECT_EQ(doc.Writer().SectionCount(), 0u);
  const std::string pdf = Save(doc);
  ASSERT_EQ(doc.Writer().SectionCount(), 1u);
  EXPECT_EQ(doc.Writer().Section(0), (std::vector<size_t>{0, 1}));
  doc.AddPage();
  Save(doc, "again.pdf");
  // A second save adds no further section, even though a page was added in between. The first file
  // keeps its two pages because this save went to another name.
  EXPECT_EQ(doc.Writer().SectionCount(), 1u);
  EXPECT_NE(Tool("pdfinfo", {pdf}).find("Pages:           2"), std::string::npos);
  EXPECT_NE(Tool("pdftotext", {pdf, "-"}).find("после NewDoc"), std::string::npos);

  // A document without pages gets one empty page: poppler reads it.
  TPdfDocument empty;
  const std::string blank = Save(empty, "empty.pdf");
  EXPECT_NE(Tool("pdfinfo", {blank}).find("Pages:           1"), std::string::npos);
  // Saving adds the blank page to the document itself, not just to the file.
  EXPECT_EQ(empty.PageCount(), 1u);

  EXPECT_THROW(doc.SaveToFile(dir_.File("no/such/folder/x.pdf")), EFCreateError);
  // A coordinate that is not a number cannot be written to a PDF, so it is refused when the text
  // is drawn.
  EXPECT_THROW(p1.TextOut(std::nan(""), 1, "x"), EPdfError);
}

TEST_F(PdfDocumentTest, TextLinesAndSimulatedStyles) {
  // At 72 dpi one pixel is one point; rows are counted from the page's top.
  TPdfDocument doc;
  TPdfWriter& writer = doc.Writer();
  TPdfWriterPage& page = doc.AddPage().Writer();
  // The result of Find is dereferenced at once, so these tests need the Liberation and DejaVu
  // fonts installed.
  const int sans = writer.AddFont("Sans", *PdfFontCache().Find("Liberation Sans", false, false));
  page.SetFont(sans, 40, false, false);
  // The two flags are underline and strikeout. The blanks between the letters leave a gap where
  // any ink must come from one of these lines.
  page.TextOut(100, 700, "H  H", true, false);
  page.TextOut(100, 600, "H  H", false, true);
  page.TextOut(100, 500, "H  H");
  page.TextOut(100, 400, "l");
  // Bold and italic are requested on a regular face, so the writer has to imitate both.
  page.SetFont(sans, 40, true, true);
  page.TextOut(300, 400, "l");
  // A face that is bold itself is not made bolder.
  const int bold = writer.AddFont("SansBold", *PdfFontCache().Find("Liberation Sans", true, false));
  page.SetFont(bold, 40, true, false);
  page.TextOut(100, 300, "l");
  page.TextOut(300, 300, "l", false, false);
  const Raster r = Render(dir_, Save(doc), 72);
  // One channel is enough because everything here is black on white; a value below half counts as
  // ink.
  auto dark = [&](int x, int yFromBottom) { return (r.At(x, 842 - yFromBottom) & 0xFF) < 128; };
  auto darkIn = [&](int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) n += dark(x, y);
    return n;
  };
  // Between the two letters: underline 4 points below the baseline,
  // strikeout about 12 above it, nothing in plain text.
  EXPECT_GT(darkIn(138, 142, 693, 698), 0);
  EXPECT_EQ(darkIn(138, 142, 705, 720), 0);
  EXPECT_GT(darkIn(138, 142, 608, 616), 0);
  EXPECT_EQ(darkIn(138, 142, 593, 598), 0);
  EXPECT_EQ(darkIn(130, 150, 490, 530), 0);
  // Simulated bold inks more; simulated italic leans the stem to the right.
  const int plain = darkIn(95, 130, 395, 440);
  const int styled = darkIn(295, 340, 395, 440);
  // Demands at least a tenth more ink, so that differences from edge smoothing alone do not pass
  // for bold.
  EXPECT_GT(styled, plain * 11 / 10);
  auto leftmost = [&](int x0, int x1, int y) {
    for (int x = x0; x <= x1; ++x)
      if (dark(x, y)) return x;
    return -1;
  };
  // Compares the stem's left edge at 26 and at 2 points above the baseline. Over these 24 points
  // the slant must move it at least 3 pixels to the right.
  EXPECT_GE(leftmost(295, 340, 426) - leftmost(295, 340, 402), 3);
  EXPECT_EQ(darkIn(95, 130, 295, 340), darkIn(295, 330, 295, 340));
}

TEST_F(PdfDocumentTest, UnreadableFontFilesRaiseErrors) {
  dir_.Write("broken.ttf", std::string(4096, 'x'));
  // Creating an entry does not open the file, so both the damaged and the absent one can be
  // described here. The errors come when the font is added or measured.
  const TFontCacheEntry broken(dir_.File("broken.ttf"), 0, "Broken", "Regular", false, false, 400,
                               5);
  const TFontCacheEntry gone(dir_.File("gone.ttf"), 0, "Gone", "Regular", false, false, 400, 5);
  TPdfDocument doc;
  TPdfPage& page = doc.AddPage();
  for (const TFontCacheEntry* e : {&broken, &gone}) {
    EXPECT_THROW(doc.Writer().AddFont(e->FamilyName(), *e), EPdfError) << e->FileName();
    EXPECT_EQ(ErrorOf([&] { e->TextUnits(std::string_view("abc")); }),
              "EPdfError: Cannot read font file " + e->FileName());
  }
  // The document is still usable after the failures.
  page.SetFont(state_, "Liberation Sans", 10, 0);
  page.TextOut(10, 10, "ok");
  EXPECT_NE(Tool("pdftotext", {Save(doc), "-"}).find("ok"), std::string::npos);
}

}  // namespace
}  // namespace morvanta
