// The running daemon when its database dies or stops answering: requests
// that need no connection are still served, a dead connection is answered
// 503, error replies name no server path, and `stop` ends the daemon within
// its shut-down bound without killing it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server/testing/SchoolDatabase.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TcpRelay.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

struct Reply {
  int status = 0;
  std::string body;
};

// The reply to a GET of the daemon; status 0 when there was none.
Reply Get(int port, const std::string& target) {
  // curl honours -q only as the first argument; it keeps the user's config file out, and --noproxy
  // keeps proxy variables from diverting the loopback request. The 25-second limit ends a request
  // that is never answered, so a thread that runs Get can be joined. -w appends a newline and the
  // status code after the body.
  const testkit::ProcessResult r = testkit::RunProgram(
      "/usr/bin/curl", {"-q", "-sS", "--noproxy", "*", "--max-time", "25", "-w", "\n%{http_code}",
                        "http://127.0.0.1:" + std::to_string(port) + target});
  Reply reply;
  // The last newline is the one -w added, so newlines inside the body survive: "a\nb\n200" gives
  // status 200 and body "a\nb". curl prints 000 when no response came, which atoi turns into 0.
  const size_t last = r.out.rfind('\n');
  if (last == std::string::npos) return reply;
  reply.status = std::atoi(r.out.c_str() + last + 1);
  reply.body = r.out.substr(0, last);
  return reply;
}

// Runs the real daemon from a temporary folder, with a TCP relay between it and Firebird. Tests
// switch the relay's mode to stall or cut the database while the server itself stays untouched,
// then judge the daemon by its replies, its exit and its journal.
class DaemonFaultsTest : public SchoolDatabaseTest {
 protected:
  void SetUp() override {
    SchoolDatabaseTest::SetUp();
    fs::copy_file(MORVANTA_PATH, install_.File("morvanta"));
    install_.Write("htdocs/style/site.css", "body { color: #123 }");
    // q is the default service, so a plain /execute runs it; other runs only when the request has
    // ?action=other.
    install_.Write("htdocs/webservice/app.f/app.xml",
                   R"(<app><name>F</name><services>)"
                   R"(<service name="q" type="online" method="get" auth="none" default="true"/>)"
                   R"(<service name="other" type="online" method="get" auth="none"/>)"
                   R"(</services></app>)");
    // The script opens a query before it writes its tag, so a 200 from it means that the database
    // was reached through the relay.
    install_.Write("htdocs/webservice/app.f/q.ds",
                   "var q := TZReadOnlyQuery.Create;\n"
                   "try\n"
                   "  q.Connection := Connection;\n"
                   "  q.SQL.Text := 'select 1 as A from rdb$database';\n"
                   "  q.Open;\n"
                   "  Writer.OpenTag('ok');\n"
                   "  Writer.CloseTag('ok');\n"
                   "finally\n"
                   "  q.Free;\n"
                   "end;\n");
    // Opens a database file beside the main one that is not there: the
    // server's error names its path.
    install_.Write("htdocs/webservice/app.f/other.ds",
                   "var c := TZConnection.Create(Connection, 'missing.fdb');\n");
    port_ = testkit::FreeTcpPort();
    // The port under [Databases] is the relay's, not Firebird's; with the real port the relay
    // modes would have no effect on the daemon.
    install_.Write("settings.ini",
                   "[System]\nPort=" + std::to_string(port_) +
                       "\nSSLPort=0\nShutdownTimeout=1\n[Databases]\nHost=127.0.0.1\nPort=" +
                       std::to_string(relay_.Port()) + "\nDatabase=" + Settings().DatabaseName +
                       "\nUser=" + testkit::FirebirdFixture::User() +
                       "\nPassword=" + testkit::FirebirdFixture::Password() + "\n");
    const testkit::ProcessResult start = testkit::RunProgram(install_.File("morvanta"), {"start"});
    // If the start fails, the set-up ends here with pid_ still 0, and TearDown then neither stops
    // nor kills anything.
    ASSERT_EQ(start.exitCode, 0) << start.out;
    pid_ = std::stoi(install_.Read("process.id"));
  }

  void TearDown() override {
    // Forwarding comes back first, so that a daemon still waiting on a stalled database can finish
    // its calls and obey the stop. SIGKILL is the last resort against a daemon that would outlive
    // its test.
    relay_.SetMode(testkit::TcpRelay::Mode::kForward);
    if (pid_ > 0 && !testkit::ProcessGone(pid_)) {
      testkit::RunProgram(install_.File("morvanta"), {"stop"});
      if (!testkit::ProcessGone(pid_)) ::kill(pid_, SIGKILL);
    }
  }

  std::string Journal() const {
    // A log that does not exist yet reads as empty text, which lets a test poll this while the
    // daemon is still writing its first lines.
    return install_.Exists("logs/0000.log") ? install_.Read("logs/0000.log") : "";
  }

  testkit::TcpRelay relay_{testkit::FirebirdFixture::Port()};
  testkit::TempDir install_;
  int port_ = 0;
  pid_t pid_ = 0;
};

TEST_F(DaemonFaultsTest, AStalledDatabaseLeavesTheRestServedAndTheStopBounded) {
  // Shows that the whole path works before the fault is set, so a later failure is not one of the
  // set-up.
  ASSERT_EQ(Get(port_, "/webservice/app.f/execute").status, 200) << Journal();

  relay_.SetMode(testkit::TcpRelay::Mode::kStall);
  Reply stalled;
  // The main thread polls this flag while the request runs, hence the atomic. The plain reply
  // beside it is read only after the join.
  std::atomic<bool> answered{false};
  std::thread waiting([&] {
    stalled = Get(port_, "/webservice/app.f/execute");
    answered = true;
  });
  while (relay_.HeldBytes() == 0) std::this_thread::yield();

  // The request waits on the database; nothing else does.
  const Reply css = Get(port_, "/style/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body { color: #123 }");
  EXPECT_EQ(Get(port_, "/style/missing.css").status, 404);

  testkit::ProcessResult stop;
  // The command runs in its own thread because the port has to be probed while the shut-down is
  // still under way.
  std::thread stopping([&] { stop = testkit::RunProgram(install_.File("morvanta"), {"stop"}); });
  // Once the shut-down has begun no connection is taken, while the request
  // that waits on the database still has its own.
  while (Journal().find("завершаем работу") == std::string::npos && !answered)
    std::this_thread::yield();
  // The probe comes before the second look at answered. If the request is still unanswered
  // afterwards, it was so during the probe too, and the refusal belongs to the waiting phase.
  // Otherwise the daemon may already be gone and the result proves nothing.
  const bool accepts = testkit::AcceptsConnections(port_);
  if (!answered) {
    EXPECT_FALSE(accepts) << "a new connection during the shut-down";
  }
  stopping.join();
  EXPECT_EQ(stop.exitCode, 0);
  EXPECT_NE(stop.out.find("Успешно остановлено"), std::string::npos) << stop.out;
  EXPECT_EQ(stop.out.find("аварийно"), std::string::npos) << stop.out;
  waiting.join();
  // The interrupted request may end with an error status or with no reply at all, which is 0; only
  // a success would be wrong.
  EXPECT_NE(stalled.status, 200);
  // The stop command may return a little before the process disappears, so up to 1000 waits of 10
  // ms, about ten seconds, are allowed.
  for (int i = 0; i < 1000 && !testkit::ProcessGone(pid_); ++i) ::usleep(10000);
  EXPECT_TRUE(testkit::ProcessGone(pid_));
  EXPECT_NE(Journal().find("прерваны обращения к БД ("), std::string::npos) << Journal();
}

TEST_F(DaemonFaultsTest, ADeadConnectionIsAnswered503AndErrorsNameNoPath) {
  ASSERT_EQ(Get(port_, "/webservice/app.f/execute").status, 200) << Journal();
  // Refusing is set before the cut. In the other order the daemon could reconnect between the two
  // calls and the request would succeed.
  relay_.SetMode(testkit::TcpRelay::Mode::kRefuse);
  relay_.CutAll();
  const Reply dead = Get(port_, "/webservice/app.f/execute");
  EXPECT_EQ(dead.status, 503) << dead.body;
  EXPECT_NE(dead.body.find("Ошибка подключения к базе данных"), std::string::npos) << dead.body;
  relay_.SetMode(testkit::TcpRelay::Mode::kForward);
  // The same daemon process serves the database again once connections are let through, without a
  // restart.
  EXPECT_EQ(Get(port_, "/webservice/app.f/execute").status, 200) << Journal();

  const Reply other = Get(port_, "/webservice/app.f/execute?action=other");
  EXPECT_EQ(other.status, 500) << other.body;
  // The missing file is looked for beside the main database, so this folder is part of the
  // server's error text and must not reach the client.
  const std::string folder = fs::path(Settings().DatabaseName).parent_path().string();
  EXPECT_EQ(other.body.find(folder), std::string::npos) << other.body;
  EXPECT_EQ(other.body.find(install_.Path()), std::string::npos) << other.body;
  // The journal keeps the whole text.
  EXPECT_NE(Journal().find(folder + "/missing.fdb"), std::string::npos) << Journal();
}

}  // namespace
}  // namespace morvanta
