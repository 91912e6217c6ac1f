// A 50-page report from a template with a "for" list over 2,000 data rows,
// against the same page content drawn directly on the PDF layer from the
// same data tree; with and without saving.
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "bench/BenchUtil.h"
#include "foundation/NeoXml.h"
#include "platform/pdf/PdfDocument.h"
#include "platform/pdf/PdfHelpers.h"
#include "platform/rtl/Streams.h"
#include "scripting/PdfPrintEngine.h"

namespace {

using namespace morvanta;

constexpr int kRows = 2000;
constexpr char kFamily[] = "Liberation Serif";
constexpr double kSize = 8;
constexpr double kMargin = 8;  // template units
constexpr char kTemplate[] = R"(<report font="Liberation Serif,8">
  <tr for="rows" borders="15">
    <td width="10">{n}</td><td width="60">{fio}</td><td width="30">{subject}: {mark}</td>
  </tr>
</report>)";

std::string Data() {
  static const char* const kNames[] = {"Андреев Андрей Андреевич", "Борисова Белла Борисовна",
                                       "Васильев Василий Васильевич", "Григорьева Галина Петровна"};
  static const char* const kSubjects[] = {"Алгебра", "Физика", "Литература", "История"};
  std::string data = "<data><rows>";
  for (int i = 0; i < kRows; ++i) {
    data += "<row><n>" + std::to_string(i + 1) + "</n><fio>" + kNames[i % 4] + "</fio><subject>" +
            kSubjects[i % 4] + "</subject><mark>" + std::to_string(2 + i % 4) + "</mark></row>";
  }
  return data + "</rows></data>";
}

size_t Finish(TPdfDocument& doc, bool save) {
  if (!save) return 0;
  TMemoryStream stream;
  doc.SaveToStream(stream);
  return size_t(stream.Size());
}

double Template(const TXmlDocument& data, bool save, size_t& pages, size_t& bytes) {
  return bench::Timed([&] {
    TPdfDrawingState state;
    TPdfDocument doc;
    TPdfPage& page = doc.AddPage();
    page.SetFont(state, kFamily, kSize, 0);
    TXmlDocument tpl;
    tpl.LoadFromString(kTemplate);
    RenderDocument(page, state, tpl, kMargin, kMargin, kMargin, kMargin, data);
    pages = doc.PageCount();
    bytes = Finish(doc, save);
  });
}

// The rows as the template lays them out: three cells of one line each.
double Direct(const TXmlDocument& data, bool save, size_t& pages, size_t& bytes) {
  return bench::Timed([&] {
    TPdfDrawingState state;
    TPdfDocument doc;
    TPdfPage* page = &doc.AddPage();
    page->SetFont(state, kFamily, kSize, 0);
    const double scale = double(float(842.0 / 210));
    const double margin = kMargin * scale;
    const double width = 595 - 2 * margin;
    const double m = 0.7 * kSize;
    const double rowHeight = kSize + 2 * m;
    const double cells[] = {0.1 * width, 0.6 * width, 0.3 * width};
    double y = margin;
    for (const TXmlNode* row : data.Root()->FindNode("rows")->Children()) {
      if (y + rowHeight > 842 - margin) {
        TPdfWriterPage& previous = page->Writer();
        page = &doc.AddPage();
        page->Writer().SetFont(previous.FontIndex(), previous.FontSize(), false, false);
        y = margin;
      }
      TPdfWriterPage& w = page->Writer();
      const double top = 842 - y, bottom = 842 - y - rowHeight;
      w.Line(margin, top, 595 - margin, top, 1);
      w.Line(margin, top, margin, bottom, 1);
      const std::string texts[] = {std::string(row->FindNode("n")->Value()),
                                   std::string(row->FindNode("fio")->Value()),
                                   std::string(row->FindNode("subject")->Value()) + ": " +
                                       std::string(row->FindNode("mark")->Value())};
      double x = margin;
      for (int c = 0; c < 3; ++c) {
        w.TextOut(x + m, 842 - y - m - kSize, texts[c]);
        x += cells[c];
        w.Line(x, top, x, bottom, 1);
      }
      y += rowHeight;
      w.Line(margin, 842 - y, 595 - margin, 842 - y, 1);
    }
    pages = doc.PageCount();
    bytes = Finish(doc, save);
  });
}

int Run() {
  InitPdfFontCache();
  if (!PdfFontCache().Find(kFamily, false, false))
    throw std::runtime_error(std::string("font family not found: ") + kFamily);
  TXmlDocument data;
  data.LoadFromString(Data());

  std::printf("%-26s %12s %10s %8s %6s\n", "work", "template ms", "direct ms", "ratio", "goal");
  for (bool save : {false, true}) {
    size_t tplPages = 0, tplBytes = 0, directPages = 0, directBytes = 0;
    double ours = std::numeric_limits<double>::infinity();
    double theirs = std::numeric_limits<double>::infinity();
    // Alternating rounds, so that a noisy stretch cannot fall on one side only.
    for (int round = 0; round < 3; ++round) {
      ours = std::min(ours,
                      bench::BestSeconds([&] { return Template(data, save, tplPages, tplBytes); }));
      theirs = std::min(
          theirs, bench::BestSeconds([&] { return Direct(data, save, directPages, directBytes); }));
    }
    if (tplPages != directPages)
      throw std::runtime_error("page counts differ: " + std::to_string(tplPages) + " and " +
                               std::to_string(directPages));
    const double ratio = ours / theirs;
    std::printf("%-26s %12.2f %10.2f %7.2fx %6s\n",
                save ? "2000 rows, built+saved" : "2000 rows, built", ours * 1e3, theirs * 1e3,
                ratio, ratio <= 3.0 ? "ok" : "above");
    std::printf("(%zu pages; PDF sizes: template %zu bytes, direct %zu bytes)\n", tplPages,
                tplBytes, directBytes);
  }
  return 0;
}

}  // namespace

int main() {
  return bench::Main("pdf_template_bench", Run);
}
