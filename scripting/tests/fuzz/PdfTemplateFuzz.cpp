// The template engines: the input is template text, filled from a small
// fixed data document. It is expanded as a double-brace macro text and,
// when it reads as XML, rendered onto PDF pages. Refusals must be our
// exceptions; -max_len bounds the work of one input ("for" lists copy once
// per data node, so the data stays small).
#include "foundation/NeoXml.h"
#include "platform/pdf/FontCache.h"
#include "platform/pdf/PdfDocument.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"
#include "scripting/PdfPrintEngine.h"
#include "scripting/TemplateMacros.h"

using namespace morvanta;

namespace {

constexpr std::string_view kData =
    "<data><name>Иванов|Иван</name><born>2024-01-05T10:30:00</born><short>5.1.2024</short>"
    "<count>7</count><empty/><addr>Россия, 101000, Москва, Москва, ул. Ленина, 1</addr>"
    "<pupils><pupil><fio>Андреев</fio><mark>5</mark></pupil>"
    "<pupil><fio>Борисов</fio><mark>4</mark></pupil></pupils>"
    "<grade><values><value>2</value></values><selection><item><id>1</id><value>один</value></item>"
    "<item><id>2</id><value>два</value></item></selection></grade>"
    "<rtf>{\\b x} \\par</rtf><url>a&amp;b\"&lt;c</url></data>";

const TXmlDocument& Data() {
  static const TXmlDocument* data = [] {
    InitPdfFontCache();
    auto* doc = new TXmlDocument;
    doc->LoadFromString(kData);
    return doc;
  }();
  return *data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const TXmlDocument& data = Data();
  const std::string_view text = fuzz::AsText(bytes, size);
  fuzz::Accepts([&] { ExpandMacros(text, data.Root()); });

  TXmlDocument templ;
  if (!fuzz::Accepts([&] { templ.LoadFromString(text); })) return 0;
  TPdfDocument doc;
  TPdfDrawingState state;
  TPdfPage& page = doc.AddPage();
  page.SetFont(state, "Liberation Sans", 10, 0);
  fuzz::Accepts([&] { RenderDocument(page, state, templ, 10, 10, 10, 10, data); });
  return 0;
}
