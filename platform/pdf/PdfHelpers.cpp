// Text measuring, font selection and sections.
#include "platform/pdf/PdfHelpers.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace morvanta {

// Converts font units to layout widths, registers fonts with a document once per name, and
// supplies a section before saving. Measuring takes advances from the cache entry but the size
// from the page, so the page's font has to be set first.
double PdfLayoutWidth(int64_t units, int unitsPerEm, double pageFontSize) {
  const double em = double(units) / unitsPerEm;
  // nearbyint rounds half to even in the default rounding mode.
  const double measured = 0.8 * em * std::nearbyint(pageFontSize) * 4.0 / 3.0;
  // At 12.5 points one em measures 0.8 * 12 * 4 / 3 = 12.8 and beats the drawn 12.5; at 2.5 it
  // measures 2.13, so 2.5 wins.
  return std::max(measured, em * pageFontSize);
}

double MeasurePdfText(const TPdfWriterPage& page, const TFontCacheEntry* entry,
                      std::string_view /*fontName*/, std::string_view text) {
  if (!entry) throw Exception("PDF font not found in cache");
  return PdfLayoutWidth(entry->TextUnits(text), entry->UnitsPerEm(), page.FontSize());
}

std::string PdfFontName(std::string_view family, bool bold, bool italic) {
  std::string name(family);
  if (bold) name += "Bold";
  if (italic) name += "Italic";
  return name;
}

void UsePdfFont(TPdfWriterPage& page, const std::string& fontName, const TFontCacheEntry& entry,
                double size, bool bold, bool italic) {
  TPdfWriter& doc = page.Document();
  int index = doc.FindFont(fontName);
  // The name alone is the key: a name already registered keeps its first entry.
  if (index < 0) index = doc.AddFont(fontName, entry);
  page.SetFont(index, size, bold, italic);
}

const TFontCacheEntry& SelectPdfFont(TPdfWriterPage& page, const std::string& family, bool bold,
                                     bool italic, double size) {
  const TFontCacheEntry* entry = PdfFontCache().Find(family, bold, italic);
  if (!entry) throw Exception("TTF file not found for style: " + family);
  UsePdfFont(page, PdfFontName(family, bold, italic), *entry, size, bold, italic);
  return *entry;
}

void EnsurePdfSection(TPdfWriter& document) {
  // Sections that exist are kept as they are.
  if (document.SectionCount() > 0) return;
  std::vector<size_t> pages(document.PageCount());
  std::iota(pages.begin(), pages.end(), size_t(0));
  document.AddSection(std::move(pages));
}

}  // namespace morvanta
