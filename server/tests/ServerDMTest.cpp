// The server module as a process: a temporary installation with free ports,
// talked to over HTTP and HTTPS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/http/HttpClient.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/TestCA.h"

namespace morvanta {
namespace {

// A daemon in its own installation folder, stopped at the end of the test.
class RunningServer {
 public:
  // The settings and certificates must be in place before the start command runs, as the daemon
  // reads them from its own folder. The pid comes from the file the daemon leaves there. EXPECT is
  // used because a fatal GoogleTest assertion cannot stand in a constructor. A null ca means that
  // no certificate files are installed.
  RunningServer(const std::string& settings, const testkit::TestCA* ca) {
    std::filesystem::copy_file(MORVANTA_PATH, dir_.File("morvanta"));
    if (ca) {
      std::filesystem::copy_file(ca->CertFile(), dir_.File("server.crt"));
      std::filesystem::copy_file(ca->KeyFile(), dir_.File("server.key"));
    }
    dir_.Write("settings.ini", settings);
    testkit::ProcessResult r = testkit::RunProgram(dir_.File("morvanta"), {"start"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    pid_ = std::stoi(dir_.Read("process.id"));
  }
  // Waits up to 500 * 10 ms = 5 s for the process to end. The members are destroyed after this
  // body, so the wait keeps the folder from being removed while the daemon still writes to it.
  ~RunningServer() {
    testkit::RunProgram(dir_.File("morvanta"), {"stop"});
    for (int i = 0; i < 500 && !testkit::ProcessGone(pid_); ++i) ::usleep(10000);
  }
  pid_t Pid() const { return pid_; }
  // Before the daemon has written its first line there is no file; that counts as an empty
  // journal, so WaitFor can begin polling at once.
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }
  // The daemon starts on its own schedule: wait for a journal line.
  bool WaitFor(const std::string& text) const {
    // Up to 1000 rounds with a 10 ms pause, about 10 s. Each round reads the whole journal again,
    // so a line written before the call is found too.
    for (int i = 0; i < 1000; ++i) {
      if (Journal().find(text) != std::string::npos) return true;
      ::usleep(10000);
    }
    return false;
  }

 private:
  testkit::TempDir dir_;
  pid_t pid_ = 0;
};

// Both timeouts are 5 s, so a server that hangs ends the request instead of blocking the test run.
THttpResponse Send(const std::string& method, const std::string& url, std::string body = "") {
  THttpRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.connectTimeoutMs = 5000;
  r.readTimeoutMs = 5000;
  return HttpSend(r);
}

TEST(ServerModule, ServesHttpAndHttpsWithWebDavAnswers) {
  testkit::TestCA ca;
  int http = testkit::FreeTcpPort(), https = testkit::FreeTcpPort();
  RunningServer server("[System]\nPort=" + std::to_string(http) +
                           "\nSSLPort=" + std::to_string(https) +
                           "\nCertFile=server.crt\nKeyFile=server.key\nLogHttpMessages=1\n",
                       &ca);
  // The requests below need running servers, so the test waits for this line and gives up here if
  // it does not come.
  ASSERT_TRUE(server.WaitFor("Сервер будет использовать адрес")) << server.Journal();
  std::string base = "http://127.0.0.1:" + std::to_string(http);

  THttpResponse r = Send("GET", base + "/");
  EXPECT_EQ(r.status, 200) << "the start page";
  // rfind with position 0 tests for a prefix; the version that follows the name is left open.
  EXPECT_EQ(r.Header("Server").rfind("Orn.Morvanta ", 0), 0u);
  // The body has 2 * 1048576 + 7 = 2097159 bytes. The 404 for an unknown path shows that the
  // request got past the size check to the lookup of its path.
  EXPECT_EQ(Send("POST", base + "/upload", std::string(2 * 1024 * 1024 + 7, 'x')).status, 404)
      << "a body over 1 MiB is read, not refused";

  r = Send("OPTIONS", base + "/any/path");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("DAV"), "1,2");
  EXPECT_EQ(r.Header("Accept-Ranges"), "none");
  EXPECT_NE(r.Header("Allow").find("PROPFIND"), std::string::npos);
  EXPECT_EQ(r.body, "");
  r = Send("PROPFIND", base + "/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.Header("Content-Type").find("application/xml"), std::string::npos);
  // The answer names "/" although /x was asked for, and its status is 200, not the 207 usual for a
  // multistatus body.
  EXPECT_NE(r.body.find("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/</d:href>"),
            std::string::npos)
      << r.body;
  r = Send("DELETE", base + "/x");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "GET, POST, HEAD, OPTIONS, PROPFIND");

  // The server's certificate is issued by the test CA, which the client has to be told to trust or
  // the HTTPS request would fail its verification.
  SetExtraTrustedCAFile(ca.CAFile());
  EXPECT_EQ(Send("GET", "https://127.0.0.1:" + std::to_string(https) + "/").status, 200);
  SetExtraTrustedCAFile("");

  // The HTTPS request is the last one sent, so once its closing line is there the journal can be
  // read in one piece for all the checks below.
  ASSERT_TRUE(server.WaitFor("Соединение закрыто (ServerHttps)")) << server.Journal();
  std::string j = server.Journal();
  // The texts stop before the parts that vary from run to run, such as versions and the client's
  // port.
  for (std::string line :
       {"Сервер будет установлен на порт " + std::to_string(http),
        "Сервер SSL/HTTPS будет установлен на порт " + std::to_string(https),
        std::string("Версия загруженной библиотеки OpenSSL: OpenSSL 3"),
        std::string("HTTP сервер успешно запущен, версия "),
        std::string("HTTPS сервер успешно запущен, версия "),
        std::string("Доступные локальные адреса:"),
        std::string("Входящее соединение (ServerHttp) от 127.0.0.1:"),
        std::string("Запрос webdav (ServerHttp) с адреса 127.0.0.1, \"OPTIONS /any/path\"")}) {
    EXPECT_NE(j.find(line), std::string::npos) << line << "\n" << j;
  }
}

// The nice value of each thread of a process.
std::vector<int> ThreadNiceValues(pid_t pid) {
  std::vector<int> out;
  // Linux lists each thread of a process as a folder under task, and nice is a value of the
  // thread, not of the process as a whole.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Field 2 of stat is the thread's name in parentheses and may itself hold spaces or
    // parentheses. Parsing therefore starts behind the last ")" and the space after it, at field
    // 3, and the loop leaves field 19 in the string.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    out.push_back(std::stoi(field));  // field 19: nice
  }
  return out;
}

TEST(ServerModule, PriorityAndDeadlinesReachTheServers) {
  testkit::TestCA ca;
  int http = testkit::FreeTcpPort(), https = testkit::FreeTcpPort();
  RunningServer server("[System]\nPort=" + std::to_string(http) +
                           "\nSSLPort=" + std::to_string(https) +
                           "\nCertFile=server.crt\nKeyFile=server.key\nSchedulePriority=low\n"
                           "MaxConnections=7\nHeaderTimeout=1\n",
                       &ca);
  ASSERT_TRUE(server.WaitFor("Сервер будет использовать адрес")) << server.Journal();
  std::vector<int> nice = ThreadNiceValues(server.Pid());
  // The test run may itself have a raised nice value that the daemon inherits, so the lowest value
  // found is the base and the others are compared with it: with base 0 the lowered workers are at
  // 5.
  int base = *std::min_element(nice.begin(), nice.end());
  // The plain server's workers run lower; the TLS server's at normal.
  EXPECT_GE(std::count(nice.begin(), nice.end(), base + 5), 1);
  EXPECT_GE(std::count(nice.begin(), nice.end(), base), 2);

  // A raw socket is used because the request must stay unfinished, which Send cannot do.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(http));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // These 16 bytes are the request line alone. Without the empty line that ends a header the
  // server keeps waiting until HeaderTimeout=1 runs out.
  ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  EXPECT_TRUE(
      server.WaitFor("Извещение обработчика HTTP сервера (ServerHttp): Connection closed: "
                     "request header not complete within 1 s"))
      << server.Journal();
  // The soft descriptor limit was raised to the hard one, or is there already.
  EXPECT_NE(server.Journal().find("Предел открытых файлов"), std::string::npos);
  ::close(fd);
}

TEST(ServerModule, BusyPortIsJournalledAndTheRunGoesOn) {
  int port = 0;
  // The listener holds the port while the server starts, and its number comes back through the
  // first argument. It stays open until the end so that the server cannot bind the port.
  int busy = testkit::ListenOnLoopback(port, 1);

  RunningServer server(
      "[System]\nPort=" + std::to_string(port) + "\nSSLPort=0\nForcedAddress=10.9.8.7\n", nullptr);
  ASSERT_TRUE(server.WaitFor("Серверу принудительно указан адрес \"10.9.8.7\""))
      << server.Journal();
  std::string j = server.Journal();
  EXPECT_NE(j.find("Ошибка создания HTTP сервера: "), std::string::npos) << j;
  // The HTTP and HTTPS success lines share this phrase, so one search shows that neither server
  // came up.
  EXPECT_EQ(j.find("успешно запущен"), std::string::npos) << j;
  ::close(busy);
}

}  // namespace
}  // namespace morvanta
