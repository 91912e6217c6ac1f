// The zip stream over a caller's stream: any bytes open or are refused with
// our exception; entries extract by name or are refused the same way; an
// opened archive saved back into its stream reopens with the same entries.
#include <string>
#include <vector>

#include "foundation/ZipKit.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TStringStream stream{std::string(fuzz::AsText(data, size))};
  std::vector<std::string> names;
  const bool opened = fuzz::Accepts([&] {
    TZipStream zip(&stream, "fuzz.zip");
    zip.SetPassword("secret");
    for (int i = 0; i < zip.Count(); ++i) {
      names.push_back(zip.EntryName(i));
      TMemoryStream out;
      fuzz::Accepts([&] { zip.ExtractToStream(names.back(), out); });
    }
    zip.Save();
  });
  if (!opened) return 0;
  TZipStream again(&stream, "fuzz.zip");
  MORVANTA_FUZZ_CHECK(again.Count() == static_cast<int>(names.size()));
  for (int i = 0; i < again.Count(); ++i) MORVANTA_FUZZ_CHECK(again.EntryName(i) == names[i]);
  return 0;
}
