// The multipart form reader: the body is read part by part twice, once as
// text and once copied into a stream; both must see the same parts and data,
// and a refusal must come at the same place as one of our exceptions.
#include <string>
#include <vector>

#include "foundation/MultipartFormReader.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

namespace {

struct Reading {
  std::vector<std::string> parts;  // headers then data, for each part
  bool refused = false;
};

Reading Read(std::string_view body, bool asText) {
  TStringStream stream{std::string(body)};
  TMultipartFormReader reader(stream);
  Reading result;
  result.refused = !fuzz::Accepts([&] {
    // Every part takes at least one byte of the body.
    for (size_t i = 0; i <= body.size(); ++i) {
      TStringList fields;
      if (!reader.ReadFields(fields)) break;
      MORVANTA_FUZZ_CHECK(reader.PartPending());
      result.parts.push_back(fields.Text());
      if (asText) {
        result.parts.push_back(reader.ReadString());
      } else {
        TMemoryStream out;
        reader.ReadFile(out);
        result.parts.emplace_back(out.Memory(), static_cast<size_t>(out.Size()));
      }
      MORVANTA_FUZZ_CHECK(!reader.PartPending());
    }
  });
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  const Reading text = Read(body, true);
  const Reading copied = Read(body, false);
  MORVANTA_FUZZ_CHECK(text.refused == copied.refused);
  MORVANTA_FUZZ_CHECK(text.parts == copied.parts);
  return 0;
}
