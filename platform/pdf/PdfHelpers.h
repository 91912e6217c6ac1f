// Text measuring, font selection and the one-section fix-up shared by the
// script PDF classes and journal printing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/pdf/FontCache.h"
#include "platform/pdf/PdfWriter.h"

namespace morvanta {

// The layout width of a sum of advance units at a page's font size: the
// cache's width (pixels at 96 dpi) x 0.8 at the size rounded to whole points
// (half to even), never less than the width the text is drawn with.
double PdfLayoutWidth(int64_t units, int unitsPerEm, double pageFontSize);

// The width in points of a text for layout, at the size of the page's
// current font. The font name takes no part. Exception "PDF font not found
// in cache" when entry is null.
double MeasurePdfText(const TPdfWriterPage& page, const TFontCacheEntry* entry,
                      std::string_view fontName, std::string_view text);

// family + "Bold"/"Italic" as the style asks: the name of a document font.
std::string PdfFontName(std::string_view family, bool bold, bool italic);

// Selects the family's face with the style on the page at the size, adding
// its font file to the document under the full name the first time.
// Exception "TTF file not found for style: " + family when the cache has no
// such face.
const TFontCacheEntry& SelectPdfFont(TPdfWriterPage& page, const std::string& family, bool bold,
                                     bool italic, double size);

// Sets a cache entry as the page's font under a document font name, adding
// it to the document when the name is new.
void UsePdfFont(TPdfWriterPage& page, const std::string& fontName, const TFontCacheEntry& entry,
                double size, bool bold, bool italic);

// Gives a document without a section one section holding all its pages.
void EnsurePdfSection(TPdfWriter& document);

}  // namespace morvanta
