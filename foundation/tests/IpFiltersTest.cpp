#include "foundation/IpFilters.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exceptions.h"

namespace morvanta {
namespace {

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseIPv4(text, a)) << text;
  return a;
}

TEST(IpZones, BlackWinsAndMasksCoverNetworks) {
  TEST_ClearIpNetworks();
  EXPECT_EQ(GetIpZone(Ip("1.2.3.4")), ztUnknown) << "empty lists";
  AddIpNetwork("10.0.0.0/8", ztBlack);
  AddIpNetwork("10.1.2.3", ztWhite);
  AddIpNetwork("192.168.1.77/24", ztWhite);
  AddIpNetwork("8.8.8.8", ztUnknown);  // adds nothing
  struct Case {
    const char* address;
    TIpZoneType zone;
  } cases[] = {{"10.1.2.3", ztBlack},      {"10.255.0.1", ztBlack},    {"192.168.1.0", ztWhite},
               {"192.168.1.255", ztWhite}, {"192.168.2.1", ztUnknown}, {"8.8.8.8", ztUnknown}};
  for (const Case& c : cases) EXPECT_EQ(GetIpZone(Ip(c.address)), c.zone) << c.address;

  AddIpNetwork("0.0.0.0/0", ztWhite);
  EXPECT_EQ(GetIpZone(Ip("8.8.8.8")), ztWhite) << "/0 covers every address";
  TEST_ClearIpNetworks();
}

TEST(IpZones, MalformedNetworks) {
  TEST_ClearIpNetworks();
  try {
    AddIpNetwork("1.2.3.4/33", ztBlack);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Длина маски должна быть в пределах 0...32");
  }
  EXPECT_THROW(AddIpNetwork("1.2.3.4/x", ztBlack), EConvertError);
  // An address that does not convert is 0.0.0.0.
  AddIpNetwork("1.2.3", ztBlack);
  EXPECT_EQ(GetIpZone(0), ztBlack);
  EXPECT_EQ(GetIpZone(Ip("1.2.0.3")), ztUnknown);
  TEST_ClearIpNetworks();
}

TEST(IpZones, ParseIPv4RefusesWhatIsNotADottedAddress) {
  using namespace std::string_view_literals;
  uint32_t a = 7;
  for (std::string_view bad : {"10.0.0.1\0x"sv, "10.0.0.1\0"sv, ""sv, "10.0.0"sv, "10.0.0.256"sv,
                               " 10.0.0.1"sv, "10.0.0.1/8"sv}) {
    EXPECT_FALSE(ParseIPv4(bad, a)) << bad.size();
  }
  EXPECT_EQ(a, 7u) << "a refused text leaves the address alone";
  ASSERT_TRUE(ParseIPv4("10.0.0.1", a));
  EXPECT_EQ(a, 0x0A000001u);
}

}  // namespace
}  // namespace morvanta
