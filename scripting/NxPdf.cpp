// The PDF classes of the unit (TPdfDocument, TPdfPage) and the barcode functions.
#include <memory>
#include <unordered_map>

#include "foundation/NeoXml.h"
#include "platform/pdf/Barcodes.h"
#include "platform/pdf/PdfDocument.h"
#include "platform/rtl/Exceptions.h"
#include "scripting/NativeXmlLib.h"
#include "scripting/NativeXmlUnit.h"
#include "scripting/NxObjects.h"
#include "scripting/PdfPrintEngine.h"

namespace morvanta {

namespace {

// A page is its document's: the script never frees it, and its object reads as freed once the
// document is gone.
class NxPdfPage final : public ds::HostObject {
 public:
  // Holds a plain reference, so the page must outlive this object; NxPdfDocument sees to that by
  // keeping both.
  explicit NxPdfPage(TPdfPage& page) : page_(page) {}
  TPdfPage& page() const { return page_; }
  DS_SCRIPT_CLASS("TPdfPage")

 private:
  TPdfPage& page_;
};

// Owns the native document by value together with the script objects of its pages, so freeing this
// one object ends them all.
class NxPdfDocument final : public ds::HostObject {
 public:
  TPdfDocument& document() { return document_; }
  // One script object per page for the document's life.
  NxPdfPage* wrap(TPdfPage& page) {
    // The lookup creates an empty slot for a page not seen before, which the next line fills.
    // Asking again for the same page gives the same object. The key is the page's address, not its
    // number or content.
    auto& w = pages_[&page];
    if (!w) w = std::make_unique<NxPdfPage>(page);
    return w.get();
  }
  DS_SCRIPT_CLASS("TPdfDocument")

 private:
  TPdfDocument document_;
  // Declared after document_ so that it is destroyed first: the page objects go while the pages
  // they refer to still exist.
  std::unordered_map<const TPdfPage*, std::unique_ptr<NxPdfPage>> pages_;
};

TPdfDocument& Doc(ds::CallInfo& ci) {
  return ci.self<NxPdfDocument>().document();
}
TPdfPage& Page(ds::CallInfo& ci) {
  return ci.self<NxPdfPage>().page();
}
// The drawing state belongs to the run's library, not to a page or document. Handlers that pass it
// on, such as SetFont, TextWidth and LineTo, therefore work on one shared state even when a script
// switches between pages. Throws std::logic_error when the call has no library.
TPdfDrawingState& State(ds::CallInfo& ci) {
  return nxLibrary(ci).Pdf;
}

// The template's "for" nodes are freed while it renders: their script objects must read as
// freed rather than dangle.
void ForgetForNodes(TdwsNativeXmlLib& lib, TXmlNode* node) {
  if (!node) return;
  // The attribute's presence decides; its value is not read. The whole subtree is forgotten at
  // once, so there is no need to go further down. With a root holding a plain node A and a "for"
  // node B that has a child C, B and C lose their script objects while the root and A keep theirs.
  if (node->FindAttribute("for")) {
    nxForgetNodes(lib, node);
    return;
  }
  for (TXmlNode* child : node->Children()) ForgetForNodes(lib, child);
}

// Arguments follow the declaration: 0 is the template, 1 to 4 are LP, TP, RP and BP, and 5 is the
// data. Both documents are tested first because they are dereferenced below.
void RenderDocumentHandler(ds::CallInfo& ci) {
  TXmlDocument* document = nxDocument(ci, 0);
  TXmlDocument* data = nxDocument(ci, 5);
  if (!document || !data)
    throw Exception("RenderDocument: the template and the data must be given");
  TdwsNativeXmlLib& lib = nxLibrary(ci);
  // Has to come before the rendering: forgetting a subtree walks its nodes, which must still
  // exist. Script objects for "for" nodes are thus gone even if the rendering then throws.
  ForgetForNodes(lib, document->Root());
  RenderDocument(Page(ci), lib.Pdf, *document, ci.number(1), ci.number(2), ci.number(3),
                 ci.number(4), *data);
}

// Builds the table that ties each declared name to its native call. Keys must match the names in
// kDecls, and the indexes must match the parameter order there. Most entries only unpack arguments
// and forward them; those with a reason to do more test for nil or wrap a result.
std::vector<NxHandler> Handlers() {
  using ds::CallInfo;
  return {
      {"BarcodeChecksum", [](CallInfo& ci) { ci.result(BarcodeChecksum(ci.str(0), ci.str(1))); }},
      {"BuildBarcodeSvg",
       [](CallInfo& ci) {
         ci.result(BuildBarcodeSvg(ci.number(0), ci.number(1), ci.number(2), ci.number(3),
                                   ci.str(4), ci.str(5), ci.str(6)));
       }},
      {"TPdfDocument.Create",
       [](CallInfo& ci) { ci.constructed(std::make_unique<NxPdfDocument>()); }},
      {"TPdfDocument.SaveToStream",
       [](CallInfo& ci) {
         // nxStream gives nullptr for nil, so the test has to come before the dereference.
         TStream* stream = nxStream(ci, 0);
         if (!stream) throw Exception("SaveToStream: no stream given");
         Doc(ci).SaveToStream(*stream);
       }},
      {"TPdfDocument.SaveToFile", [](CallInfo& ci) { Doc(ci).SaveToFile(ci.str(0)); }},
      {"TPdfDocument.NewDoc", [](CallInfo& ci) { Doc(ci).NewDoc(); }},
      {"TPdfDocument.AddPage",
       [](CallInfo& ci) {
         // The wrapper itself is needed here, not just its document, because it also keeps the new
         // page's script object. The script receives that object without owning it.
         auto& self = ci.self<NxPdfDocument>();
         ci.resultObject(self.wrap(self.document().AddPage()));
       }},
      {"TPdfDocument.GetDefaultPageWidth",
       [](CallInfo& ci) { ci.result(Doc(ci).GetDefaultPageWidth()); }},
      {"TPdfDocument.SetDefaultPageWidth",
       [](CallInfo& ci) { Doc(ci).SetDefaultPageWidth(ci.integer(0)); }},
      {"TPdfDocument.GetDefaultPageHeight",
       [](CallInfo& ci) { ci.result(Doc(ci).GetDefaultPageHeight()); }},
      {"TPdfDocument.SetDefaultPageHeight",
       [](CallInfo& ci) { Doc(ci).SetDefaultPageHeight(ci.integer(0)); }},
      {"TPdfDocument.GetDefaultPaperSize",
       [](CallInfo& ci) { ci.result(Doc(ci).GetDefaultPaperSize()); }},
      {"TPdfDocument.SetDefaultPaperSize",
       [](CallInfo& ci) { Doc(ci).SetDefaultPaperSize(ci.integer(0)); }},
      {"TPdfDocument.GetDefaultPageLandscape",
       [](CallInfo& ci) { ci.result(Doc(ci).GetDefaultPageLandscape()); }},
      {"TPdfDocument.SetDefaultPageLandscape",
       [](CallInfo& ci) { Doc(ci).SetDefaultPageLandscape(ci.boolean(0)); }},
      {"TPdfDocument.FindFont", [](CallInfo& ci) { ci.result(Doc(ci).FindFont(ci.str(0))); }},
      {"TPdfDocument.ListFonts", [](CallInfo& ci) { Doc(ci).ListFonts(State(ci).Journal); }},
      {"TPdfPage.GetPageWidth", [](CallInfo& ci) { ci.result(Page(ci).GetPageWidth()); }},
      {"TPdfPage.SetPageWidth", [](CallInfo& ci) { Page(ci).SetPageWidth(ci.integer(0)); }},
      {"TPdfPage.GetPageHeight", [](CallInfo& ci) { ci.result(Page(ci).GetPageHeight()); }},
      {"TPdfPage.SetPageHeight", [](CallInfo& ci) { Page(ci).SetPageHeight(ci.integer(0)); }},
      {"TPdfPage.SetFont",
       [](CallInfo& ci) { Page(ci).SetFont(State(ci), ci.str(0), ci.number(1), ci.integer(2)); }},
      {"TPdfPage.BeginText", [](CallInfo& ci) { Page(ci).BeginText(); }},
      {"TPdfPage.EndText", [](CallInfo& ci) { Page(ci).EndText(); }},
      {"TPdfPage.TextOut",
       [](CallInfo& ci) { Page(ci).TextOut(ci.number(0), ci.number(1), ci.str(2)); }},
      {"TPdfPage.TextWidth",
       [](CallInfo& ci) { ci.result(Page(ci).TextWidth(State(ci), ci.str(0))); }},
      {"TPdfPage.SetLineWidth",
       [](CallInfo& ci) { Page(ci).SetLineWidth(State(ci), ci.number(0)); }},
      {"TPdfPage.MoveTo",
       [](CallInfo& ci) { Page(ci).MoveTo(State(ci), ci.number(0), ci.number(1)); }},
      {"TPdfPage.LineTo",
       [](CallInfo& ci) { Page(ci).LineTo(State(ci), ci.number(0), ci.number(1)); }},
      {"TPdfPage.Rectangle",
       [](CallInfo& ci) {
         // The four numbers are two corners, X1, Y1, X2, Y2, whereas QRCode below takes a position
         // followed by width and height.
         Page(ci).Rectangle(State(ci), ci.number(0), ci.number(1), ci.number(2), ci.number(3));
       }},
      {"TPdfPage.QRCode",
       [](CallInfo& ci) {
         Page(ci).QRCode(State(ci), ci.number(0), ci.number(1), ci.number(2), ci.number(3),
                         ci.str(4));
       }},
      {"TPdfPage.Fill", [](CallInfo& ci) { Page(ci).Fill(); }},
      {"TPdfPage.Stroke", [](CallInfo& ci) { Page(ci).Stroke(); }},
      {"TPdfPage.FillAndStroke", [](CallInfo& ci) { Page(ci).FillAndStroke(); }},
      {"TPdfPage.SetFillColor", [](CallInfo& ci) { Page(ci).SetFillColor(ci.integer(0)); }},
      {"TPdfPage.SetStrokeColor", [](CallInfo& ci) { Page(ci).SetStrokeColor(ci.integer(0)); }},
      {"TPdfPage.RenderDocument", RenderDocumentHandler},
      {"TPdfPage.ParagraphHeight",
       [](CallInfo& ci) {
         // Argument 1 is the font size here, but in DrawParagraph it is Y and the font size moves
         // to 2. Copying indexes from one handler to the other would mix them up.
         ci.result(Page(ci).ParagraphHeight(State(ci), ci.str(0), ci.number(1), ci.number(2)));
       }},
      {"TPdfPage.DrawParagraph",
       [](CallInfo& ci) {
         // Align, argument 5, has the default 0 in the declaration, so a script may leave it out
         // and the handler reads it without a test.
         ci.result(Page(ci).DrawParagraph(State(ci), ci.str(0), ci.number(1), ci.number(2),
                                          ci.number(3), ci.number(4), ci.integer(5)));
       }},
      {"TPdfPage.BuildBarcodePdf",
       [](CallInfo& ci) {
         // Takes the same seven arguments in the same order as BuildBarcodeSvg, but draws on the
         // page and returns nothing, where the other returns the SVG text.
         Page(ci).BuildBarcodePdf(State(ci), ci.number(0), ci.number(1), ci.number(2), ci.number(3),
                                  ci.str(4), ci.str(5), ci.str(6));
       }},
  };
}

// Properties name their getter and setter methods, so they need no handlers of their own: writing
// PageWidth goes through TPdfPage.SetPageWidth. TPdfPage declares no constructor, because pages
// come from AddPage and belong to their document. TStream and TNativeXml are used but not declared
// in this text, so the unit must get them from elsewhere.
constexpr std::string_view kDecls = R"(
function BarcodeChecksum(S: String; AType: String): String;
function BuildBarcodeSvg(X: Float; Y: Float; Width: Float; Height: Float; AType: String;
  Barcode: String; RightText: String): String;
class TPdfDocument
  constructor Create;
  destructor Destroy;
  procedure SaveToStream(AStream: TStream);
  procedure SaveToFile(AFileName: String);
  procedure NewDoc;
  function AddPage: TPdfPage;
  function GetDefaultPageWidth: Integer;
  procedure SetDefaultPageWidth(Value: Integer);
  function GetDefaultPageHeight: Integer;
  procedure SetDefaultPageHeight(Value: Integer);
  function GetDefaultPaperSize: Integer;
  procedure SetDefaultPaperSize(Value: Integer);
  function GetDefaultPageLandscape: Boolean;
  procedure SetDefaultPageLandscape(Value: Boolean);
  function FindFont(AName: String): Integer;
  procedure ListFonts;
  property DefaultPageWidth: Integer read GetDefaultPageWidth write SetDefaultPageWidth;
  property DefaultPageHeight: Integer read GetDefaultPageHeight write SetDefaultPageHeight;
  property DefaultPaperSize: Integer read GetDefaultPaperSize write SetDefaultPaperSize;
  property DefaultPageLandscape: Boolean read GetDefaultPageLandscape
    write SetDefaultPageLandscape;
end;
class TPdfPage
  function GetPageWidth: Integer;
  procedure SetPageWidth(Value: Integer);
  function GetPageHeight: Integer;
  procedure SetPageHeight(Value: Integer);
  procedure SetFont(AName: String; ASize: Float; AStyle: Integer);
  procedure BeginText;
  procedure EndText;
  procedure TextOut(X: Float; Y: Float; AText: String);
  function TextWidth(AText: String): Float;
  procedure SetLineWidth(Value: Float);
  procedure MoveTo(X: Float; Y: Float);
  procedure LineTo(X: Float; Y: Float);
  procedure Rectangle(X1: Float; Y1: Float; X2: Float; Y2: Float);
  procedure QRCode(X: Float; Y: Float; Width: Float; Height: Float; Data: String);
  procedure Fill;
  procedure Stroke;
  procedure FillAndStroke;
  procedure SetFillColor(C: Integer);
  procedure SetStrokeColor(C: Integer);
  procedure RenderDocument(Document: TNativeXml; LP: Float; TP: Float; RP: Float; BP: Float;
    SourceData: TNativeXml);
  function ParagraphHeight(S: String; FontSize: Float; Width: Float): Float;
  function DrawParagraph(S: String; Y: Float; FontSize: Float; LeftPad: Float; RightPad: Float;
    Align: Integer = 0): Float;
  procedure BuildBarcodePdf(X: Float; Y: Float; Width: Float; Height: Float; AType: String;
    Barcode: String; Extra: String);
  property PageWidth: Integer read GetPageWidth write SetPageWidth;
  property PageHeight: Integer read GetPageHeight write SetPageHeight;
end;
)";

}  // namespace

// Hands over the declarations and the handlers together. A new method needs both a line in kDecls
// and an entry in Handlers(), under the same name.
void RegisterNativeXmlPdf(ds::UnitBuilder& u) {
  declareNx(u, kDecls, Handlers());
}

}  // namespace morvanta
