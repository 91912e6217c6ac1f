// The xlsx package reader: a package that loads must save and load again
// with the same sheets and cells; its cells display, and a row inserted at
// the top leaves a package that saves. Refusals must be ESheetError (or another
// of our exceptions). Limits are small so one input stays cheap.
#include <cmath>
#include <cstring>

#include "platform/rtl/tests/fuzz/FuzzSupport.h"
#include "platform/sheet/Workbook.h"

using namespace morvanta;

namespace {

SheetLimits FuzzLimits() {
  SheetLimits limits;
  limits.maxPartSize = uint64_t(8) << 20;
  limits.maxPackageSize = uint64_t(32) << 20;
  limits.maxCells = 200'000;
  return limits;
}

bool SameNumber(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Cells that hold something; an empty cell without a formula may be left
// out when written.
bool Holds(const Cell& c) {
  return c.kind != CellKind::Empty || !c.formula.empty();
}

void CheckSame(const Workbook& a, const Workbook& b) {
  MORVANTA_FUZZ_CHECK(a.SheetCount() == b.SheetCount());
  for (int s = 0; s < a.SheetCount(); ++s) {
    const Worksheet& sa = a.Sheet(s);
    const Worksheet& sb = b.Sheet(s);
    MORVANTA_FUZZ_CHECK(sa.name == sb.name);
    for (const auto& [row, r] : sa.Rows()) {
      for (const Cell& c : r.cells) {
        if (!Holds(c)) continue;
        const Cell* d = sb.Find(row, c.col);
        MORVANTA_FUZZ_CHECK(d != nullptr);
        MORVANTA_FUZZ_CHECK(c.kind == d->kind);
        MORVANTA_FUZZ_CHECK(a.CellText(c) == b.CellText(*d));
        MORVANTA_FUZZ_CHECK(SameNumber(c.number, d->number));
        MORVANTA_FUZZ_CHECK(c.formula == d->formula);
      }
    }
    for (const auto& [row, r] : sb.Rows())
      for (const Cell& d : r.cells)
        if (Holds(d)) MORVANTA_FUZZ_CHECK(sa.Find(row, d.col) != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SheetLimits limits = FuzzLimits();
  Workbook book;
  if (!fuzz::Accepts([&] { book.LoadXlsx(fuzz::AsText(data, size), limits); })) return 0;
  const SheetFileFormat format =
      book.LoadedFormat() == SheetFileFormat::Xlsm ? SheetFileFormat::Xlsm : SheetFileFormat::Xlsx;
  std::string saved;
  MORVANTA_FUZZ_CHECK(fuzz::Accepts([&] { saved = book.SaveXlsx(format); }));
  Workbook again;
  MORVANTA_FUZZ_CHECK(fuzz::Accepts([&] { again.LoadXlsx(saved, limits); }));
  CheckSame(book, again);
  for (int s = 0; s < book.SheetCount(); ++s) {
    for (const auto& [row, r] : book.Sheet(s).Rows()) {
      for (const Cell& c : r.cells) (void)book.DisplayedText(c);
    }
  }
  if (fuzz::Accepts([&] {
        book.InsertAndCopyRange(0, {1, 1, 1, kMaxSheetCols}, 1, 1, 1, InsertMode::ShiftRowsDown);
      })) {
    MORVANTA_FUZZ_CHECK(fuzz::Accepts([&] { book.SaveXlsx(format); }));
  }
  return 0;
}
