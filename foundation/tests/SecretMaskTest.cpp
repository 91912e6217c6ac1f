#include "foundation/SecretMask.h"

#include <gtest/gtest.h>

#include "foundation/NeoXml.h"
#include "platform/rtl/StringList.h"

namespace morvanta {
namespace {

TEST(SecretMask, NamesAddressesAndExcerpts) {
  for (const char* name :
       {"password", "DbPwd", "wstoken", "client_secret", "Authorization", "_ctx", "_crt", "code",
        "params", "authentication", "x_Authentication_y", "key", "IV", "data_password"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"login", "codes", "_ctx2", "uri", "keys", "api_key_id", "ivan"})
    EXPECT_FALSE(IsSecretName(name)) << name;

  struct Case {
    const char* in;
    const char* out;
  } uris[] = {
      {"https://u:p@host:8443/x?a=1&wstoken=abc&b=2",
       "https://******@host:8443/x?a=1&wstoken=******&b=2"},
      {"http://host/path@x", "http://host/path@x"},
      {"http://host/?code=42", "http://host/?code=******"},
      {"no-scheme?password=1", "no-scheme?password=******"},
      // Names are read as the server decodes them.
      {"?pass%77ord=s1&p%61ssword=s2&%50WD=s3&pass%7=x",
       "?pass%77ord=******&p%61ssword=******&%50WD=******&pass%7=x"},
  };
  for (const Case& c : uris) EXPECT_EQ(MaskUri(c.in), c.out) << c.in;

  EXPECT_EQ(MaskXmlSecrets(R"(<r user="u" pwd="p"><token>t</token><a>1</a><Password/></r>)"),
            R"(<r user="u" pwd="******"><token>******</token><a>1</a><Password/></r>)");

  TStringList list;
  list.SetText("uri=http://x\nproxy_password=p\nraw.Authorization=Bearer x\n");
  EXPECT_EQ(MaskParameterList(list),
            "uri=http://x\r\nproxy_password=******\r\nraw.Authorization=******\r\n");
  EXPECT_EQ(MaskParameterList(list, kFileMask),
            "uri=http://x\r\nproxy_password=**********\r\nraw.Authorization=**********\r\n");
  // Addresses in parameter values are masked as addresses are: the user
  // information and secret query values, with the caller's mask.
  struct Line {
    const char* in;
    const char* out;
  } lines[] = {
      {"uri=https://u:p@host/a?ou=1&token=t&x=2", "uri=https://**@host/a?ou=1&token=**&x=2"},
      {"login=ivan@school", "login=ivan@school"},
      {"note=a?token=t", "note=a?token=t"},
      {"Password=http://x", "Password=**"},
      {"no line", "no line"},
  };
  for (const Line& l : lines) EXPECT_EQ(MaskParameterLine(l.in, "**"), l.out) << l.in;
}

TEST(SecretMask, PercentEncodingKeepsUnreserved) {
  EXPECT_EQ(PercentEncode("a-b_c.d~e f&g=h/й"), "a-b_c.d~e%20f%26g%3Dh%2F%D0%B9");
}

}  // namespace
}  // namespace morvanta
