// The workbook model against openpyxl on one job: load a formatted xlsx of
// 100,000 cells, change 50,000 of them (numbers, texts, a format) and save.
// openpyxl's time is taken inside its own process, without the start of the
// interpreter. Then the same workbook printed to PDF against LibreOffice's
// converter (its time includes the start of soffice, which has no other way
// to print a file). Usage: sheet_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "platform/sheet/XlsFile.h"

namespace {

// Prepares one workbook with Python in a fresh temporary folder, times the competing programs on
// it and prints the medians side by side. Run starts the outside programs and hands back what they
// print, which is how the openpyxl script delivers its own time to main. The edit job comes first,
// with Ours and the script taking turns, and the PDF job follows on the same source. Each job
// writes to its own output name and leaves the source as it was, so later runs start from the same
// input.
constexpr const char* kMakeFixture = R"PY(
import sys, openpyxl
from openpyxl.styles import Font, PatternFill
wb = openpyxl.Workbook()
ws = wb.active
bold = Font(bold=True, color="FF203040")
fill = PatternFill("solid", fgColor="FFEEEEEE")
for r in range(1, 20001):
    ws.cell(r, 1, "ученик %d" % r)
    ws.cell(r, 2, r * 1.5)
    ws.cell(r, 3, r % 5 + 1)
    ws.cell(r, 4, "класс %d" % (r % 11))
    c = ws.cell(r, 5, "=B%d*C%d" % (r, r))
    if r % 10 == 0:
        c.font = bold
        c.fill = fill
wb.save(sys.argv[1])
)PY";

// These changes mirror the loop in Ours cell for cell; a change to one side must be made in the
// other or the ratio compares different work. The printed number must stay the only output, since
// main parses all of it with atof.
constexpr const char* kOpenpyxlJob = R"PY(
import sys, time, openpyxl
from openpyxl.styles import Font
src, out = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
wb = openpyxl.load_workbook(src)
ws = wb.active
red = Font(color="FFFF0000")
for r in range(1, 10001):
    ws.cell(r, 2, r * 2.5)
    ws.cell(r, 3, r)
    ws.cell(r, 4, "изменено %d" % r)
    ws.cell(r, 6, r % 7)
    ws.cell(r, 1).font = red
wb.save(out)
print(time.perf_counter() - t0)
)PY";

std::string Run(const std::vector<std::string>& args) {
  std::string cmd;
  for (const auto& a : args) {
    cmd += '\'';
    // Each argument stands in single quotes, so the shell leaves the newlines, dollars and double
    // quotes of the scripts alone. A single quote inside closes the quoting, adds an escaped quote
    // and opens it again: it's becomes 'it'\''s'.
    for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "' ";
  }
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A program that fails ends the whole benchmark, so its short time never enters the medians.
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return out;
}

double Ours(const std::string& src, const std::string& out) {
  return bench::Timed([&] {
    morvanta::TXlsFile x;
    x.LoadFromFile(src, 0, "", 1, 1);
    // The new format starts from that of A1 and is registered once, before the loop, which then
    // only assigns its index to cells.
    auto f = x.GetFormat(x.GetCellFormat(1, 1));
    f->SetFontColor(255);
    int64_t red = x.AddFormat(f.get());
    // Five changes a row over 10,000 rows make the 50,000. Column 6 is empty in the fixture, so a
    // fifth of them create cells instead of replacing them.
    for (int r = 1; r <= 10000; ++r) {
      x.SetCellFloat(r, 2, r * 2.5);
      x.SetCellInteger(r, 3, r);
      x.SetCellValue(r, 4, "изменено " + std::to_string(r));
      x.SetCellInteger(r, 6, r % 7);
      x.SetCellFormat(r, 1, red);
    }
    x.SaveToFile(out, 4);
  });
}

double OursPdf(const std::string& src, const std::string& out) {
  return bench::Timed([&] {
    morvanta::TXlsFile x;
    x.LoadFromFile(src, 0, "", 1, 1);
    x.SaveToPdf(out, "", 0);
  });
}

double OfficePdf(const std::string& src, const std::string& dir) {
  return bench::Timed([&] {
    // A profile of its own under the temporary folder keeps the user's LibreOffice settings out of
    // the run.
    Run({"/usr/bin/soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless",
         "--norestore", "--convert-to", "pdf", "--outdir", dir + "/office", src});
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 and is raised to 1, so the medians below always have an
  // element to read.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/sheet-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string src = dir + "/src.xlsx";
  Run({"/usr/bin/python3", "-c", kMakeFixture, src});
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(Ours(src, dir + "/ours.xlsx"));
    theirs.push_back(
        std::atof(Run({"/usr/bin/python3", "-c", kOpenpyxlJob, src, dir + "/py.xlsx"}).c_str()));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  // With 5 runs this is index 2, the true middle; with 4 it is also index 2, the slower of the two
  // middle times.
  double o = ours[ours.size() / 2], t = theirs[theirs.size() / 2];
  // soffice takes seconds a run: three runs at most.
  std::vector<double> oursPdf, officePdf;
  OfficePdf(src, dir);  // the profile is made on the first run
  for (int i = 0; i < std::min(runs, 3); ++i) {
    oursPdf.push_back(OursPdf(src, dir + "/ours.pdf"));
    officePdf.push_back(OfficePdf(src, dir));
  }
  std::sort(oursPdf.begin(), oursPdf.end());
  std::sort(officePdf.begin(), officePdf.end());
  double op = oursPdf[oursPdf.size() / 2], tp = officePdf[officePdf.size() / 2];
  std::printf("%-34s %10s %10s %8s %6s\n", "work (median of runs)", "ours s", "openpyxl s", "ratio",
              "goal");
  double ratio = t / o;
  std::printf("%-34s %10.3f %10.3f %7.2fx %6s\n", "load 100k cells, change 50k, save", o, t, ratio,
              ratio >= 10 ? "ok" : "below");
  std::printf("%-34s %10.3f %10.3f %7.2fx %6s\n", "load 100k cells, print to PDF", op, tp, tp / op,
              "-");
  std::printf(
      "(ratio: yardstick time / ours, higher is better; goal 10x; %d runs, best ours %.3f s, "
      "best openpyxl %.3f s; PDF: LibreOffice's converter, no goal)\n",
      runs, ours.front(), theirs.front());
  std::filesystem::remove_all(dir);
  return 0;
}
