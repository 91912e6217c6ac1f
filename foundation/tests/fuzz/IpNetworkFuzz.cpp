// IP addresses and networks: an address that parses prints back to itself;
// a network that is accepted contains its own address, and a black network
// wins over a white one.
#include <string>

#include "foundation/IpFilters.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

namespace {

std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  uint32_t address = 0;
  if (ParseIPv4(text, address)) {
    MORVANTA_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    uint32_t again = 1;
    MORVANTA_FUZZ_CHECK(ParseIPv4(Dotted(address), again) && again == address);
  }

  TEST_ClearIpNetworks();
  if (!fuzz::Accepts([&] { AddIpNetwork(text, ztWhite); })) {
    MORVANTA_FUZZ_CHECK(GetIpZone(0) == ztUnknown);
    return 0;
  }
  const std::string_view host = text.substr(0, text.find('/'));
  uint32_t own = 0;
  if (!ParseIPv4(host, own)) own = 0;
  MORVANTA_FUZZ_CHECK(GetIpZone(own) == ztWhite);
  AddIpNetwork(text, ztBlack);
  MORVANTA_FUZZ_CHECK(GetIpZone(own) == ztBlack);
  TEST_ClearIpNetworks();
  return 0;
}
