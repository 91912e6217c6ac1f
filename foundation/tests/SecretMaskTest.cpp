#include "foundation/SecretMask.h"

#include <gtest/gtest.h>

#include "foundation/NeoXml.h"
#include "platform/rtl/StringList.h"

namespace morvanta {
namespace {

TEST(SecretMask, NamesAddressesAndExcerpts) {
  for (const char* name :
       {"password",  "DbPwd",         "wstoken", "client_secret",  "Authorization",      "_ctx",
        "_crt",      "code",          "params",  "authentication", "x_Authentication_y", "key",
        "IV",        "data_password", "pass",    "passwd",         "db_passwd",          "api_key",
        "X_API_KEY", "apikey",        "ApiKeyId"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"login", "codes", "_ctx2", "uri", "keys", "ivan", "passport", "bypass"})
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
      // The fragment, path parameters and pairs split by ";" are read too.
      {"https://h/cb#access_token=t1&token_type=bearer&state=s",
       "https://h/cb#access_token=******&token_type=******&state=s"},
      {"https://h/cb#/app?code=c1", "https://h/cb#/app?code=******"},
      {"https://h/a;password=p1;v=2/b;apikey=k1?x=1",
       "https://h/a;password=******;v=2/b;apikey=******?x=1"},
      {"https://h/x?a=1;token=t2;b=2&pass=p2", "https://h/x?a=1;token=******;b=2&pass=******"},
      {"https://h/x;v=1?api_key=k2#passwd=p3", "https://h/x;v=1?api_key=******#passwd=******"},
      {"https://h/plain/path?q=a;b#top", "https://h/plain/path?q=a;b#top"},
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

// A peer's error page may echo the request in any spelling; the secrets in
// it never reach the journal, and the text around them stays as it was.
TEST(SecretMask, ExcerptsMaskSecretsHoweverSpelled) {
  struct Case {
    const char* what;
    const char* in;
    const char* out;
  } cases[] = {
      {"a header line", "POST /x HTTP/1.1\r\nAuthorization: Basic dXNlcjpwdw==\r\nHost: h\r\n",
       "POST /x HTTP/1.1\r\nAuthorization: ******\r\nHost: h\r\n"},
      {"a proxy header whatever its scheme",
       "Proxy-Authorization: Digest username=\"u\", realm=\"r\", response=\"9f0e\"\nnext",
       "Proxy-Authorization: ******\nnext"},
      {"an HTML page", "<pre>Authorization: Bearer eyJ.x.y</pre><p>Ошибка</p>",
       "<pre>Authorization: ******</pre><p>Ошибка</p>"},
      {"HTML-escaped", "<td>Authorization: Digest username=&quot;u&quot;, nc=1&lt;br&gt;ok</td>",
       "<td>Authorization: ******&lt;br&gt;ok</td>"},
      {"a bold header name", "<b>Authorization:</b> Basic dXNlcjpwdw==<br>",
       "<b>Authorization:</b> ******<br>"},
      {"JSON with escaped tags",
       R"({"error":"\u003cpre\u003eAuthorization: Basic dXNlcjpwdw==\u003c/pre\u003e","code2":1})",
       R"({"error":"\u003cpre\u003eAuthorization: ******\u003c/pre\u003e","code2":1})"},
      {"JSON with escaped line ends", R"({"echo":"Host: h\r\nauthorization: Basic QQ==\r\nX: y"})",
       R"({"echo":"Host: h\r\nauthorization: ******\r\nX: y"})"},
      {"a JSON string", R"({"m":"Authorization: Basic QQ==","n":2})",
       R"({"m":"Authorization: ******","n":2})"},
      {"percent-encoded", "h=Authorization%3A%20Basic%20dXNlcjpwdw%3D%3D%0D%0AHost&n=1",
       "h=Authorization%3A%20******%0D%0AHost&n=1"},
      {"name = value", "Authorization = Basic dXNlcjpwdw==\nuser = ivan",
       "Authorization = ******\nuser = ivan"},
      {"a dictionary", "{'Authorization': 'Basic QQ==', 'Host': 'h'}",
       "{'Authorization': '******', 'Host': 'h'}"},
      {"an HTML-escaped dictionary", "{&#x27;Authorization&#x27;: &#x27;Basic QQ==&#x27;}",
       "{&#x27;Authorization&#x27;: &#x27;******&#x27;}"},
      {"an HTML-escaped body", "{&quot;data_password&quot;:&quot;P4&quot;,&quot;id&quot;:7}",
       "{&quot;data_password&quot;:&quot;******&quot;,&quot;id&quot;:7}"},
      {"an HTML-escaped body with blanks", "&quot;password&quot; : &quot;a b&quot;",
       "&quot;password&quot; : &quot;******&quot;"},
      {"a percent-encoded body", "body=%7B%22data_password%22%3A%22P4%22%2C%22id%22%3A7%7D",
       "body=%7B%22data_password%22%3A%22******%22%2C%22id%22%3A7%7D"},
      {"a percent-encoded pair", "q=a%3D1%26password%3Dp5%26b%3D2",
       "q=a%3D1%26password%3D******%26b%3D2"},
      {"JSON inside a JSON string", R"({"body":"{\"password\":\"p6\",\"a\":1}"})",
       R"({"body":"{\"password\":\"******\",\"a\":1}"})"},
      {"a JSON-escaped name", R"({"pass\u0077ord":"p7"})", R"({"pass\u0077ord":"******"})"},
      {"new names", "passwd=p8&pass=p9&api_key=k3&apikey=k4&user=u",
       "passwd=******&pass=******&api_key=******&apikey=******&user=u"},
      {"spaces around the separator", "password = p10, login = ivan",
       "password = ******, login = ivan"},
      {"an unquoted header-like line", "X-Auth-Token: t3\nX-Request: 5",
       "X-Auth-Token: ******\nX-Request: 5"},
      {"a short name where a line begins", "user: u\npass: p11\nerror code: 42",
       "user: u\npass: ******\nerror code: 42"},
      {"echoed addresses", "/a;password=p12 /b?a=1;token=t4 /c#access_token=t5&x=1 failed",
       "/a;password=****** /b?a=1;token=****** /c#access_token=******&x=1 failed"},
      {"an attribute outside a tag", "password='p13' user='u'", "password='******' user='u'"},
      {"escaped elements in JSON", R"("\u003ctoken\u003et6\u003c/token\u003e")",
       R"("\u003ctoken\u003e******\u003c/token\u003e")"},
      {"a cut excerpt", R"({"password":"p14)", R"({"password":"******)"},
      {"text without secrets", "Ошибка: неверный запрос (code 500), url=http://h/a?b=1; see: docs",
       "Ошибка: неверный запрос (code 500), url=http://h/a?b=1; see: docs"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskExcerpt(c.in), c.out) << c.what;
}

// A peer decides what its error page repeats: masking half a mebibyte of any
// repeated piece costs in proportion to its length (some took minutes).
TEST(SecretMask, RepeatedPiecesCostInProportionToTheirLength) {
  struct Case {
    const char* piece;
    const char* secret;  // must not survive the masking ("" where none)
  } cases[] = {
      {"&lt;a", ""},
      {"&lt;password ", ""},
      {"&lt;password&gt;x", "&gt;x"},
      {"://a", ""},
      {"://u:p@", ":p@"},
      {"%3d", ""},
      {"\\u003d", ""},
      {"password=a&", "=a&"},
      {"\"token\":\"t\",", ":\"t\""},
      {"Authorization:</b ", ""},
  };
  for (const Case& c : cases) {
    std::string text;
    while (text.size() < 512 * 1024) text += c.piece;
    const std::string masked = MaskExcerpt(text);
    EXPECT_FALSE(masked.empty()) << c.piece;
    if (*c.secret != '\0') {
      EXPECT_EQ(masked.find(c.secret), std::string::npos) << c.piece;
    }
  }
}

TEST(SecretMask, PercentEncodingKeepsUnreserved) {
  EXPECT_EQ(PercentEncode("a-b_c.d~e f&g=h/й"), "a-b_c.d~e%20f%26g%3Dh%2F%D0%B9");
}

}  // namespace
}  // namespace morvanta
