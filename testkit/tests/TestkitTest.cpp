// The peers are checked against curl, an independent client, so a fault in
// a peer cannot hide behind the same fault in our own client code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testkit/BuildCache.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/FtpPeer.h"
#include "testkit/HttpPeer.h"
#include "testkit/MailPeer.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TcpRelay.h"
#include "testkit/TempDir.h"
#include "testkit/TestCA.h"
#include "testkit/TextShape.h"
#include "testkit/Wait.h"

namespace morvanta::testkit {
namespace {

// curl without ~/.curlrc and, unless the test names one, without any proxy
// the environment might set.
ProcessResult Curl(std::vector<std::string> args) {
  bool viaProxy = std::find(args.begin(), args.end(), "-x") != args.end();
  std::vector<std::string> all = {"-q", "-sS", "--max-time", "20"};
  if (!viaProxy) all.insert(all.end(), {"--noproxy", "*"});
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/curl", all);
}

TEST(HttpPeer, AnswersRoutesOnOneConnectionAndLogsRequests) {
  HttpPeer peer;
  peer.On("POST", "/items", {201, {{"X-Id", "7"}}, "made"});
  ProcessResult r = Curl({"-i", "--data-binary", "abc", "-H", "X-Trace: t1", "-w",
                          "|%{http_code} %{num_connects}\n", peer.BaseUrl() + "/items?x=1&y=2",
                          peer.BaseUrl() + "/other"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 201 Created"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Id: 7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("made|201 1\n"), std::string::npos) << r.out;
  // The second request reused the connection.
  EXPECT_NE(r.out.find("|404 0\n"), std::string::npos) << r.out;

  std::vector<HttpRequest> log = peer.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/items?x=1&y=2");
  EXPECT_EQ(log[0].path, "/items");
  EXPECT_EQ(log[0].query, "x=1&y=2");
  EXPECT_EQ(log[0].body, "abc");
  EXPECT_EQ(log[0].Header("x-trace"), "t1");
  EXPECT_EQ(log[0].headers.front().first, "Host");
  EXPECT_EQ(log[1].path, "/other");
}

TEST(HttpPeer, ReadsChunkedBodyAfterContinue) {
  HttpPeer peer;
  peer.On("PUT", "*", {204, {}, ""});
  TempDir tmp;
  std::string content(100000, 'x');
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
  tmp.Write("body", content);
  ProcessResult r =
      Curl({"-v", "-X", "PUT", "-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue",
            "--data-binary", "@" + tmp.File("body"), peer.BaseUrl() + "/up"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("HTTP/1.1 100 Continue"), std::string::npos);
  ASSERT_TRUE(peer.WaitForRequests(1, 5000));
  EXPECT_EQ(peer.Requests()[0].body, content);
}

TEST(HttpPeer, RepliesAsScripted) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::vector<std::string> curlArgs;
    int curlExit;
    std::string body;
  };
  const Case cases[] = {
      {"gzip", {.body = "zipped text", .gzip = true}, {"--compressed"}, 0, "zipped text"},
      {"deflate", {.body = "packed text", .deflate = true}, {"--compressed"}, 0, "packed text"},
      {"delay", {.body = "late", .delayBeforeReplyMs = 20}, {}, 0, "late"},
      {"neverAnswer", {.neverAnswer = true}, {"--max-time", "1"}, 28, ""},
      {"closeWithoutReply", {.closeWithoutReply = true}, {}, 52, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer;
    peer.On("GET", "/x", c.reply);
    std::vector<std::string> args = c.curlArgs;
    args.push_back(peer.BaseUrl() + "/x");
    ProcessResult r = Curl(args);
    EXPECT_EQ(r.exitCode, c.curlExit) << r.err;
    EXPECT_EQ(r.out, c.body);
    EXPECT_EQ(peer.Requests().size(), 1u);
  }
}

TEST(HttpPeer, ServesTlsToClientsThatTrustTheTestCA) {
  TestCA ca;
  HttpPeer peer({.tls = &ca});
  peer.On("GET", "/s", {200, {}, "secure"});
  std::string port = std::to_string(peer.Port());

  ProcessResult r = Curl({"--cacert", ca.CAFile(), peer.BaseUrl() + "/s"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "secure");
  r = Curl({"--cacert", ca.CAFile(), "--resolve", "localhost:" + port + ":127.0.0.1",
            "https://localhost:" + port + "/s"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Checks stay on: without the test CA the certificate is refused.
  r = Curl({peer.BaseUrl() + "/s"});
  EXPECT_EQ(r.exitCode, 60) << r.err;
}

TEST(HttpPeer, ProxyForwardsTunnelsAndAsksForCredentials) {
  TestCA ca;
  HttpPeer origin;
  origin.On("GET", "/data", {200, {}, "from origin"});
  HttpPeer secureOrigin({.tls = &ca});
  secureOrigin.On("GET", "/s", {200, {}, "tunnelled"});
  HttpPeer proxy({.proxy = true, .proxyCredentials = "user:pw"});
  std::string proxyUrl = proxy.BaseUrl();

  ProcessResult r = Curl({"-x", proxyUrl, "-U", "user:pw", origin.BaseUrl() + "/data?q=1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "from origin");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, origin.BaseUrl() + "/data?q=1");
  EXPECT_EQ(proxy.Requests()[0].path, "/data");
  EXPECT_EQ(proxy.Requests()[0].Header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].target, "/data?q=1");
  EXPECT_EQ(origin.Requests()[0].Header("Proxy-Authorization"), "");

  r = Curl(
      {"-x", proxyUrl, "-U", "user:pw", "--cacert", ca.CAFile(), secureOrigin.BaseUrl() + "/s"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "tunnelled");
  ASSERT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(proxy.Requests()[1].method, "CONNECT");
  EXPECT_EQ(proxy.Requests()[1].target, "127.0.0.1:" + std::to_string(secureOrigin.Port()));

  r = Curl({"-x", proxyUrl, "-o", "/dev/null", "-w", "%{http_code}", origin.BaseUrl() + "/data"});
  EXPECT_EQ(r.out, "407");
  EXPECT_EQ(origin.Requests().size(), 1u);
}

// The relay forwards, holds what arrives while stalled and lets it go on
// afterwards, resets new connections while refusing, and cuts open ones.
TEST(TcpRelay, ForwardsStallsRefusesAndCuts) {
  HttpPeer peer;
  peer.On("GET", "/a", {200, {}, "ok"});
  TcpRelay relay(peer.Port());
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.Port()) + "/a";
  ProcessResult r = Curl({url});
  EXPECT_EQ(r.out, "ok") << r.err;

  relay.SetMode(TcpRelay::Mode::kStall);
  ProcessResult stalled;
  std::thread client([&] { stalled = Curl({"--max-time", "30", url}); });
  ASSERT_TRUE(WaitUntil([&] { return relay.HeldBytes() != 0; }));
  EXPECT_EQ(peer.Requests().size(), 1u) << "nothing went on while stalled";
  relay.SetMode(TcpRelay::Mode::kForward);
  client.join();
  EXPECT_EQ(stalled.out, "ok") << stalled.err;

  relay.SetMode(TcpRelay::Mode::kRefuse);
  EXPECT_NE(Curl({url}).exitCode, 0);
  relay.SetMode(TcpRelay::Mode::kStall);
  std::thread cut([&] { stalled = Curl({"--max-time", "30", url}); });
  ASSERT_TRUE(WaitUntil([&] { return relay.OpenConnections() != 0; }));
  relay.CutAll();
  cut.join();
  EXPECT_NE(stalled.exitCode, 0);
  EXPECT_EQ(relay.OpenConnections(), 0);
}

TEST(MailPeer, KeepsMailSentPlainAndAfterStartTls) {
  TempDir tmp;
  tmp.Write("mail.txt", "From: a@b\r\nTo: c@d\r\nSubject: hi\r\n\r\nHello\r\n");
  TestCA ca;
  struct Case {
    const char* name;
    MailPeerOptions options;
    std::vector<std::string> curlArgs;
  };
  const Case cases[] = {
      {"plain", {}, {}},
      {"starttls", {.startTls = &ca}, {"--ssl-reqd", "--cacert", ca.CAFile()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailPeer mail(c.options);
    std::vector<std::string> args = {mail.Url(), "--mail-from",       "a@b", "--mail-rcpt", "c@d",
                                     "-T",       tmp.File("mail.txt")};
    args.insert(args.end(), c.curlArgs.begin(), c.curlArgs.end());
    ProcessResult r = Curl(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(mail.WaitForMessages(1, 10000));
    std::vector<std::string> messages = mail.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Subject: hi"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("X-RcptTo: c@d"), std::string::npos) << messages[0];
  }
}

TEST(MailPeer, RefusesMailBeforeRequiredStartTls) {
  TestCA ca;
  TempDir tmp;
  tmp.Write("mail.txt", "Subject: hi\r\n\r\nHello\r\n");
  MailPeer mail({.startTls = &ca});
  ProcessResult r =
      Curl({mail.Url(), "--mail-from", "a@b", "--mail-rcpt", "c@d", "-T", tmp.File("mail.txt")});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_TRUE(mail.Messages().empty());
}

TEST(MailPeer, RefusesChosenRecipients) {
  TempDir tmp;
  tmp.Write("mail.txt", "Subject: hi\r\n\r\nHello\r\n");
  MailPeer mail({.refuseRecipients = {"gone@school"}});
  ProcessResult refused = Curl(
      {mail.Url(), "--mail-from", "a@b", "--mail-rcpt", "Gone@School", "-T", tmp.File("mail.txt")});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("550"), std::string::npos) << refused.err;
  ProcessResult taken = Curl(
      {mail.Url(), "--mail-from", "a@b", "--mail-rcpt", "here@school", "-T", tmp.File("mail.txt")});
  ASSERT_EQ(taken.exitCode, 0) << taken.err;
  ASSERT_TRUE(mail.WaitForMessages(1, 10000));
  EXPECT_EQ(mail.Messages().size(), 1u);
}

TEST(HttpPeer, VerifiesRsaSha512SignaturesWithTheOpensslProgram) {
  TempDir tmp;
  CopyRsaKeyPair(tmp.File("private.pem"), tmp.File("public.pem"));
  tmp.Write("data", "подписанный пакет");
  const ProcessResult sign =
      RunProgram("/usr/bin/openssl", {"dgst", "-sha512", "-sign", tmp.File("private.pem"), "-out",
                                      tmp.File("sig"), tmp.File("data")});
  ASSERT_EQ(sign.exitCode, 0) << sign.err;
  std::string hex;
  for (unsigned char c : ReadFile(tmp.File("sig"))) {
    static const char kHex[] = "0123456789abcdef";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  const std::string pub = tmp.File("public.pem");
  EXPECT_TRUE(HttpPeer::VerifyRsaSha512(pub, "подписанный пакет", hex));
  EXPECT_FALSE(HttpPeer::VerifyRsaSha512(pub, "подписанный пакет!", hex));
  EXPECT_FALSE(HttpPeer::VerifyRsaSha512(pub, "подписанный пакет", hex.substr(1)));
  EXPECT_FALSE(HttpPeer::VerifyRsaSha512(pub, "подписанный пакет", "zz" + hex.substr(2)));
}

TEST(FakeClock, TellsTheObserverOfEachSleep) {
  FakeClock clock(EncodeDateTime(2026, 1, 1, 0, 0, 0, 0));
  std::vector<std::string> sleeps;
  clock.SetSleepObserver([&](int number, int64_t ms) {
    sleeps.push_back(std::to_string(number) + ":" + std::to_string(ms));
  });
  const int64_t start = clock.MonotonicMs();
  clock.SleepMs(100);
  clock.SleepMs(30000);
  EXPECT_EQ(sleeps, (std::vector<std::string>{"1:100", "2:30000"}));
  EXPECT_EQ(clock.MonotonicMs() - start, 30100);
}

TEST(FtpPeer, StoresUploadsBelowRoot) {
  FtpPeer ftp;
  TempDir tmp;
  tmp.Write("up.txt", "uploaded content\n");
  ProcessResult r = Curl({"-u", ftp.User() + ":" + ftp.Password(), "--ftp-create-dirs", "-T",
                          tmp.File("up.txt"), ftp.Url() + "/in/up.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(ftp.Root() + "/in/up.txt"), "uploaded content\n");
}

// Points the database fixture at another server for one test.
class ScopedFirebirdPort {
 public:
  explicit ScopedFirebirdPort(const std::string& port) {
    const char* saved = std::getenv("MORVANTA_FB_PORT");
    if (saved) saved_ = saved;
    had_ = saved != nullptr;
    ::setenv("MORVANTA_FB_PORT", port.c_str(), 1);
  }
  ~ScopedFirebirdPort() {
    if (had_)
      ::setenv("MORVANTA_FB_PORT", saved_.c_str(), 1);
    else
      ::unsetenv("MORVANTA_FB_PORT");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

std::string FixtureFailure() {
  try {
    FirebirdFixture db;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The database fixture goes where the environment says, and a wrong address
// fails at once with the cause instead of reaching a server elsewhere.
TEST(FirebirdFixture, TakesTheServerFromTheEnvironment) {
  const std::string closed = std::to_string(FreeTcpPort());
  {
    ScopedFirebirdPort port(closed);
    EXPECT_EQ(FirebirdFixture::Port(), std::stoi(closed));
    EXPECT_NE(FixtureFailure().find("no Firebird server listens on 127.0.0.1:" + closed),
              std::string::npos);
  }
  ScopedFirebirdPort port("3050x");
  EXPECT_THROW(FirebirdFixture::Port(), std::runtime_error);
}

// A server that accepts connections and never answers: scripts/firebird.sh
// and the fixture stop after their bound with one message that names the
// server and how to restart it, and the fixture asks only once per process.
TEST(FirebirdFixture, AHungServerFailsTheScriptAndEveryFixtureWithOneMessage) {
  SilentPeer hung;
  ScopedFirebirdPort port(std::to_string(hung.Port()));
  // Both wait out the same bound, side by side.
  auto script = std::async(std::launch::async, [] {
    return RunProgram("/bin/bash", {MORVANTA_FIREBIRD_SCRIPT, "start"});
  });
  const std::string fixture = FixtureFailure();
  const ProcessResult started = script.get();

  EXPECT_EQ(started.exitCode, 1);
  const std::string server = "the Firebird server on 127.0.0.1:" + std::to_string(hung.Port());
  EXPECT_TRUE(started.err.starts_with("firebird.sh: " + server)) << started.err;
  EXPECT_NE(started.err.find("does not answer within 10 s (hung); restart it"), std::string::npos)
      << started.err;
  EXPECT_EQ(fixture + "\n", started.err);

  const int asked = hung.Accepted();
  EXPECT_EQ(FixtureFailure(), fixture);
  EXPECT_EQ(hung.Accepted(), asked);
}

// A test program killed at its limit leaves its folders (and the databases
// in them) behind: the next test process removes those of processes that
// are gone, and only those.
TEST(TempDir, FoldersOfProcessesThatAreGoneAreRemoved) {
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  TempDir mine;
  const std::string base = std::filesystem::path(mine.Path()).parent_path().string();
  const std::string left = base + "/morvanta-test-" + std::to_string(child) + "-left00";
  std::filesystem::create_directories(left + "/db");
  { std::ofstream(left + "/db/test.fdb") << "pages"; }
  ::chmod((left + "/db").c_str(), 0500);  // as a test may leave it

  RemoveLeftTempDirs();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(mine.Path()));
}

// A test about to run into ctest's limit names itself and ends the program.
TEST(TimeLimit, ATestAboutToRunOutOfTimeSaysWhichAndEnds) {
  const ProcessResult r =
      RunProgram("/usr/bin/env",
                 {"MORVANTA_TEST_TIMEOUT=4", "/proc/" + std::to_string(::getpid()) + "/exe",
                  "--gtest_also_run_disabled_tests", "--gtest_filter=TimeLimit.DISABLED_Hangs"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("MORVANTA_TIME_LIMIT: TimeLimit.DISABLED_Hangs has run"), std::string::npos)
      << r.err;
}

// Run only by the test above: it waits for what never comes.
TEST(TimeLimit, DISABLED_Hangs) {
  std::promise<void> never;
  never.get_future().wait();
}

TEST(TextShape, HexDigitsRunsOfDigitsAndLiterals) {
  struct Case {
    const char* text;
    const char* shape;
    bool match;
  } cases[] = {
      {"1.22.333.4", "N.N.N.N", true},
      {"1.22.333", "N.N.N.N", false},
      {"1..3.4", "N.N.N.N", false},
      {"1.2.3.4x", "N.N.N.N", false},
      {"0af9-b", "xxxx-x", true},
      {"0aF9-b", "xxxx-x", false},
      {"0af-b", "xxxx-x", false},
      {"Morvanta 1.2.3.4\n", "Morvanta N.N.N.N\n", true},
      {"", "N", false},
      {"", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(testkit::MatchesShape(c.text, c.shape), c.match) << c.text << " ~ " << c.shape;
  EXPECT_EQ(testkit::SqueezeBlanks("  a\t\t b   c\n  d "), " a b c\n d ");
  EXPECT_EQ(testkit::SqueezeBlanks(""), "");
}

}  // namespace
}  // namespace morvanta::testkit
