// The web-application registry from small htdocs trees, and the entry
// credential check.
#include "server/ApplicationRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/qvLogs.h"
#include "platform/http/HttpServer.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "server/ContentCache.h"
#include "server/ErrorReply.h"
#include "server/testing/TestInstallation.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::TempDir;

using Installation = testing::TestInstallation;

std::string Flag(bool b) {
  return b ? "1" : "0";
}

std::string Describe(const TWebServiceEntry& e) {
  // Indexed by the numeric value of Authorization, so the words must stay in the order of the
  // enumerators, and a new enumerator needs a word here or the lookup runs past the array.
  static const char* const kAuth[] = {"default", "fixed", "internal", "logged-in"};
  std::string params = e.ParamsText;
  // ParamsText closes every parameter with a carriage return, shown as '|' to keep the line in one
  // piece: the two parameters of service "list" read "1;from;date|2;to;|", the missing type
  // leaving an empty field.
  for (char& c : params)
    if (c == '\r') c = '|';
  // Login and password are printed for fixed credentials only, with '|' between them to show where
  // the split fell: "fixed(user,pa,ss)" gives "user|pa,ss", so the first comma ends the login and
  // later ones belong to the password. "fixed(solo)" gives "solo|", an empty password.
  return e.Name + ":" + (e.EntryType == setOnline ? "online" : "offline") + " method=" + e.Method +
         " out=" + e.OutputFormat + " auth=" + kAuth[e.Authorization] +
         (e.Authorization == seaFixed ? "(" + e.FixedLogin + "|" + e.FixedPassword + ")" : "") +
         " default=" + Flag(e.IsDefault) + " fp=" + Flag(e.Fp) +
         " black=" + Flag(e.AllowBlackZone) + " http=" + Flag(e.AllowHttp) + Flag(e.AllowHttps) +
         " title=" + e.Title + (params.empty() ? "" : " params=" + params);
}

// Writes the pairs in the map's own iteration order, on which the expected strings depend. In
// "{=Main,school=School}" the first key is empty, as it is for a name element whose app attribute
// is empty or missing.
template <typename Map>
std::string DescribeMap(const Map& map) {
  std::string out;
  for (const auto& [k, v] : map) {
    // Each item adds at least "=", so a non-empty string means that one came before, even if its
    // key and value were both empty.
    if (!out.empty()) out += ",";
    out += k + "=";
    // The branch has to be chosen at compile time: std::to_string takes no std::string, so an
    // ordinary if would not compile for a map of texts.
    if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
      out += v;
    } else {
      out += std::to_string(v);
    }
  }
  return "{" + out + "}";
}

// The plain fields are printed in any case, the four maps only when filled, so a case without
// "colors=" in its expected text also checks that this map stayed empty.
std::string Describe(const TWebServiceApplication& a) {
  std::string out = "folder=" + a.Folder + " name=" + a.Name + " index=" + std::to_string(a.Index) +
                    " color=" + a.Color + " category=" + a.Category + " hidden=" + Flag(a.Hidden) +
                    " http=" + Flag(a.AllowHttp) + Flag(a.AllowHttps) +
                    " black=" + Flag(a.AllowBlackZone);
  if (!a.Titles.empty()) out += " titles=" + DescribeMap(a.Titles);
  if (!a.Categories.empty()) out += " categories=" + DescribeMap(a.Categories);
  if (!a.Colors.empty()) out += " colors=" + DescribeMap(a.Colors);
  if (!a.Indexes.empty()) out += " indexes=" + DescribeMap(a.Indexes);
  for (const auto& e : a.ServiceList()) out += "\n" + Describe(*e);
  return out;
}

// Follows the auth part of an entry's line and ends with the empty title, so it suits only entries
// with neither title nor parameters. An entry starts with the black zone allowed, while an
// application without a restrict element has it off.
const char kSvcDefaults[] =
    " default=0 fp=0 black=1 http=11 title=";  // what an entry has when nothing is said

struct AppCase {
  const char* label;
  const char* xml;       // the whole app.xml of folder "a"
  std::string expected;  // Describe() of the application, or the error "Class: message"
};

// Equal, where a "*" in expected stands for any text (the parser's own words).
bool Matches(const std::string& got, const std::string& expected) {
  size_t star = expected.find('*');
  if (star == std::string::npos) return got == expected;
  std::string head = expected.substr(0, star), tail = expected.substr(star + 1);
  // The length is checked first so that head and tail cannot share characters: without it "ab"
  // would match "ab*b", its "b" being counted twice.
  return got.size() >= head.size() + tail.size() && got.starts_with(head) && got.ends_with(tail);
}

// An index child wins over the root attribute even when unusable: index="4" with the child
// "twelve" gives -1, not 4. For an application, http and https stay on when missing or empty,
// while http="0" and https="yes" switch them off; the black zone is on for "1" but not for "true".
// A service's restrict is a list of schemes: missing allows both, empty allows neither, and case
// and blanks do not matter. The black-zone flag is taken from the services element; an entry's own
// attribute has no effect. auth="none" loads as internal.
const AppCase kAppCases[] = {
    {"minimal", "<app><name>Журнал</name></app>",
     "folder=a name=Журнал index=-1 color= category= hidden=0 http=11 black=0 titles={=Журнал}"},
    {"every application field",
     R"(<app index="3" color="red"><name app="" category="c0" color="blue" index="7">Main</name>)"
     R"(<name app="school" category="sc" index="x">School</name><category>cat</category>)"
     R"(<type>master-hidden</type><restrict http="0" https="" allow_blackzone="1"/></app>)",
     "folder=a name=Main index=3 color=red category=cat hidden=1 http=01 black=1 "
     "titles={=Main,school=School} categories={=c0,school=sc} colors={=blue} "
     "indexes={=7,school=-1}"},
    {"index and color children override the root attributes",
     R"(<app index="3" color="red"><name>N</name><index>12</index><color>green</color>)"
     R"(<type>internal</type><restrict https="yes" allow_blackzone="true"/></app>)",
     "folder=a name=N index=12 color=green category= hidden=1 http=10 black=0 titles={=N}"},
    {"a number that is not one, and another type",
     R"(<app index="4"><name>N</name><index>twelve</index><type>visible</type></app>)",
     "folder=a name=N index=-1 color= category= hidden=0 http=11 black=0 titles={=N}"},
    {"names are compared with case",
     "<app><Name>Wrong</Name><name>Right</name><INDEX>5</INDEX></app>",
     "folder=a name=Right index=-1 color= category= hidden=0 http=11 black=0 titles={=Right}"},
    {"services with every attribute",
     R"(<app><name>N</name><services>)"
     R"(<service name="list" type="ONLINE" method="GET" outputformat="JSON" auth="default")"
     R"( default="true" fp="true" title="Список"><param id="1" name="from" type="date"/>)"
     R"(<param id="2" name="to"/></service>)"
     R"(<service name="queue" type="offline" method="post+handle" auth="logged-in")"
     R"( default="True" restict="https"/>)"
     R"x(<service name="ext" type="Online" method="post" auth="fixed(user,pa,ss)")x"
     R"( restict="HTTP , https" allow_blackzone="0"/>)"
     R"x(<service name="bare" type="online" method="get" auth="fixed(solo)" restict=""/>)x"
     R"(<service name="open" type="online" method="get" auth="none"/>)"
     R"(<service name="inner" type="online" method="get" auth="internal"/>)"
     R"(</services></app>)",
     std::string("folder=a name=N index=-1 color= category= hidden=0 http=11 black=0 titles={=N}") +
         "\nlist:online method=get out=json auth=default default=1 fp=1 black=1 http=11 "
         "title=Список params=1;from;date|2;to;|" +
         "\nqueue:offline method=post+handle out= auth=logged-in default=0 fp=0 black=1 "
         "http=01 title=" +
         "\next:online method=post out= auth=fixed(user|pa,ss)" + kSvcDefaults +
         "\nbare:online method=get out= auth=fixed(solo|) default=0 fp=0 black=1 http=00 title=" +
         "\nopen:online method=get out= auth=internal" + kSvcDefaults +
         "\ninner:online method=get out= auth=internal" + kSvcDefaults},
    {"the black-zone flag of the services element",
     R"(<app><name>N</name><services allow_blackzone="0">)"
     R"(<service name="s" type="online" method="get" auth="none" allow_blackzone="1"/>)"
     R"(</services></app>)",
     std::string("folder=a name=N index=-1 color= category= hidden=0 http=11 black=0 titles={=N}") +
         "\ns:online method=get out= auth=internal default=0 fp=0 black=0 http=11 title="},
    {"not XML", "<app><name>N</name></oops>", "EXmlException: * в файле /webservice/a/app.xml"},
    {"an empty file", "", "Exception: Сервис не определен в файле /webservice/a/app.xml"},
    {"another root", "<application><name>N</name></application>",
     "Exception: Неверное описание сервиса в файле /webservice/a/app.xml"},
    {"no name", "<app><title>N</title></app>",
     "Exception: Имя сервиса не определено в файле /webservice/a/app.xml"},
    {"a repeated title key", R"(<app><name app="x">A</name><name app="x">B</name></app>)",
     "EListError: Повторное значение атрибута app \"x\" элемента name в файле "
     "/webservice/a/app.xml"},
    {"no type", R"(<app><name>N</name><services><service name="s" auth="none"/></services></app>)",
     "Exception: Неверное задание атрибута type для сервиса a"},
    {"an unknown type",
     R"(<app><name>N</name><services><service name="s" type="batch"/></services></app>)",
     "Exception: Неверное задание атрибута type для сервиса a"},
    {"auth with a capital",
     R"(<app><name>N</name><services><service name="s" type="online" auth="Default"/>)"
     R"(</services></app>)",
     "Exception: Неверное задание атрибута auth для сервиса a"},
    {"fixed credentials not closed",
     R"(<app><name>N</name><services><service name="s" type="online" auth="fixed(u,p"/>)"
     R"(</services></app>)",
     "Exception: Неверный формат атрибута auth для сервиса a"},
    {"a repeated service",
     R"(<app><name>N</name><services><service name="s" type="online" method="get"/>)"
     R"(<service name="s" type="offline" method="get"/></services></app>)",
     "EListError: Повторное описание сервиса \"s\" приложения a"},
};

// Each case runs twice, with and without the cache, against the same expected text: how the file
// is read must change neither the application nor the error.
TEST(ApplicationRegistry, LoadsEachAppXmlVariantOrRefusesIt) {
  for (bool cached : {true, false}) {
    for (const AppCase& c : kAppCases) {
      Installation inst;
      inst.dir.Write("htdocs/webservice/a/app.xml", c.xml);
      std::string got;
      try {
        inst.Load(cached);
        const TWebServiceApplication* app = FindApplication("a");
        // A load that ends without error yet registers nothing gives a text that no case expects,
        // so the test fails with a readable message instead of following a null pointer.
        got = app ? Describe(*app) : "<not registered>";
      } catch (const std::exception& e) {
        got = DescribeException(e);
        EXPECT_TRUE(ApplicationRegistry().empty()) << c.label;
      }
      EXPECT_TRUE(Matches(got, c.expected)) << c.label << (cached ? "" : " (nocache)")
                                            << "\n got: " << got << "\n want: " << c.expected;
    }
  }
}

// Loading is all or nothing. "a.good" sorts before "z.bad", so with folders read by name the good
// one is already parsed when the other fails, and it still must not stay registered.
TEST(ApplicationRegistry, OneBadFileLeavesNoApplicationRegistered) {
  Installation inst;
  inst.dir.Write("htdocs/webservice/a.good/app.xml", "<app><name>A</name></app>");
  inst.dir.Write("htdocs/webservice/z.bad/app.xml", "<app/>");
  try {
    inst.Load();
    FAIL() << "a file without a name is refused";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Имя сервиса не определено в файле /webservice/z.bad/app.xml");
  }
  EXPECT_TRUE(ApplicationRegistry().empty());
  EXPECT_EQ(FindApplication("a.good"), nullptr);
}

// An app.xml belongs directly in a folder under webservice. One level more, as in a/b/app.xml, is
// refused with an error rather than skipped, so a misplaced file stops the load.
TEST(ApplicationRegistry, RefusesAnAppXmlNestedDeeper) {
  Installation inst;
  inst.dir.Write("htdocs/webservice/a/b/app.xml", "<app><name>A</name></app>");
  try {
    inst.Load();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Недопустимые вложения в пути к файлу \"/webservice/a/b/app.xml\"");
  }
}

TEST(ApplicationRegistry, RegistersEveryFolderAndFindsServicesAndDefaults) {
  Installation inst;
  inst.dir.Write(
      "htdocs/webservice/app.cj/app.xml",
      R"(<app><name>Журнал</name><services>)"
      R"(<service name="print" type="online" method="get" auth="default"/>)"
      R"(<service name="list" type="online" method="get" default="true" auth="default"/>)"
      R"(<service name="tail" type="online" method="get" default="true" auth="default"/>)"
      R"(</services></app>)");
  inst.dir.Write("htdocs/webservice/app.cj/list.ds", "");
  inst.dir.Write("htdocs/webservice/velistra.rks/app.xml",
                 R"(<app><name>РКС</name><services>)"
                 R"(<service name="update" type="offline" method="handle"/>)"
                 R"(<service name="pull" type="offline" method="fetch" auth="internal"/>)"
                 R"(</services></app>)");
  inst.dir.Write("htdocs/webservice/empty/readme.txt", "");
  inst.Load();

  // Three folders were written but two count: "empty" holds only a readme, and a folder without
  // app.xml is passed over without an error.
  ASSERT_EQ(ApplicationRegistry().size(), 2u);
  const TWebServiceApplication* cj = FindApplication("app.cj");
  ASSERT_NE(cj, nullptr);
  // Application and service names are matched with case, so "APP.CJ" and "Print" find nothing and
  // yield null, which a caller has to check.
  EXPECT_EQ(FindApplication("APP.CJ"), nullptr);
  EXPECT_EQ(cj->DefaultService()->Name, "list");  // the first default of the file
  ASSERT_NE(cj->FindService("print"), nullptr);
  EXPECT_EQ(cj->FindService("print")->Owner, cj);
  EXPECT_EQ(cj->FindService("Print"), nullptr);
  // With no entry marked as default the result is null, not the first service.
  EXPECT_EQ(FindApplication("velistra.rks")->DefaultService(), nullptr);

  // Open services and methods no runner knows are pointed out, once each.
  const std::string journal = inst.Journal();
  // "update" has no auth attribute at all, which loads but is reported; "pull" below names
  // auth="internal" outright. The \r\n in the search makes sure that the message ends there.
  EXPECT_NE(journal.find("] Сервис update в файле /webservice/velistra.rks/app.xml доступен без "
                         "авторизации (атрибут auth не задан)\r\n"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("] Сервис pull в файле /webservice/velistra.rks/app.xml: неизвестный "
                         "метод \"fetch\"\r\n"),
            std::string::npos)
      << journal;
  EXPECT_EQ(journal.find("Сервис print"), std::string::npos) << journal;
}

TEST(ApplicationRegistry, TheDemoInstallationLoads) {
  Installation inst;
  // Copied so that the test works on files of its own. The recursive option is needed because a
  // plain copy takes only the files at the top, and the applications lie in subfolders.
  std::filesystem::copy(MORVANTA_DEMO_HTDOCS, inst.dir.File("htdocs"),
                        std::filesystem::copy_options::recursive);
  inst.Load();
  const TWebServiceApplication* demo = FindApplication("app.demo");
  ASSERT_NE(demo, nullptr);
  // Tied to the demo's app.xml: adding or removing a service there, or moving its default, means
  // changing these expectations.
  EXPECT_EQ(demo->ServiceList().size(), 10u);
  EXPECT_EQ(demo->DefaultService()->Name, "hello");
  EXPECT_EQ(inst.Journal().find("неизвестный метод"), std::string::npos) << inst.Journal();

  THttpRequestInfo request;
  request.Document = "/nowhere.html";
  for (int code : {401, 403, 404, 500, 503}) {
    THttpResponseInfo response;
    ErrorReply(request, response, code, "причина");
    EXPECT_EQ(response.ContentType, "text/html") << code;
    EXPECT_NE(response.ContentText.find("<p>Адрес: /nowhere.html</p>\n<p>причина</p>"),
              std::string::npos)
        << code << response.ContentText;
  }
}

// ---- the entry credential check ----

struct AccessCase {
  const char* label;
  // Pasted as it is between double quotes in app.xml, so it must hold no quote or other character
  // that XML needs escaped.
  const char* auth;  // the entry's auth attribute
  std::vector<std::pair<std::string, std::string>> params;
  std::string body;
  bool signedIn;
  // Application names with a role number. Role 0 grants nothing, the right entry may stand
  // anywhere in the list, and the name must match whole, save for a suffix in brackets:
  // "app.x(12)" counts for app.x, "app.xy" does not.
  TAccessList access;
  int status;          // 0: allowed
  const char* reason;  // journalled after "Ошибка доступа /webservice/app.x/execute, "
};

// The 505 spaces put the opening login tag at offsets 505 to 511 and its value at 512. A head of
// 512 bytes therefore holds the tag without the value, and the refusal names an empty login. This
// has to stand before kAccessCases, which copies it at start-up: such objects are initialised in
// the order in which they are written.
const std::string kLongBody = std::string(505, ' ') + "<login>u</login><password>p</password>";

// The status tells what is lacking: 401 where a signed-in user is required and there is none, 403
// where the user has no role or the credentials are missing or wrong. Fixed entries need no
// sign-in. Their credentials may come as parameters or in the body, there as elements, with or
// without attributes of their own, or as attributes; the journal puts "XML" before a login taken
// from the body. A login element that is never closed yields an empty name.
const AccessCase kAccessCases[] = {
    {"internal", "internal", {}, "", false, {}, 0, ""},
    {"logged-in, signed in", "logged-in", {}, "", true, {}, 0, ""},
    {"logged-in, anonymous", "logged-in", {}, "", false, {}, 401, "пользователь не авторизован"},
    {"fixed, parameters", "fixed(u,p)", {{"login", "u"}, {"password", "p"}}, "", false, {}, 0, ""},
    {"fixed, wrong password",
     "fixed(u,p)",
     {{"login", "u"}, {"password", "x"}},
     "",
     false,
     {},
     403,
     "указаны реквизиты \"u\""},
    {"fixed, nothing given", "fixed(u,p)", {}, "", false, {}, 403, "нет реквизитов авторизации"},
    {"fixed, XML elements",
     "fixed(u,p)",
     {},
     "<r><login>u</login><password>p</password></r>",
     false,
     {},
     0,
     ""},
    {"fixed, attributes", "fixed(u,p)", {}, R"(<auth login="u" password="p"/>)", false, {}, 0, ""},
    {"fixed, elements with attributes",
     "fixed(u,p)",
     {},
     R"(<login type="s">u</login><password type="s">p</password>)",
     false,
     {},
     0,
     ""},
    {"fixed, body credentials wrong",
     "fixed(u,p)",
     {},
     "<login>u</login><password>q</password>",
     false,
     {},
     403,
     "указаны реквизиты XML \"u\""},
    {"fixed, credentials beyond byte 511",
     "fixed(u,p)",
     {},
     kLongBody,
     false,
     {},
     403,
     "указаны реквизиты XML \"\""},
    {"fixed, a login element never closed",
     "fixed(u,p)",
     {},
     "<login>u",
     false,
     {},
     403,
     "указаны реквизиты XML \"\""},
    {"default, granted", "default", {}, "", true, {{"app.y", 1}, {"app.x", 1}}, 0, ""},
    {"default, role 0", "default", {}, "", true, {{"app.x", 0}}, 403, "нет доступа к приложению"},
    {"default, by suffix", "default", {}, "", true, {{"app.x(12)", 2}}, 0, ""},
    {"default, suffix without a role",
     "default",
     {},
     "",
     true,
     {{"app.x(12)", 0}},
     403,
     "нет доступа к приложению"},
    {"default, another application",
     "default",
     {},
     "",
     true,
     {{"app.xy", 1}},
     403,
     "нет доступа к приложению"},
    {"default, anonymous", "default", {}, "", false, {}, 401, "пользователь не авторизован"},
};

TEST(CheckEntryAccess, DecidesByTheEntrysCredentials) {
  for (const AccessCase& c : kAccessCases) {
    Installation inst;
    inst.dir.Write("htdocs/webservice/app.x/app.xml",
                   std::string(R"(<app><name>X</name><services><service name="s" type="online")"
                               R"( method="post" auth=")") +
                       c.auth + R"("/></services></app>)");
    inst.Load();
    const TWebServiceEntry* entry = FindApplication("app.x")->FindService("s");
    ASSERT_NE(entry, nullptr) << c.label;

    THttpRequestInfo request;
    request.Command = "POST";
    request.Document = "/webservice/app.x/execute";
    request.Params = c.params;
    request.Body = c.body;
    THttpResponseInfo response;
    const bool allowed = CheckEntryAccess(*entry, request, response, c.signedIn, c.access);
    const std::string journal = inst.Journal();
    EXPECT_EQ(allowed, c.status == 0) << c.label;
    if (c.status == 0) {
      // An allowed request must come back with the status still 200 and no refusal in the journal,
      // since the reply is yet to be made.
      EXPECT_EQ(response.ResponseNo, 200) << c.label;
      EXPECT_EQ(journal.find("Ошибка доступа"), std::string::npos) << c.label;
      continue;
    }
    EXPECT_EQ(response.ResponseNo, c.status) << c.label;
    EXPECT_EQ(response.ContentType, "application/json") << c.label;
    // The leading "] " and the closing \r\n pin both ends of the message, so extra words tacked on
    // to the reason would fail the search.
    EXPECT_NE(journal.find("] Ошибка доступа /webservice/app.x/execute, " + std::string(c.reason) +
                           "\r\n"),
              std::string::npos)
        << c.label << "\n"
        << journal;
    // Neither the given nor the configured password reaches the journal.
    EXPECT_EQ(journal.find("\"p\""), std::string::npos) << c.label;
    // Searched with the quotes around it, the way the journal shows a given login. A bare x would
    // be found in "app.x" on every refusal.
    EXPECT_EQ(journal.find("\"x\""), std::string::npos) << c.label;
  }
}

// A body over the in-memory limit waits in a file: its head is read from
// there, and the handler still gets the body from its start.
TEST(CheckEntryAccess, FixedCredentialsAreReadFromASpooledBody) {
  Installation inst;
  inst.dir.Write("htdocs/webservice/app.x/app.xml",
                 R"x(<app><name>X</name><services><service name="s" type="online" )x"
                 R"x(method="post" auth="fixed(u,p)"/></services></app>)x");
  inst.Load();
  const TWebServiceEntry& entry = *FindApplication("app.x")->FindService("s");
  for (const char* password : {"p", "q"}) {
    SCOPED_TRACE(password);
    THttpRequestInfo request;
    request.Command = "POST";
    request.Document = "/webservice/app.x/execute";
    // The credentials end at byte 41 and 2,097,152 bytes of filler follow. request.Body stays
    // empty, so they can be found only in the stream.
    const std::string body = "<r><login>u</login><password>" + std::string(password) +
                             "</password>" + std::string(2 << 20, 'x') + "</r>";
    request.PostStream = std::make_shared<TStringStream>(body);
    // Starts past the credentials, amid the filler: a check that read from the current position
    // would find nothing and refuse "p" as well.
    request.PostStream->SetPosition(77);
    THttpResponseInfo response;
    EXPECT_EQ(CheckEntryAccess(entry, request, response, false, {}), password[0] == 'p');
    EXPECT_EQ(request.PostStream->Position(), 0);
  }
}

TEST(CheckEntryAccess, RefusalsAnswerWithTheirTexts) {
  Installation inst;
  inst.dir.Write("htdocs/webservice/app.x/app.xml",
                 R"(<app><name>X</name><services>)"
                 R"(<service name="a" type="online" method="get" auth="logged-in"/>)"
                 R"x(<service name="b" type="online" method="get" auth="fixed(u,p)"/>)x"
                 R"(<service name="c" type="online" method="get" auth="default"/>)"
                 R"(</services></app>)");
  inst.Load();
  const TWebServiceApplication* app = FindApplication("app.x");
  THttpRequestInfo request;
  request.Document = "/webservice/app.x/execute";
  // The client's text separates wrong from missing credentials but, unlike the journal, does not
  // repeat the login. A login alone, with no password, counts as wrong rather than missing.
  struct {
    const char* service;
    std::vector<std::pair<std::string, std::string>> params;
    bool signedIn;
    const char* body;
  } cases[] = {
      {"a", {}, false, R"({"errorno":"401","text":"Пользователь не авторизован"})"},
      {"b", {{"login", "v"}}, false, R"({"errorno":"403","text":"Неверные реквизиты доступа"})"},
      {"b", {}, false, R"({"errorno":"403","text":"Не указаны реквизиты доступа"})"},
      {"c", {}, true, R"({"errorno":"403","text":"Нет доступа к приложению"})"},
  };
  for (const auto& c : cases) {
    // One request serves all cases, so the parameters are replaced on every pass; otherwise the
    // login "v" of the second case would still be there in the third, which expects missing
    // credentials.
    request.Params = c.params;
    THttpResponseInfo response;
    EXPECT_FALSE(CheckEntryAccess(*app->FindService(c.service), request, response, c.signedIn, {}));
    EXPECT_EQ(response.ContentText, c.body) << c.service;
  }
}

}  // namespace
}  // namespace morvanta
