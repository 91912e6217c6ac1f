// The server as a process on a temporary installation with a school
// database: requests over real sockets, answered end to end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/ServiceQueues.h"
#include "server/testing/SchoolDatabase.h"
#include "testkit/BuildCache.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

// The demo user of the demo database: "demo-Velistra-2026" hashed as sign-in sends it.
constexpr const char* kDemoHash =
    "0b31319080105bda141509ce4cfebd13ed246b91336a55015af6819fab022d410e56716f9177d3c7c049317c289f"
    "02739b0d55e2ac96227881e548e264e7e2ee";

// One parsed answer. status stays 0 when no connection could be made or no complete head arrived,
// so a failed exchange shows up as a status mismatch in the caller's expectation, not as a crash.
struct Reply {
  int status = 0;
  std::string contentType;
  std::vector<std::string> cookies;  // Set-Cookie values
  std::string body;
  // Takes the first cookie of that name and cuts it at its first semicolon. With "_ctx=abc;
  // Path=/" the value starts at 5 and its length is 8 - 4 - 1 = 3, giving "abc". Without a
  // semicolon the count is huge and substr stops at the end of the text. An absent cookie gives an
  // empty string.
  std::string Cookie(const std::string& name) const {
    for (const auto& c : cookies)
      if (c.starts_with(name + "="))
        return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    return "";
  }
};

// What Send needs for one request. The constructor's defaults let a test write just a method and a
// target; a test that plays another client sets from, which becomes the source address of the
// connection.
struct Call {
  Call(std::string m, std::string t, std::string h = "", std::string b = "",
       std::string f = "127.0.0.1")
      : method(std::move(m)),
        target(std::move(t)),
        headers(std::move(h)),
        body(std::move(b)),
        from(std::move(f)) {}
  std::string method;
  std::string target;
  std::string headers;  // extra header lines, each ended by CR LF
  std::string body;
  std::string from;
};

// A connection to the server on 127.0.0.1 from the address from; reads give
// up after timeoutSeconds. -1 when it cannot be made.
int OpenConnection(int port, int timeoutSeconds, const std::string& from = "127.0.0.1") {
  // SOCK_CLOEXEC keeps the descriptor out of programs the test launches while the connection is
  // open; a copy held there would keep the connection from closing.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With this limit a silent server makes recv return -1, which ends the callers' reading loops;
  // without it a test could hang for good.
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Binding before connect fixes the source address the server sees. The port stays 0, so the
  // kernel picks a free one, and many connections can share the same address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // The descriptor is closed here on failure, so a caller that gets -1 has nothing to release; on
  // success the caller owns the socket and must close it.
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// One request on a connection of its own, sent as written (no URL clean-up).
Reply Send(int port, const Call& call) {
  Reply reply;
  const int s = OpenConnection(port, 10, call.from);
  if (s < 0) return reply;
  // "Connection: close" matters to the reading below: the end of the reply is recognised by the
  // server closing the connection, not by counting its length. On a connection kept open, Send
  // would wait for its 10 second limit.
  std::string text = call.method + " " + call.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     "Connection: close\r\n" + call.headers;
  // A POST without a body still announces a length of 0, so the server need not wait for one.
  // Other methods get the header only when they carry a body.
  if (!call.body.empty() || call.method == "POST")
    text += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  text += "\r\n" + call.body;
  (void)::send(s, text.data(), text.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[65536];
  // Stops at 0, when the server has closed, and at -1, on an error or the timeout; whatever
  // arrived until then is still parsed.
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(n));
  ::close(s);
  const size_t end = in.find("\r\n\r\n");
  // Twelve bytes are the shortest text that holds a status, "HTTP/1.1 200". A reply cut off before
  // the blank line counts as none.
  if (in.size() < 12 || end == std::string::npos) return reply;
  // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
  reply.status = std::stoi(in.substr(9, 3));
  reply.body = in.substr(end + 4);
  // at points at the CR LF in front of the header line to be read next. After the last header it
  // lands on end, the start of the blank line's CR LF CR LF, and the loop stops; a head with only
  // a status line starts there at once.
  size_t at = in.find("\r\n");
  while (at < end) {
    const size_t next = in.find("\r\n", at + 2);
    const std::string line = in.substr(at + 2, next - at - 2);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive in HTTP, so they are compared in lower case. The cast is
    // needed because tolower is undefined for negative char values.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and one space: "Content-Type: text/css" gives "text/css". The parser counts
    // on that space being there.
    const std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
    if (name == "content-type") reply.contentType = value;
    if (name == "set-cookie") reply.cookies.push_back(value);
    at = next;
  }
  return reply;
}

// Reads the reply to a GET without keeping it: its length after the head.
int64_t DownloadLength(int port, const std::string& target) {
  // The limit applies to one recv, not to the whole download, so a large file may take longer than
  // 30 seconds as long as bytes keep coming.
  const int s = OpenConnection(port, 30);
  if (s < 0) return -1;
  const std::string text =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(s, text.data(), text.size(), MSG_NOSIGNAL);
  std::string head;
  int64_t body = 0;
  // Keeps 64 kB off the stack, and thread_local gives parallel downloads a buffer each; a plain
  // static one would be shared by the threads.
  static thread_local char buf[1 << 16];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
    // Until the blank line is found, chunks are collected in head; the chunk that completes it may
    // also bring body bytes. If 500 bytes have come and the blank line starts at 196, then 500 -
    // 196 - 4 = 300 belong to the body. When a chunk ends exactly with the head, body is still 0,
    // but the search now succeeds and the next chunk is counted below.
    if (body == 0 && head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf, size_t(n));
      const size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) body = int64_t(head.size() - end - 4);
    } else {
      body += n;
    }
  }
  ::close(s);
  return body;
}

// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when unreadable.
int64_t ProcessStatusKb(const std::string& pid, const std::string& field) {
  // The lines look like "VmHWM:   12345 kB". stoll skips the blanks after the colon and stops at
  // the unit, so the number comes back in kB.
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// Gives each test its own installation folder, database, port and running server process. Tests
// talk to that process only from outside: over sockets, through the database, and through the
// files it reads and leaves in the folder.
class RequestDispatchTest : public SchoolDatabaseTest {
 protected:
  // The order matters: the database is renamed before statements run on it, the installation's
  // files and settings are written before the server starts, and the demo user is added only after
  // the server has made the user tables.
  void SetUp() override {
    SchoolDatabaseTest::SetUp();
    // The name of a school's main database, which the server prepares.
    const std::string path = db_.FileInFolder("BASE.FDB");
    fs::rename(db_.DatabasePath(), path);
    UseDatabase(path);
    Exec("create table GEN (GEN bigint not null, MULTIPLIER bigint not null)");
    Exec("insert into GEN values (4, 1000000)");
    // The program is copied into the temporary folder and run from there, so its settings, static
    // files, journal and process.id belong to this test alone.
    fs::copy_file(MORVANTA_PATH, install_.File("morvanta"));
    fs::copy(MORVANTA_DEMO_HTDOCS, install_.File("htdocs"), fs::copy_options::recursive);
    // The installation's key pair (installation number 4, from GEN).
    fs::create_directories(install_.File("certificates"));
    testkit::CopyRsaKeyPair(install_.File("certificates/4.private"),
                            install_.File("certificates/4.public"));
    install_.Write("acme/.well-known/acme-challenge/tok-1", "challenge-answer");
    // The large-body test posts to this application without an action. default="true" is what
    // leads such a request to push, and type="offline" is why its body ends up in the queue.
    install_.Write("htdocs/webservice/app.fx/app.xml",
                   R"x(<app><name>FX</name><services><service name="push" type="offline" )x"
                   R"x(method="post+handle" auth="fixed(pusher,Push-Secret-1)" default="true"/>)x"
                   R"x(</services></app>)x");
    // Scripts that once took the whole process down.
    install_.Write("htdocs/webservice/app.faults/app.xml",
                   R"x(<app><name>Faults</name><services>)x"
                   R"x(<service name="node" type="online" method="get" auth="none"/>)x"
                   R"x(<service name="stream" type="online" method="get" auth="none"/>)x"
                   R"x(</services></app>)x");
    // The node is freed and then assigned to, after QuerySOAP has had the document it belongs to.
    // The call goes to port 1 of this machine, so no outside service takes part.
    install_.Write("htdocs/webservice/app.faults/node.ds",
                   "var d := TNativeXml.Create; d.Root.Name := 'q';\n"
                   "var n := d.Root.NodeNew('ACTION'); n.Value := 'x';\n"
                   "var p := TStringList.Create; p.Add('uri=http://127.0.0.1:1/x');\n"
                   "var r: String; QuerySOAP(p, d, r);\n"
                   "n.Free; n.Value := 'again';\n");
    // The number is two below the largest signed 64-bit value, 9223372036854775807, so adding the
    // eight bytes of an Int64 to it goes past the range.
    install_.Write("htdocs/webservice/app.faults/stream.ds",
                   "var s := TMemoryStream.Create; s.WriteInt64(1, 9223372036854775805);\n");
    port_ = testkit::FreeTcpPort();
    install_.Write(
        "settings.ini",
        "[System]\nPort=" + std::to_string(port_) +
            "\nSSLPort=0\nLogHttpMessages=1\nAuthName=admin\nAuthPassword=Admin-Secret-9\n"
            // Room for the many connections some tests open at once.
            "ListenQueue=512\n"
            "[ip-blacklist]\n1=127.0.0.2\n"
            "[Databases]\nHost=" +
            testkit::FirebirdFixture::Host() +
            "\nPort=" + std::to_string(testkit::FirebirdFixture::Port()) +
            "\nDatabase=" + Settings().DatabaseName + "\nUser=" + testkit::FirebirdFixture::User() +
            "\nPassword=" + testkit::FirebirdFixture::Password() + "\n");
    // A fatal failure in SetUp makes the test framework skip the test body, while TearDown still
    // runs. The program returns from "start" and the server goes on in the background, hence the
    // polling that follows.
    ASSERT_EQ(testkit::RunProgram(install_.File("morvanta"), {"start"}).exitCode, 0);
    // Send gives status 0 while nobody listens, so the loop tries again every 10 ms, up to 1000
    // times. It does not fail by itself when the tries run out; the test's own expectations then
    // do.
    for (int i = 0; i < 1000 && Send(port_, {"GET", "/style/main.css"}).status != 200; ++i)
      ::usleep(10000);
    // The user tables come with the sign-in procedures the first start makes.
    for (int i = 0; i < 1000 && Scalar("select count(*) from RDB$PROCEDURES where "
                                       "RDB$PROCEDURE_NAME = 'VERIFY_USER2'") != "1";
         ++i)
      ::usleep(10000);
    // The hash belongs to the password the tests post to /login; a change to one needs the other
    // changed too.
    Exec(std::string("insert into DC_USERS (USER_ID, LOGIN, USER_NAME, PWD_HASH, USER_LEVEL) "
                     "values (1, 'demo', 'Демо', '") +
         kDemoHash + "', 1)");
    // Only the demo module is granted here. The class journal test adds the right to app.cj for
    // itself.
    Exec(
        "insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (1, "
        "'app.demo', 1)");
  }

  // Waits for process.id to go away, so the folder is not removed under a server still shutting
  // down. After a test that has stopped the server itself, the second "stop" has an unchecked
  // result and the wait ends at once.
  void TearDown() override {
    testkit::RunProgram(install_.File("morvanta"), {"stop"});
    for (int i = 0; i < 1000 && install_.Exists("process.id"); ++i) ::usleep(10000);
  }

  // Empty until the log file exists. Tests that check the journal stop the server first, so no
  // line is still to be written when they read it.
  std::string ServerJournal() const {
    return install_.Exists("logs/0000.log") ? install_.Read("logs/0000.log") : "";
  }

  testkit::TempDir install_;
  int port_ = 0;
};

// One table covers static files, services, sign-in and ACME answers. Send passes the target on
// untouched, so "..", "." , doubled slashes and their percent-encoded forms really reach the
// server, which must answer 404 and not hand out settings.ini.
TEST_F(RequestDispatchTest, RequestsAreAnsweredWithTheirStatusFormAndBody) {
  // Shared by rows that vary one thing at a time: the same service answers 200 to a GET, but 404
  // to a POST, to a HEAD and to the blacklisted address. That address still gets the style sheet.
  const std::string hello = "/webservice/app.demo/execute?action=hello";
  struct Case {
    Call call;
    int status;
    std::string type;  // prefix of Content-Type
    std::string body;  // a part of the body
  } cases[] = {
      {{"GET", "/"}, 200, "text/html", "<"},
      {{"GET", "/style/main.css"}, 200, "text/css", "h1 {"},
      {{"GET", "/images/logo.svg"}, 200, "image/svg+xml", "<svg"},
      {{"GET", "/js/missing.js"}, 404, "text/html", "Файл /js/missing.js не найден"},
      {{"GET", "/js/../settings.ini"}, 404, "text/html", "не найден"},
      {{"GET", "/js//demo.js"}, 404, "text/html", "не найден"},
      {{"GET", "/js/./demo.js"}, 404, "text/html", "не найден"},
      {{"GET", "/js/%2e%2e/settings.ini"}, 404, "text/html", "не найден"},
      {{"GET", "/webservice/app.demo%2Fhello/execute"}, 404, "application/json", "не найден"},
      {{"GET", "/settings.ini"}, 404, "text/html", "не найден"},
      {{"GET", hello + "&name=Anna"}, 200, "application/json", "\"Здравствуйте, Anna!\""},
      {{"GET", hello, "Accept: text/xml\r\n"},
       200,
       "application/soap+xml",
       "<message>Здравствуйте, гость!</message>"},
      {{"GET", "/webservice/app.demo/execute", "SOAPAction: \"\"\r\n"},
       200,
       "application/json",
       "Здравствуйте"},
      {{"GET", "/webservice/app.demo/execute?SOAPAction=hello"},
       200,
       "application/soap+xml",
       "<helloResponse>"},
      {{"GET", "/webservice/app.nope/execute"}, 404, "application/json", "не найден"},
      {{"GET", "/webservice/app.demo/hello"}, 404, "text/html", "не найден"},
      {{"GET", "/webservice/app.demo/execute?action=nope"}, 404, "application/json", "не найден"},
      {{"POST", hello}, 404, "application/json", "не найден"},
      {{"POST", "/webservice/app.demo/execute?action=profile"}, 401, "application/json", "401"},
      {{"GET", "/webservice/app.demo/execute?action=tick"},
       500,
       "application/json",
       "Недопустимый метод обработки для сервиса app.demo:tick"},
      {{"GET", hello, "", "", "127.0.0.2"}, 404, "application/json", "не найден"},
      {{"GET", "/style/main.css", "", "", "127.0.0.2"}, 200, "text/css", "h1"},
      {{"GET", hello, "Cookie: _ctx=not-a-token\r\n"}, 500, "application/json", "errorno"},
      {{"GET", "/app"}, 500, "text/html", "Unknown"},
      {{"GET", "/autherror?t=boom"}, 999, "", ""},
      {{"HEAD", hello}, 404, "", ""},
      {{"GET", "/.well-known/acme-challenge/tok-1"}, 200, "text/plain", "challenge-answer"},
      {{"GET", "/.well-known/acme-challenge/tok-2"}, 404, "text/html", "Файл не найден"},
      {{"GET", "/.well-known/acme-challenge/a..b"}, 403, "text/html", "недопустимые символы"},
      {{"GET", "/login?user-password=abc123&x=visible"}, 302, "", ""},
  };
  // The server and its journal are shared by all rows, and the journal lines checked further down
  // come from these requests, so removing a row can break a check there.
  for (const Case& c : cases) {
    const Reply r = Send(port_, c.call);
    SCOPED_TRACE(c.call.method + " " + c.call.target + " from " + c.call.from);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.contentType.starts_with(c.type)) << r.contentType;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
  }
  // Besides the 500 checked in the table, the reply must overwrite the client's unreadable token
  // with "*".
  const Reply forged = Send(port_, {"GET", hello, "Cookie: _ctx=not-a-token\r\n"});
  EXPECT_EQ(forged.Cookie("_ctx"), "*");

  // The server keeps serving after a body too large to take.
  Send(port_, {"POST", hello, "Content-Length: 99999999999\r\n"});
  // The reply to the oversized request is not looked at; what counts is that the next one, on a
  // new connection, is answered as usual.
  EXPECT_EQ(Send(port_, {"GET", hello}).status, 200);

  testkit::RunProgram(install_.File("morvanta"), {"stop"});
  for (int i = 0; i < 1000 && install_.Exists("process.id"); ++i) ::usleep(10000);
  const std::string journal = ServerJournal();
  for (const char* line :
       {"Запрос (ServerHttp) с адреса 127.0.0.2 (черная)", "Недопустимый HTTP метод 1",
        "Служба /settings.ini не идентифицирована",
        "Запрос ACME: /.well-known/acme-challenge/tok-1", "Файл ACME найден, возвращаем",
        "Файл ACME не найден", "Некорректный запрос ACME", "user-password=******&x=visible",
        "Ошибка при обработке запроса (/app): Unknown"})
    EXPECT_NE(journal.find(line), std::string::npos) << line << "\n" << journal;
  // The masked form is among the lines required above; this makes sure the password of the /login
  // row is not also written in some other line.
  EXPECT_EQ(journal.find("abc123"), std::string::npos);
}

// Follows one session from sign-in through online services to the offline queue, with two altered
// or foreign tokens in between. Those are sent in their own Cookie header, so the valid session
// stays usable for the steps after them.
TEST_F(RequestDispatchTest, ASignedInUserCallsServicesAndQueuesOfflineRequests) {
  const Reply login =
      Send(port_, {"POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
                   "user-name=demo&user-password=demo-Velistra-2026"});
  // Fatal, because without the cookies of this reply the later steps would fail for reasons that
  // have nothing to do with them.
  ASSERT_EQ(login.status, 200) << login.body << ServerJournal();
  ASSERT_FALSE(login.Cookie("_ctx").empty());
  const std::string session =
      "Cookie: _ctx=" + login.Cookie("_ctx") + "; _crt=" + login.Cookie("_crt") + "\r\n";

  Reply r = Send(port_, {"GET", "/webservice/app.demo/execute?action=hello", session});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"signedIn\":\"true\""), std::string::npos) << r.body;

  // A service without a native handler runs its script, here for the signed-in user.
  r = Send(port_, {"POST", "/webservice/app.demo/execute?action=profile", session});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"login\":\"demo\",\"name\":\"Демо\""), std::string::npos) << r.body;

  // A signature that does not match leaves the request anonymous.
  std::string token = login.Cookie("_ctx");
  // Ten characters from the end lies within the last part of the token, the signature. The very
  // last character is avoided because in base64url it can carry unused bits, and changing those
  // alone could decode to the same signature.
  char& c = token[token.size() - 10];
  // Picks a letter that differs from the present one in any case: A becomes B, everything else
  // becomes A.
  c = c == 'A' ? 'B' : 'A';
  r = Send(port_,
           {"GET", "/webservice/app.demo/execute?action=hello", "Cookie: _ctx=" + token + "\r\n"});
  // Still 200, since this service also answers guests; only the signedIn value tells that the
  // token was not accepted.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"signedIn\":\"false\""), std::string::npos) << r.body;

  // A token of an issuer whose key this server does not have.
  const std::string foreign =
      "eyJhbGciOiJSUzUxMiIsInR5cCI6IkpXVCJ9."                    // {"alg":"RS512","typ":"JWT"}
      "eyJpc3MiOiJvdGhlciIsImlhdCI6MSwiZXhwIjo0MTAyNDQ0ODAwfQ."  // iss other
      "c2ln";
  r = Send(port_, {"GET", "/webservice/app.demo/execute?action=hello",
                   "Cookie: _ctx=" + foreign + "\r\n"});
  // Unlike a wrong signature, an unknown issuer is an error, and the message names that issuer.
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("other"), std::string::npos) << r.body;

  // Offline: queued under htdata-in and answered with the queue id.
  r = Send(port_, {"POST", "/webservice/app.demo/execute?action=import",
                   session + "Content-Type: application/json\r\n", "{\"pupils\":3}"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.contentType.starts_with("application/json"));
  const std::string prefix = "{\"status\": \"1\", \"queue_id\": \"";
  ASSERT_TRUE(r.body.starts_with(prefix)) << r.body;
  // The id is the 36 characters after the prefix, and it is also the base name of the files the
  // request is stored in.
  const std::string id = r.body.substr(prefix.size(), 36);
  const std::string queue = "htdata-in/app.demo/import/";
  // The queue keeps two files per request: .pst has the body byte for byte, .req has the
  // parameters.
  EXPECT_EQ(install_.Read(queue + id + ".pst"), "{\"pupils\":3}");
  EXPECT_NE(install_.Read(queue + id + ".req").find("action=import"), std::string::npos);

  r = Send(port_, {"POST", "/webservice/app.demo/execute?action=import",
                   session + "Accept: application/soap+xml\r\n", "<x/>"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.contentType.starts_with("application/soap+xml"));
  // The same service answers in XML when the client asks for SOAP. "<queueId>" has nine
  // characters, so the id starts at at + 9.
  const size_t at = r.body.find("<queueId>");
  ASSERT_NE(at, std::string::npos) << r.body;
  EXPECT_TRUE(install_.Exists(queue + r.body.substr(at + 9, 36) + ".req"));
  EXPECT_NE(r.body.find("<result>1</result>"), std::string::npos);
}

// Journals through the server: the PDF of one and the archive of several,
// for a user with the journals' module.
TEST_F(RequestDispatchTest, ClassJournalsArePrintedAsPdfAndAsAnArchive) {
  Exec("insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (1, 'app.cj', 1)");
  // Path and value of each row of the journal to print. A null pointer is stored as SQL null,
  // which differs from the empty text given for the subject name.
  const std::pair<const char*, const char*> rows[] = {{"journal", nullptr},
                                                      {"journal:name", "9В"},
                                                      {"journal:subject_name", ""},
                                                      {"journal:type", "0"},
                                                      {"journal:type_name", "Журнал"},
                                                      {"journal:ou_type", "S"},
                                                      {"journal:period_name", "2026/2027"},
                                                      {"journal:teacher_name", "Орлова Е.В."},
                                                      {"students", nullptr},
                                                      {"marks", nullptr},
                                                      {"lessons", nullptr}};
  // Numbers the rows from 0 to 10 in the order of the array. The journal's key, 77, is the id the
  // requests below ask for.
  int seq = 0;
  for (const auto& [path, value] : rows)
    Exec("insert into CJ_PRINT_ROWS (CJ_ID, OWNER_ID, SEQ, PATH, VAL) values (77, '1', " +
         std::to_string(seq++) + ", '" + path + "', " +
         (value ? "'" + std::string(value) + "'" : std::string("null")) + ")");
  const Reply login =
      Send(port_, {"POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
                   "user-name=demo&user-password=demo-Velistra-2026"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string session =
      "Cookie: _ctx=" + login.Cookie("_ctx") + "; _crt=" + login.Cookie("_crt") + "\r\n";
  const std::string base = "/webservice/app.cj/execute?action=";

  Reply r = Send(port_, {"GET", base + "print&id=77", session});
  ASSERT_EQ(r.status, 200) << r.body;
  // "application/pdf" and "application/zip" both have 15 characters, so parameters after the type
  // are left out of the comparison.
  EXPECT_EQ(r.contentType.substr(0, 15), "application/pdf");
  EXPECT_TRUE(r.body.starts_with("%PDF-")) << r.body.substr(0, 200);
  // Asking for the same journal twice forces a name clash: the second copy must get " (2)" in its
  // name. The name can be searched for in the raw reply because a zip archive does not compress
  // its file names.
  r = Send(port_, {"GET", base + "print_list&id=77,77", session});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType.substr(0, 15), "application/zip");
  EXPECT_TRUE(r.body.starts_with("PK")) << r.body.substr(0, 200);
  EXPECT_NE(r.body.find("9В (2).pdf"), std::string::npos);

  r = Send(port_, {"GET", base + "print", session});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Не указан id журнала"), std::string::npos) << r.body;
  // The same request that succeeded above, now without cookies: the service asks for a sign-in
  // first.
  r = Send(port_, {"GET", base + "print&id=77"});
  EXPECT_EQ(r.status, 401) << r.body;
}

// Line breaks and "=" in what a client sends cannot add lines to a queued
// request: the handler reads the server's own values and the client's as sent.
TEST_F(RequestDispatchTest, QueuedRequestsKeepClientTextInsideItsOwnLines) {
  const Reply login =
      Send(port_, {"POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
                   "user-name=demo&user-password=demo-Velistra-2026"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string session = "Cookie: _ctx=" + login.Cookie("_ctx") + "\r\n";
  const std::string forged = "%3D9%0D%0A_SourceAddress%3D10.9.9.9%0D%0Azone%3D9";
  struct Case {
    const char* what;
    std::string query;  // after action=import
    std::string note;   // the value the handler must read
  } cases[] = {
      {"CR LF", "&note=hello%0D%0Azone" + forged,
       "hello\r\nzone=9\r\n_SourceAddress=10.9.9.9\r\nzone=9"},
      {"CR", "&note=a%0Dzone%3D9%0D_SourceAddress%3D10.9.9.9",
       "a\rzone=9\r_SourceAddress=10.9.9.9"},
      {"LF", "&note=a%0Azone%3D9%0A_SourceAddress%3D10.9.9.9",
       "a\nzone=9\n_SourceAddress=10.9.9.9"},
      {"= in a name", "&zone%3D9%26_SourceAddress%3D10.9.9.9=x&note=n", "n"},
  };
  // The server's own zone is not known beforehand: the first case records it and the later ones
  // must read the same. For the first case the comparison with "9" is what detects a forged value.
  std::string zone;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = Send(port_, {"POST", "/webservice/app.demo/execute?action=import" + c.query,
                                 session + "Content-Type: application/json\r\n", "{}"});
    ASSERT_EQ(r.status, 200) << r.body;
    // From the q of queue_id, eight letters and the four characters of quote, colon, space and
    // quote lead to the id, hence 12.
    const std::string id = r.body.substr(r.body.find("queue_id") + 12, 36);
    TStringList params;
    // Reads the file the server wrote with LoadQueuedParams, so writing and reading are checked
    // together rather than the file's text.
    LoadQueuedParams(install_.File("htdata-in/app.demo/import/" + id + ".req"), params);
    EXPECT_EQ(params.Values("note"), c.note);
    EXPECT_EQ(params.Values("_SourceAddress"), "127.0.0.1");
    if (zone.empty()) zone = params.Values("zone");
    EXPECT_EQ(params.Values("zone"), zone);
    EXPECT_NE(zone, "9");
  }
}

// A fixed-credential service reads the credentials from a body too large to
// keep in memory, and the queue gets the whole body.
TEST_F(RequestDispatchTest, FixedCredentialsAreFoundInALargeBody) {
  // The credentials come first and 2 MiB of filler follow, so finding them must not cost the rest
  // of the body: the stored file is compared with the whole text.
  const std::string body = "<push><login>pusher</login><password>Push-Secret-1</password>" +
                           std::string(2 << 20, 'x') + "</push>";
  Reply r = Send(port_, {"POST", "/webservice/app.fx/execute", "", body});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.body.substr(r.body.find("queue_id") + 12, 36);
  EXPECT_EQ(install_.Read("htdata-in/app.fx/push/" + id + ".pst"), body);

  std::string wrong = body;
  // Changes a single letter and keeps the length, so the two requests differ in nothing but the
  // password.
  wrong.replace(wrong.find("Push-Secret-1"), 1, "Q");
  r = Send(port_, {"POST", "/webservice/app.fx/execute", "", wrong});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(r.body.find("Неверные реквизиты доступа"), std::string::npos) << r.body;
}

// Files the cache does not hold are sent from disk: four parallel downloads
// of a large file leave the server's peak memory where it was.
TEST_F(RequestDispatchTest, UncachedFilesAreStreamedFromDisk) {
  // 300 MiB, far above the growth allowed at the end: even one copy of the file held in memory
  // would break the limit.
  constexpr int64_t kSize = 300ll << 20;
  { std::ofstream out(install_.File("htdocs/js/big.bin")); }
  // resize_file needs an existing file, which is why an empty one is created and closed just
  // before.
  fs::resize_file(install_.File("htdocs/js/big.bin"), kSize);  // sparse: no disk needed
  const std::string pid =
      install_.Read("process.id").substr(0, install_.Read("process.id").find_first_of("\r\n"));
  // VmHWM is the highest resident memory the process has reached so far. Unlike VmRSS it does not
  // fall again, so a short peak during the downloads is still visible after them.
  const int64_t before = ProcessStatusKb(pid, "VmHWM");
  ASSERT_GT(before, 0);
  // Sized before the threads start: each of them writes through a reference to its own element,
  // and a growing vector would leave those references dangling.
  std::vector<int64_t> lengths(4);
  std::vector<std::thread> threads;
  for (int64_t& length : lengths)
    threads.emplace_back([&] { length = DownloadLength(port_, "/js/big.bin"); });
  for (std::thread& t : threads) t.join();
  for (int64_t length : lengths) EXPECT_EQ(length, kSize);
  const int64_t after = ProcessStatusKb(pid, "VmHWM");
  // Both values are in kB, so 64 << 10 is 65536 kB, or 64 MiB, for four downloads that together
  // come to 1200 MiB.
  EXPECT_LT(after - before, 64 << 10) << before << " kB before, " << after << " kB after";
}

// Signing in again through the authorization server ends the current
// session with one journal line.
TEST_F(RequestDispatchTest, RemoteSignInJournalsTheEndOfTheSessionOnce) {
  const Reply login =
      Send(port_, {"POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
                   "user-name=demo&user-password=demo-Velistra-2026"});
  ASSERT_EQ(login.status, 200) << login.body;
  const Reply r = Send(port_, {"GET", "/auth", "Cookie: _ctx=" + login.Cookie("_ctx") + "\r\n"});
  // Send does not follow redirects, so the 302 itself is seen and the authorization server is
  // never contacted by the test.
  EXPECT_EQ(r.status, 302);
  testkit::RunProgram(install_.File("morvanta"), {"stop"});
  for (int i = 0; i < 1000 && install_.Exists("process.id"); ++i) ::usleep(10000);
  const std::string journal = ServerJournal();
  // Counts the occurrences, moving one character past the last hit each time; a plain search would
  // not tell one line from two.
  size_t count = 0;
  for (size_t at = journal.find("Logout.OnRemoteAuth"); at != std::string::npos;
       at = journal.find("Logout.OnRemoteAuth", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << journal;
}

// A script that frees a node an outgoing call took, or writes at the top of the 64-bit range,
// gets a script error; the server answers it and goes on serving.
TEST_F(RequestDispatchTest, ScriptFaultsAreErrorsAndTheServerKeepsServing) {
  const std::string faults = "/webservice/app.faults/execute?action=";
  // The second round shows that the first left the server able to run both scripts and report the
  // same errors again.
  for (int round = 0; round < 2; ++round) {
    const Reply node = Send(port_, {"GET", faults + "node"});
    EXPECT_EQ(node.status, 500);
    EXPECT_NE(node.body.find("TXmlNode\\u0022 has been freed"), std::string::npos) << node.body;
    const Reply stream = Send(port_, {"GET", faults + "stream"});
    EXPECT_EQ(stream.status, 500);
    EXPECT_NE(stream.body.find("Stream write error"), std::string::npos) << stream.body;
  }
  const Reply hello = Send(port_, {"GET", "/webservice/app.demo/execute?action=hello"});
  EXPECT_EQ(hello.status, 200) << hello.body;
}

// A fresh installation: the web administrator signs in as the README shows
// and reads the task list and the journal, with no rows stored for it.
TEST_F(RequestDispatchTest, TheWebAdministratorOfAFreshInstallationListsTheTasks) {
  // Checked before the sign-in to prove the premise: the administrator's access below cannot come
  // from stored module rows.
  EXPECT_EQ(Scalar("select count(*) from DC_USER_MODULES where USER_ID = -1"), "0");
  // Sends the sign-in as JSON, where the other tests send a form; the name and password are those
  // written to settings.ini.
  const Reply login = Send(port_, {"POST", "/login", "Content-Type: application/json\r\n",
                                   "{\"name\":\"admin\",\"password\":\"Admin-Secret-9\"}"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string session =
      "Cookie: _ctx=" + login.Cookie("_ctx") + "; _crt=" + login.Cookie("_crt") + "\r\n";
  Reply r = Send(port_, {"GET", "/webservice/app.admin/execute?action=status", session});
  EXPECT_EQ(r.status, 200) << r.body;
  // The refusal text is looked for separately because a status of 200 alone would not rule it out.
  EXPECT_EQ(r.body.find("Отказано"), std::string::npos) << r.body;
  r = Send(port_, {"GET", "/webservice/app.admin/execute?action=log-all", session});
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_TRUE(r.body.starts_with("PK"));
}

// Failed sign-ins are answered after their delay without holding the
// server's threads: a static file is served while 110 of them wait.
TEST_F(RequestDispatchTest, FailedSignInsWaitWithoutHoldingThreads) {
  std::vector<int> sockets;
  const std::string body = "this body is not JSON at all";
  const std::string text =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: text/plain\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Sends all the sign-ins without reading a reply, so the connections stay open and wait
  // together. ListenQueue in the settings leaves room for this many at once.
  for (int i = 0; i < 110; ++i) {
    const int s = OpenConnection(port_, 20);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::send(s, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    sockets.push_back(s);
  }
  EXPECT_EQ(Send(port_, {"GET", "/style/main.css"}).status, 200);
  // Shows that the file really was served during the wait. MSG_DONTWAIT returns at once when
  // nothing has come, and MSG_PEEK leaves a byte that has come in place for the full read below.
  // One early reply would mean the sign-ins were no longer all waiting.
  int early = 0;
  for (int s : sockets) {
    char byte;
    if (::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++early;
  }
  EXPECT_EQ(early, 0) << "sign-in replies before the static file";
  // The delayed replies must still come: each socket is read until the server closes it or 20
  // seconds pass without data, and has to hold a 401.
  for (int s : sockets) {
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(n));
    ::close(s);
    EXPECT_TRUE(in.starts_with("HTTP/1.1 401")) << in.substr(0, 100);
  }
}

}  // namespace
}  // namespace morvanta
