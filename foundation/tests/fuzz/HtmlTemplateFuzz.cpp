// The HTML template engine: the input is a template, optionally followed by
// "\n--data--\n" and its own data document; otherwise a fixed data document
// fills it. Refusals must be our exceptions.
#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

namespace {

constexpr std::string_view kData =
    "<d><name>Ann</name><n>5</n><s>abc</s><url>a&amp;b\"&lt;c</url>"
    "<title>T</title><items><i><name>x</name></i><i><name>y</name></i></items>"
    "<empty/><grp><sub><v>1</v></sub></grp></d>";

const THtmlTextCallback kImage = [](std::string& text) { text = "img(" + text + ")"; };
const THtmlTextCallback kRef = [](std::string& text) { text = "<a href=\"" + text + "\">"; };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitAt(fuzz::AsText(data, size), "\n--data--\n");
  const std::string_view templText = parts.first, dataText = parts.second;
  TXmlDocument templ;
  if (!fuzz::Accepts([&] { templ.LoadFromString(templText); })) return 0;
  TXmlDocument values;
  if (!fuzz::Accepts([&] { values.LoadFromString(dataText.empty() ? kData : dataText); })) return 0;
  TStringStream out;
  fuzz::Accepts([&] { BuildHtmlPage(templ, values, out, kImage, kRef, "p{}"); });
  return 0;
}
