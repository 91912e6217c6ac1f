// XML parsing and both output forms: what the parser accepts is written,
// compact and formatted, and each text reads back. The compact forms read
// back as the same tree, except that control bytes other than TAB, LF
// and CR, which the parser takes in text, are left out on writing (XML
// cannot carry them), and a value beside children is not written. The
// formatted forms add line breaks as text, so they are compared by what
// they write from the second round on.
#include <vector>

#include "foundation/NeoXml.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

namespace {

std::string Writable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
  }
  return out;
}

void CheckSameTree(const TXmlNode* a, const TXmlNode* b) {
  std::vector<std::pair<const TXmlNode*, const TXmlNode*>> pending{{a, b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    MORVANTA_FUZZ_CHECK(x->Name() == y->Name());
    MORVANTA_FUZZ_CHECK(x->AttributeCount() == y->AttributeCount());
    for (int i = 0; i < x->AttributeCount(); ++i) {
      MORVANTA_FUZZ_CHECK(x->GetAttributeName(i) == y->GetAttributeName(i));
      MORVANTA_FUZZ_CHECK(Writable(x->GetAttributeValue(i)) == y->GetAttributeValue(i));
    }
    MORVANTA_FUZZ_CHECK(x->ChildCount() == y->ChildCount());
    if (x->ChildCount() == 0) MORVANTA_FUZZ_CHECK(Writable(x->Value()) == y->Value());
    for (int i = 0; i < x->ChildCount(); ++i)
      pending.emplace_back(x->Children()[size_t(i)], y->Children()[size_t(i)]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TXmlDocument doc;
  if (!fuzz::Accepts([&] { doc.LoadFromString(fuzz::AsText(data, size)); })) return 0;
  auto read = [](TXmlDocument& into, const std::string& text) {
    MORVANTA_FUZZ_CHECK(fuzz::Accepts([&] { into.LoadFromString(text); }));
  };
  TXmlDocument again;
  read(again, doc.SaveToString(false));
  CheckSameTree(doc.Root(), again.Root());
  TStringStream stream;
  doc.SaveToStream(stream, false);
  TXmlDocument fromStream;
  read(fromStream, stream.DataString());
  CheckSameTree(doc.Root(), fromStream.Root());
  const std::string settled = again.SaveToString(false);
  auto reread = [&](const std::string& text) {
    TXmlDocument other;
    read(other, text);
    return other.SaveToString(false);
  };
  MORVANTA_FUZZ_CHECK(reread(settled) == settled);
  MORVANTA_FUZZ_CHECK(reread(reread(doc.SaveToString(true))) == settled);
  return 0;
}
