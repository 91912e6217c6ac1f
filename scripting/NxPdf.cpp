// The PDF classes of the unit (TPdfDocument, TPdfPage) and the barcode functions.
#include "scripting/NativeXmlUnit.h"

namespace morvanta {

namespace {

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

void RegisterNativeXmlPdf(ds::UnitBuilder& u) {
  declareNx(u, kDecls, {});
}

}  // namespace morvanta
