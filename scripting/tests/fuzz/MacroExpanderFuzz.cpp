// The double-brace macro expander alone: the input is a template over a
// small data tree whose lists nest, so loops inside loops multiply their
// passes. Refusals must be our exceptions; the pass limit bounds the work.
#include "foundation/NeoXml.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"
#include "scripting/TemplateMacros.h"

using namespace morvanta;

namespace {

const TXmlDocument& Data() {
  static const TXmlDocument* data = [] {
    auto* doc = new TXmlDocument;
    doc->LoadFromString(
        "<d><n>Иванов|Иван</n><date>2024-01-05</date><dots>5.1.24</dots><v>7</v><e/>"
        "<addr>Россия, 101000, Москва, Москва, ул. Ленина, 1</addr>"
        "<g><values><value>2</value></values><selection><i><id>2</id><value>два</value></i>"
        "</selection></g></d>");
    // Lists of lists: l/i/l/i/... four levels of five items each.
    TXmlNode* level = doc->Root();
    for (int depth = 0; depth < 4; ++depth) {
      TXmlNode* list = level->AddChild("l");
      for (int i = 0; i < 5; ++i) list->AddChild("i")->AddChild("v")->SetValue(std::to_string(i));
      level = list->Children()[0];
    }
    return doc;
  }();
  return *data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text = fuzz::AsText(bytes, size);
  TMacroLimits limits;
  limits.maxLoopPasses = 200'000;  // the same bound, reached sooner
  std::string out;
  if (fuzz::Accepts([&] { out = ExpandMacros(text, Data().Root(), limits); })) {
    // Text without macros comes out as it went in.
    if (text.find("{{") == std::string_view::npos) MORVANTA_FUZZ_CHECK(out == text);
  }
  fuzz::Accepts([&] { EvaluateMacroCondition(text, Data().Root(), Data().Root()); });
  fuzz::Accepts([&] { FormatDateWords(text); });
  FormatAddress(text);
  RtfEscape(text);
  return 0;
}
