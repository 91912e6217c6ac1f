// Reports laid out from XML templates onto PDF pages: text elements ("p",
// "span") with macros in single braces read from a data tree, table rows
// ("tr" with "td"/"th" cells), JPEG images ("img"), vertical gaps ("div"),
// page breaks ("newpage"), absolutely placed boxes, fonts, and "for" lists
// that copy a template node once per data node. The flow adds pages as it
// runs past the bottom margin. One thread: the rendering's document, page
// and template; the data tree is only read.
#pragma once

#include <string>

#include "platform/pdf/PdfDocument.h"

namespace morvanta {

class TXmlDocument;
class TXmlNode;

struct TPdfTemplateParams {
  double X = 0, Y = 0;  // start of the flow, points from the top-left corner
  double LeftMargin = 0, TopMargin = 0, RightMargin = 0, BottomMargin = 0;  // points
  double Scale = 1;          // points per template unit
  double LineSpacing = 1.7;  // a line advances by LineSpacing x font size
  double RuleOffset = 1.15;  // a bottom rule lies RuleOffset x font size below the line top
};

// Renders the template tree onto page (a new page of document when null),
// measuring with fontItem until a template font attribute chooses another.
// The template is changed: "for" nodes are replaced by their copies, so
// rendering it again repeats nothing. Errors are exceptions with the
// engine's texts; what was drawn before stays.
void RenderPdfTemplate(TXmlNode* templateRoot, const TXmlNode* dataRoot, TPdfDocument& document,
                       TPdfPage* page, const TFontCacheEntry* fontItem,
                       const TPdfTemplateParams& params);

// The script method TPdfPage.RenderDocument: the margins are template units
// of scale page height / 210; line spacing 1.7, rule offset 1.15; fonts
// measured with the run's current font entry.
void RenderDocument(TPdfPage& page, const TPdfDrawingState& state, TXmlDocument& document,
                    double lp, double tp, double rp, double bp, const TXmlDocument& sourceData);

}  // namespace morvanta
