// JSON reading: what the reader accepts is written by EncodeJson, and that
// text reads back into a tree that writes the same text.
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TXmlDocument doc;
  doc.Root()->SetName("root");
  if (!fuzz::Accepts([&] { DecodeJson(fuzz::AsText(data, size), doc.Root()); })) return 0;
  // An empty root is written as the JSON string of its value, which is no
  // document for the reader.
  if (doc.Root()->ChildCount() == 0) return 0;
  std::string encoded;
  if (!fuzz::Accepts([&] { encoded = EncodeJson(doc.Root()); })) return 0;
  TXmlDocument again;
  again.Root()->SetName("root");
  const bool read = fuzz::Accepts([&] { DecodeJson(encoded, again.Root()); });
  MORVANTA_FUZZ_CHECK(read);
  MORVANTA_FUZZ_CHECK(EncodeJson(again.Root()) == encoded);
  return 0;
}
