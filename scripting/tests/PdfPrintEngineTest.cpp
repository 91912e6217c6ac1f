// Templates rendered onto PDF pages and read back with poppler's tools:
// pdftotext -layout for the text and its order on each page, pdftoppm for
// page counts and for pixels where placement matters.
#include "scripting/PdfPrintEngine.h"

#include <gtest/gtest.h>

#include <string_view>

#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "platform/pdf/PdfHelpers.h"
#include "testkit/PdfTools.h"
#include "testkit/TextShape.h"

namespace morvanta {
namespace {

using testkit::ErrorOf;
using testkit::Raster;
using testkit::Render;
using testkit::Tool;

constexpr char kFamily[] = "Liberation Sans";

bool Dark(uint32_t rgb) {
  return ((rgb >> 16) & 0xFF) < 100 && ((rgb >> 8) & 0xFF) < 100 && (rgb & 0xFF) < 100;
}

class PdfPrintEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitPdfFontCache(); }

  // A4 portrait, the page font set as a script sets it, margins of 10
  // template units (40.1 points) on every side.
  void Draw(TXmlDocument& tpl, const std::string& data, double margin = 10) {
    data_.LoadFromString(data);
    page_ = &doc_.AddPage();
    page_->SetFont(state_, kFamily, 10, 0);
    RenderDocument(*page_, state_, tpl, margin, margin, margin, margin, data_);
  }
  void Draw(const std::string& tpl, const std::string& data, double margin = 10) {
    tpl_.LoadFromString(tpl);
    Draw(tpl_, data, margin);
  }
  std::string Error(const std::string& tpl, const std::string& data = "<d/>") {
    return ErrorOf([&] { Draw(tpl, data); });
  }
  std::string Save() {
    const std::string path = dir_.File("out.pdf");
    doc_.SaveToFile(path);
    return path;
  }
  // The text of every page, as pdftotext -layout lays it out.
  std::vector<std::string> Pages() {
    const std::string all = Tool("pdftotext", {"-layout", Save(), "-"});
    std::vector<std::string> pages;
    size_t from = 0;
    for (size_t ff; (ff = all.find('\f', from)) != std::string::npos; from = ff + 1)
      pages.push_back(all.substr(from, ff - from));
    return pages;
  }

  testkit::TempDir dir_;
  TPdfDocument doc_;
  TPdfPage* page_ = nullptr;
  TPdfDrawingState state_;
  TXmlDocument tpl_, data_;
};

// Where each needle is found in text, in the order given; -1 when missing
// or out of order.
bool InOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const std::string& n : needles) {
    const size_t found = text.find(n, at);
    if (found == std::string::npos) return false;
    at = found + n.size();
  }
  return true;
}

TEST_F(PdfPrintEngineTest, FlowsTextSpansForListsAndPageBreaks) {
  Draw(R"(<report>
      <p font="Liberation Sans,14,bold">Ведомость {class.name}</p>
      <span>Учитель:</span><span>{class.teacher}</span>
      <p> </p>
      <div height="5"/>
      <p for="class.pupils">{fio}: {mark}</p>
      <_hidden><p>never printed {no.such}</p></_hidden>
      <p fontcase="upper">итого учеников: {class.count}</p>
      <newpage/>
      <p align="RIGHT">Подпись|Дата</p>
      <p format="address">{addr}</p>
      <p>a {b}</p>
    </report>)",
       R"(<d><class><name>5 «А»</name><teacher>Смирнова</teacher><count>3</count>
            <pupils><x><fio>Андреев</fio><mark>5</mark></x><x><fio>Борисов</fio><mark>4</mark></x>
              <x><fio>Васильев</fio><mark>3</mark></x></pupils></class>
          <addr>Россия, 101000, Москва, Москва, ул. Ленина</addr><b>{class.name}</b></d>)");
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(InOrder(pages[0], {"Ведомость 5 «А»", "Учитель: Смирнова", "Андреев: 5", "Борисов: 4",
                                 "Васильев: 3", "ИТОГО УЧЕНИКОВ: 3"}))
      << pages[0];
  EXPECT_EQ(pages[0].find("never"), std::string::npos);
  // "|" ends a line; the address loses its repeated parts; an inserted
  // value is not expanded again.
  EXPECT_TRUE(InOrder(pages[1], {"Подпись", "\n", "Дата", "\n",
                                 "Россия, 101000, Москва, ул. Ленина", "a {class.name}"}))
      << pages[1];
  // Two spans share one line.
  EXPECT_NE(testkit::SqueezeBlanks(pages[0]).find("Учитель: Смирнова"), std::string::npos);
}

TEST_F(PdfPrintEngineTest, ForListsPaginateInOrderAndReplaceTheTemplateNode) {
  std::string data = "<d><rows>";
  for (int i = 1; i <= 300; ++i) data += "<r><n>" + std::to_string(i) + "</n></r>";
  data += "</rows><empty/></d>";
  tpl_.LoadFromString(R"(<t><p>Начало</p><p for="rows">Строка {n}</p><p for="empty">пусто {n}</p>
                         <p>Конец</p></t>)");
  Draw(tpl_, data);
  auto pages = Pages();
  // 17-point lines between margins of 40.1 points: 45 lines a page.
  ASSERT_EQ(pages.size(), 7u);
  std::vector<std::string> lines{"Начало"};
  for (int i = 1; i <= 300; ++i) lines.push_back("Строка " + std::to_string(i) + "\n");
  lines.push_back("Конец");
  std::string all;
  for (const auto& p : pages) {
    EXPECT_NE(p.find("Строка"), std::string::npos);
    all += p;
  }
  EXPECT_TRUE(InOrder(all, lines));
  EXPECT_EQ(all.find("пусто"), std::string::npos);
  EXPECT_TRUE(InOrder(pages[1], {"Строка 45\n", "Строка 46\n"})) << pages[1];

  // The copies took the place of the template node: no "for" is left, and
  // a second rendering expands nothing again (the copies no longer know
  // their rows, so their macros read the data root).
  const TXmlNode* root = tpl_.Root();
  ASSERT_EQ(root->ChildCount(), 302);
  for (const TXmlNode* c : root->Children()) EXPECT_FALSE(c->HasAttribute("for"));
  EXPECT_EQ(root->GetChild(1)->Value(), "Строка {n}");
  TPdfDocument again;
  TPdfPage& page = again.AddPage();
  page.SetFont(state_, kFamily, 10, 0);
  EXPECT_EQ(ErrorOf([&] { RenderDocument(page, state_, tpl_, 10, 10, 10, 10, data_); }),
            "Exception: pdf.Macro: path n, failed at n");
  EXPECT_EQ(root->ChildCount(), 302);
}

TEST_F(PdfPrintEngineTest, ListsOverTheTemplateItselfAndHugeListsEnd) {
  // Data and template are one document: the list is read as it was.
  tpl_.LoadFromString(R"(<t><rows><r>1</r><r>2</r></rows><p for="rows">x{}</p></t>)");
  page_ = &doc_.AddPage();
  page_->SetFont(state_, kFamily, 10, 0);
  RenderDocument(*page_, state_, tpl_, 10, 10, 10, 10, tpl_);
  EXPECT_TRUE(InOrder(Pages()[0], {"x1", "x2"}));

  std::string data = "<d>";
  for (int i = 0; i < 20000; ++i) data += "<r>" + std::to_string(i) + "</r>";
  TPdfDocument big;
  TXmlDocument tpl, rows;
  tpl.LoadFromString(R"(<t><p for="">{}</p></t>)");
  rows.LoadFromString(data + "</d>");
  TPdfPage& page = big.AddPage();
  page.SetFont(state_, kFamily, 10, 0);
  RenderDocument(page, state_, tpl, 10, 10, 10, 10, rows);
  EXPECT_EQ(big.PageCount(), 445u);  // 45 lines a page
  EXPECT_EQ(tpl.Root()->ChildCount(), 20000);

  // Copies are counted: a list that would copy more than a million template
  // nodes stops there instead of filling memory.
  std::string wide = "<t><div for=\"\">";
  for (int i = 0; i < 999; ++i) wide += "<_x/>";
  tpl.LoadFromString(wide + "</div></t>");
  rows.LoadFromString("<d/>");
  for (int i = 0; i < 1001; ++i) rows.Root()->AddChild("r");
  TPdfDocument third;
  TPdfPage& thirdPage = third.AddPage();
  thirdPage.SetFont(state_, kFamily, 10, 0);
  EXPECT_EQ(ErrorOf([&] { RenderDocument(thirdPage, state_, tpl, 10, 10, 10, 10, rows); }),
            "Exception: pdf.For: path , too many copies (1000000 nodes)");
}

TEST_F(PdfPrintEngineTest, TableRowsWrapCellsDrawBordersAndMoveToNewPages) {
  std::string rows;
  for (int i = 1; i <= 40; ++i)
    rows += "<x><a>" + std::to_string(i) + "</a><b>текст строки " + std::to_string(i) + "</b></x>";
  Draw(R"(<t>
      <tr><th width="30%">Номер</th><th width="70">Очень длинный заголовок второго столбца, который не помещается в одну строку таблицы</th></tr>
      <tr for="x" borders="15"><td width="30">{a}</td><td width="70%">{b}</td></tr>
      <tr borders="0"><td width="5">Непереносимоеслово</td><td width="95"></td></tr>
    </t>)",
       "<d><x>" + rows + "</x></d>");
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 2u);
  const std::string first = testkit::SqueezeBlanks(pages[0]);
  for (const char* text :
       {"Номер Очень длинный заголовок", "помещается\n в одну строку", "1 текст строки 1\n"})
    EXPECT_NE(first.find(text), std::string::npos) << text << "\n" << pages[0];
  std::string all = pages[0] + pages[1];
  std::vector<std::string> order;
  for (int i = 1; i <= 40; ++i) order.push_back("текст строки " + std::to_string(i) + "\n");
  EXPECT_TRUE(InOrder(all, order));
  // The word too wide for its cell is cut character by character, nothing lost.
  std::string cut;
  for (char c : pages[1]) cut += c == ' ' || c == '\n' ? "" : std::string(1, c);
  EXPECT_NE(cut.find("Непереносимоеслово"), std::string::npos) << pages[1];

  // Borders at 72 dpi: the left edge at the margin, the cell edge at 30 %.
  const Raster r = Render(dir_, Save(), 72);
  const double margin = 10 * double(float(842.0 / 210));
  const int left = int(margin + 0.5);
  const int split = int(margin + 0.3 * (595 - 2 * margin) + 0.5);
  int leftDark = 0, splitDark = 0, middleDark = 0;
  for (int y = 200; y < 700; ++y) {
    leftDark += Dark(r.At(left, y)) || Dark(r.At(left - 1, y));
    splitDark += Dark(r.At(split, y)) || Dark(r.At(split - 1, y));
    middleDark += Dark(r.At(split + 150, y));
  }
  EXPECT_GT(leftDark, 480);
  EXPECT_GT(splitDark, 480);
  EXPECT_LT(middleDark, 250);
}

TEST_F(PdfPrintEngineTest, AbsoluteBoxesRulesAlignmentAndImages) {
  // A black JPEG made by poppler from a page of ours.
  TPdfDocument source;
  TPdfPage& black = source.AddPage();
  black.SetPageWidth(100);
  black.SetPageHeight(100);
  black.Writer().FillRect({0, 0, 100, 100}, 0);
  source.SaveToFile(dir_.File("black.pdf"));
  Tool("pdftoppm", {"-r", "36", "-jpeg", "-singlefile", dir_.File("black.pdf"), dir_.File("img")});
  const std::string jpeg = dir_.Read("img.jpg");

  Draw(
      "<t><p>Первая</p>"
      "<div absolute=\"100,100,150,120\"><img width=\"30\" height=\"20\" "
      "src=\"data:image/jpeg;base64, " +
          EncodeBase64(jpeg) +
          "\"/></div>"
          "<p absolute=\"10,40,140,60\" border-bottom=\"1\" align=\"right\">Справа</p>"
          "<p>Вторая</p></t>",
      "<d/>");
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  // The boxes did not move the flow: "Вторая" follows "Первая" directly.
  const size_t first = pages[0].find("Первая\n");
  ASSERT_NE(first, std::string::npos) << pages[0];
  const std::string_view second = "Вторая";
  const size_t next = pages[0].find_first_not_of(" \t\r\n", first + std::string("Первая\n").size());
  EXPECT_TRUE(next != std::string::npos && pages[0].compare(next, second.size(), second) == 0)
      << pages[0];
  EXPECT_NE(testkit::SqueezeBlanks(Tool("pdfimages", {"-list", Save()})).find("image 50 50 "),
            std::string::npos);

  const double s = double(float(842.0 / 210));
  const Raster r = Render(dir_, Save(), 72);
  // The image fills its box: (100, 100) to (130, 120) template units.
  EXPECT_TRUE(Dark(r.At(int(115 * s), int(110 * s))));
  EXPECT_TRUE(Dark(r.At(int(101 * s), int(101 * s))));
  EXPECT_FALSE(Dark(r.At(int(98 * s), int(110 * s))));
  EXPECT_FALSE(Dark(r.At(int(132 * s), int(110 * s))));
  EXPECT_FALSE(Dark(r.At(int(115 * s), int(122 * s))));
  // The rule runs from the box's left edge to its right edge, 1.15 font
  // sizes below the line's top; the right-aligned text ends at the box's edge.
  const int ruleY = int(40 * s + 1.15 * 10);
  int ruleDark = 0;
  for (int x = int(10 * s) + 2; x < int(140 * s) - 2; ++x)
    ruleDark += Dark(r.At(x, ruleY)) || Dark(r.At(x, ruleY - 1)) || Dark(r.At(x, ruleY + 1));
  EXPECT_GE(ruleDark, int(130 * s) - 4);
  EXPECT_FALSE(Dark(r.At(int(140 * s) + 3, ruleY)));
  int rightmost = 0;
  for (int y = int(40 * s); y < int(40 * s) + 10; ++y)
    for (int x = 0; x < r.width; ++x)
      if ((r.At(x, y) & 0xFF) < 160) rightmost = std::max(rightmost, x);
  // Layout widths are a little wider than the drawn glyphs.
  EXPECT_LE(rightmost, 140 * s);
  EXPECT_GT(rightmost, 140 * s - 6);
}

TEST_F(PdfPrintEngineTest, BadTemplatesRaiseTheirErrors) {
  const struct {
    const char* tpl;
    const char* error;
  } cases[] = {
      {"<t><p absolute=\"1,2,3\">x</p></t>", "Exception: Неверное значение атрибута absolute"},
      {"<t><p absolute=\"1,2,3,z\">x</p></t>",
       "EConvertError: 'z' is not a valid floating point value"},
      {"<t><p font=\"Liberation Sans\">x</p></t>", "Exception: Неверно указан атрибут font"},
      {"<t><p font=\"Liberation Sans,big\">x</p></t>",
       "EConvertError: 'big' is not a valid floating point value"},
      {"<t><p font=\"No Such Family,10\">x</p></t>",
       "Exception: TTF file not found for style: No Such Family"},
      {"<t><p fontstyle=\"bold\">x</p></t>", "Exception: TTF file not found for style: "},
      {"<t><p>a {b</p></t>", "Exception: pdf.MacroEndNotFound"},
      {"<t><p>a {x.y}</p></t>", "Exception: pdf.Macro: path x.y, failed at x"},
      {"<t><p for=\"rows.x\">a</p></t>", "Exception: pdf.For: path rows.x, failed at x"},
      {"<t><img height=\"5\" src=\"data:image/jpeg;base64, AA==\"/></t>",
       "EConvertError: Не задан или ошибочный параметр img:width"},
      {"<t><img width=\"5\" height=\"0\" src=\"\"/></t>",
       "EConvertError: Не задан или ошибочный параметр img:height"},
      {"<t><img width=\"5\" height=\"5\" src=\"data:image/png;base64, iVBORw0KGgo=\"/></t>",
       "EConvertError: Неверный формат параметра src, допускается только статический "
       "data:image/jpeg"},
      {"<t><img width=\"5\" height=\"5\" src=\"data:image/jpeg;base64,/9j/4AAQ\"/></t>",
       "EConvertError: Неверный формат параметра src, допускается только статический "
       "data:image/jpeg"},
      {"<t><img width=\"5\" height=\"5\" src=\"data:image/jpeg;base64, bm90IGEganBlZw==\"/></t>",
       "EPdfError: Invalid JPEG image data"},
      {"<t><tr><x>a</x></tr></t>", "Exception: pdf.Table.tr empty"},
      {"<t><tr><td>a</td></tr></t>",
       "Exception: pdf.Table.tr: \"width\" is invalid value or missing"},
      {"<t><tr><td width=\"half\">a</td></tr></t>",
       "Exception: pdf.Table.tr: \"width\" is invalid value or missing"},
      {"<t><tr><td width=\"1\">ab</td></tr></t>",
       "Exception: pdf.Table.tr.td.ParaTextNotFit, текст: ab"},
      {"<t><p absolute=\"10,10,10,20\">x</p></t>",
       "Exception: pdf.ParaLowWidth (40.095:40.095), текст x"},
      {"<t><p absolute=\"10,10,12,20\">-Непереносимое</p></t>",
       "Exception: pdf.ParaTextNotFit (40.095,40.095), текст -Непереносимое"},
      {"<t><p absolute=\"10,10,25,20\">ab,Непереносимое</p></t>",
       "Exception: pdf.ParaTextNotFit (40.095,57.095), текст ,Непереносимое"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error(c.tpl, "<d><rows/></d>"), c.error) << c.tpl;
  }
}

TEST_F(PdfPrintEngineTest, FontsComeFromTheTemplateOrThePage) {
  // Without a page font nothing can be measured or placed.
  TXmlDocument tpl, data;
  tpl.LoadFromString("<t><p>x</p></t>");
  data.LoadFromString("<d/>");
  TPdfDrawingState fresh;
  TPdfDocument other;
  TPdfPage& page = other.AddPage();
  EXPECT_EQ(ErrorOf([&] { RenderDocument(page, fresh, tpl, 10, 10, 10, 10, data); }),
            "Exception: PDF font not found in cache");
  tpl.LoadFromString("<t><div height=\"3\"/></t>");
  EXPECT_EQ(ErrorOf([&] { RenderDocument(page, fresh, tpl, 10, 10, 10, 10, data); }),
            "Exception: PDF.LastFont not assigned");

  // Template fonts are embedded under their style names; "fontsize" alone
  // resizes the page's own font.
  Draw(R"(<t><p font="DejaVu Serif,12,bolditalic">Жирный курсив</p>
            <p fontsize="20">Крупно</p><p fontstyle="underline" fontsize="9">Подчёркнуто</p></t>)",
       "<d/>");
  const std::string fonts = Tool("pdffonts", {Save()});
  EXPECT_NE(fonts.find("DejaVuSerif"), std::string::npos) << fonts;
  EXPECT_TRUE(InOrder(Pages().back(), {"Жирный курсив", "Крупно", "Подчёркнуто"}));
  EXPECT_EQ(doc_.Writer().FindFont("DejaVu SerifBoldItalic") >= 0, true);
  EXPECT_EQ(doc_.Writer().FindFont("DejaVu Serif") >= 0, true);
}

TEST_F(PdfPrintEngineTest, AbsoluteBoxesNeverAddPages) {
  // A row that does not fit goes on at the page's bottom edge, an empty
  // "p" with a width takes a line, style words are case-sensitive.
  Draw(R"(<t><div absolute="10,200,100,205"><tr><td width="50">низ</td></tr>
              <p>ещё</p></div>
            <p min-width="20" border-bottom="1"></p><p font="Liberation Sans,10,Bold">дальше</p></t>)",
       "<d/>");
  EXPECT_EQ(doc_.PageCount(), 1u);
  const std::string fonts = Tool("pdffonts", {Save()});
  EXPECT_EQ(fonts.find("Bold"), std::string::npos) << fonts;
  const Raster r = Render(dir_, Save(), 72);
  const double s = double(float(842.0 / 210));
  const int ruleY = int(10 * s + 1.15 * 10 + 0.5);
  EXPECT_TRUE(Dark(r.At(int(12 * s), ruleY)) || Dark(r.At(int(12 * s), ruleY - 1)));
  EXPECT_TRUE(Dark(r.At(int(135 * s), ruleY)) || Dark(r.At(int(135 * s), ruleY - 1)));
  EXPECT_FALSE(Dark(r.At(int(140 * s), ruleY)) || Dark(r.At(int(140 * s), ruleY - 1)));
  // "дальше" stands one line (17 points) lower.
  int firstInk = 0;
  for (int y = ruleY + 2; y < ruleY + 40 && !firstInk; ++y)
    for (int x = int(10 * s); x < int(40 * s); ++x)
      if ((r.At(x, y) & 0xFF) < 160) firstInk = y;
  EXPECT_GT(firstInk, int(10 * s) + 17);
  EXPECT_LT(firstInk, int(10 * s) + 17 + 10);
}

TEST_F(PdfPrintEngineTest, CutsKeepHyphensAndCommasForTheNextLine) {
  Draw(R"(<t><p absolute="10,10,30,50">ааааааааа-ббббббббб вввввввввввв,гггггггггггг д|е</p>
             <p absolute="40,10,140,50" fontcase="upper">ёжик straße café ǆ</p></t>)",
       "<d/>");
  const std::string page = Pages()[0];
  EXPECT_TRUE(InOrder(page, {"ааааааааа", "\n", "-ббббббббб", "\n", "вввввввввввв", "\n",
                             ",гггггггггггг д", "\n", "е\n"}))
      << page;
  EXPECT_NE(page.find("ЁЖИК STRAßE CAFÉ Ǆ"), std::string::npos) << page;
}

// Long texts are cut into lines in linear time: each line starts from the
// widest prefix that fits, not from the end of the text.
TEST_F(PdfPrintEngineTest, LongTextsAndCellsAreCutWithoutRescanning) {
  std::string text, cell;
  for (int i = 0; i < 100000; ++i) text += "w" + std::to_string(100000 + i) + " ";
  cell = std::string(300000, 'x');
  tpl_.LoadFromString("<t><p>{text}</p><tr><td width=\"50%\">{cell}</td></tr></t>");
  TXmlDocument data;
  data.Root()->SetName("d");
  data.Root()->AddChild("text")->SetValue(text);
  data.Root()->AddChild("cell")->SetValue(cell);
  page_ = &doc_.AddPage();
  page_->SetFont(state_, kFamily, 10, 0);
  RenderDocument(*page_, state_, tpl_, 10, 10, 10, 10, data);
  std::string all;
  for (const std::string& p : Pages()) all += p;
  EXPECT_TRUE(InOrder(all, {"w100000 w100001", "w150000", "w199999", "xxxxxxxxxx"}));
}

TEST_F(PdfPrintEngineTest, DeepTemplatesAreRefused) {
  tpl_.Root()->SetName("t");
  TXmlNode* node = tpl_.Root();
  for (int i = 0; i < 600; ++i) node = node->AddChild("div");
  node->AddChild("p")->SetValue("x");
  data_.LoadFromString("<d/>");
  page_ = &doc_.AddPage();
  page_->SetFont(state_, kFamily, 10, 0);
  EXPECT_EQ(ErrorOf([&] { RenderDocument(*page_, state_, tpl_, 10, 10, 10, 10, data_); }),
            "Exception: pdf: template nesting deeper than 512 levels");
}

}  // namespace
}  // namespace morvanta
