#include "foundation/IpFilters.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"

namespace morvanta {
namespace {

struct TIpNetwork {
  uint32_t address;
  uint32_t mask;
};

std::vector<TIpNetwork> WhiteList;  // filled at start, read-only afterwards
std::vector<TIpNetwork> BlackList;

bool Matches(const std::vector<TIpNetwork>& list, uint32_t address) {
  for (const TIpNetwork& n : list) {
    if ((n.address & n.mask) == (address & n.mask)) return true;
  }
  return false;
}

}  // namespace

bool ParseIPv4(std::string_view text, uint32_t& address) {
  // The C parser would stop at a NUL and take what stands before it.
  if (text.find('\0') != std::string_view::npos) return false;
  std::string copy(text);
  in_addr a{};
  if (::inet_pton(AF_INET, copy.c_str(), &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

void AddIpNetwork(std::string_view text, TIpZoneType zone) {
  uint32_t mask = 0xFFFFFFFFu;
  std::string_view host = text;
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    host = text.substr(0, slash);
    int64_t bits = StrToInt(text.substr(slash + 1));
    if (bits < 0 || bits > 32) throw Exception("Длина маски должна быть в пределах 0...32");
    mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  }
  uint32_t address = 0;
  if (!ParseIPv4(host, address)) address = 0;
  if (zone == ztWhite) {
    WhiteList.push_back({address, mask});
  } else if (zone == ztBlack) {
    BlackList.push_back({address, mask});
  }
}

TIpZoneType GetIpZone(uint32_t address) {
  if (Matches(BlackList, address)) return ztBlack;
  if (Matches(WhiteList, address)) return ztWhite;
  return ztUnknown;
}

void TEST_ClearIpNetworks() {
  WhiteList.clear();
  BlackList.clear();
}

}  // namespace morvanta
