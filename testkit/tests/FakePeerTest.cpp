// fake-peer as a developer runs it: a scenario served in its sequence and
// printed, and scenario files it refuses with their position.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/http/HttpClient.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"

namespace morvanta::testkit {
namespace {

THttpResponse Ask(const std::string& method, const std::string& url) {
  THttpRequest request;
  request.method = method;
  request.url = url;
  request.body = method == "POST" ? "пакет=1" : "";
  request.acceptCompressed = true;
  request.readTimeoutMs = 10000;
  return HttpSend(request);
}

TEST(FakePeer, ServesAScenarioInSequenceAndPrintsEachRequest) {
  TempDir dir;
  dir.Write("answer.xml", "<ok/>");
  dir.Write("portal.json",
            R"({"description": "try {peer}/a", "routes": [{"method": "POST", "path": "/a",
              "replies": [{"status": 201, "body": "one"},
                          {"bodyFile": "answer.xml", "deflate": true,
                           "headers": {"Content-Type": "text/xml"}}]}]})");
  BackgroundProcess peer(FAKE_PEER_PATH, {"--ports", dir.File("ports"), dir.File("portal.json")},
                         dir.File("out.log"));
  ASSERT_TRUE(WaitUntil([&] { return dir.Exists("ports"); }));
  std::istringstream ports(dir.Read("ports"));
  std::string name;
  int http = 0, mail = -1, ftp = -1;
  ports >> name >> http >> mail >> ftp;
  EXPECT_EQ(name, "portal");
  EXPECT_EQ(mail, 0);
  EXPECT_EQ(ftp, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(http);

  struct Step {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } steps[] = {{"POST", "/a", 201, "one"},
               {"POST", "/a", 200, "<ok/>"},
               {"POST", "/a", 200, "<ok/>"},  // the last reply repeats
               {"GET", "/b", 404, "no route"}};
  for (const Step& s : steps) {
    const THttpResponse r = Ask(s.method, base + s.path);
    EXPECT_EQ(r.status, s.status) << s.path;
    EXPECT_EQ(r.body, s.body) << s.path;
  }
  ASSERT_TRUE(
      WaitUntil([&] { return dir.Read("out.log").find("(no route)") != std::string::npos; }));
  const std::string out = dir.Read("out.log");
  for (const std::string& line :
       {"portal: " + base + "\n    try " + base + "/a\n", std::string("[portal] POST /a -> 201\n"),
        std::string("    пакет=1\n"), std::string("[portal] GET /b -> 404\n")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST(FakePeer, RefusesABrokenScenarioWithItsPosition) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\n  \"routes\": [\n    {\"method\": }\n", "s.json:3:16: Invalid value."},
      {R"({"routes": [{"method": "GET", "path": "/", "replies": [{"staus": 200}]}]})",
       R"(s.json: unknown key "staus" at /routes/0/replies/0)"},
      {R"({"tasks": [{"ref": "a:b", "id": 5}]})",
       "s.json: a task has either ref or id at /tasks/0"},
      {R"({"settings": [{"section": "System", "key": "K"}]})",
       R"(s.json: missing key "value" at /settings/0)"},
  };
  for (const Case& c : cases) {
    dir.Write("s.json", c.text);
    const ProcessResult r = RunProgram(FAKE_PEER_PATH, {dir.File("s.json")});
    EXPECT_EQ(r.exitCode, 2) << c.text;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace morvanta::testkit
