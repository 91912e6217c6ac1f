// Outgoing transfers beyond plain HTTP: read time-outs in real time over
// HTTP, FTP and mail, FTP uploads, multipart bodies and one mail connection
// for several messages.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/HttpClient.h"
#include "platform/http/HttpMultipart.h"
#include "platform/rtl/Streams.h"
#include "testkit/FtpPeer.h"
#include "testkit/MailPeer.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds of a time-out as this side sees it: curl's clock and ours round apart by a
// millisecond, and a loaded machine delivers late; still far below any default limit.
constexpr int64_t kEarlySlackMs = 20;
constexpr int64_t kLateSlackMs = 10000;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Answers one request with steps of (pause, bytes) in real time, then keeps
// the connection open and silent until the test ends.
class PacedPeer {
 public:
  struct Step {
    int pauseMs;
    std::string bytes;
  };
  // The socket listens before the constructor returns, so a client may connect to Url() at once;
  // the kernel queues it until Serve reaches accept.
  explicit PacedPeer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listen_ = testkit::ListenOnLoopback(port_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdowns wake a thread blocked in accept or read, while a pause between steps is slept
  // out before the join returns. The descriptors are closed after the join, since a number closed
  // earlier could be reused for another socket while Serve still works with it.
  ~PacedPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (conn_ >= 0) ::close(conn_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve() {
    conn_ = ::accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, size_t(n));
    }
    for (const Step& s : steps_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs));
      // MSG_NOSIGNAL turns a write to a client that has already timed out and closed into a plain
      // error; without it SIGPIPE would end the whole test program.
      if (::send(conn_, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0) return;
    }
    // Reading on holds the connection open in silence. Closing here would show the client an end
    // of stream, which is a different failure. The loop ends once the client closes or the
    // destructor shuts the socket down.
    while (::read(conn_, buf, sizeof buf) > 0) {
    }
  }

  std::vector<Step> steps_;
  int port_ = 0;
  int listen_ = -1;
  std::atomic<int> conn_{-1};  // set by the serving thread, read by the destructor
  std::thread thread_;
};

// Five bytes are promised, so a client that gets these headers alone has to keep waiting for a
// body; the completing cases supply "abcde".
const std::string kHeaders = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

TEST(ReadTimeouts, CountMillisecondsWithoutAByteInRealTime) {
  struct Case {
    const char* name;
    std::vector<PacedPeer::Step> steps;
    int64_t timeoutMs;
    bool completes;
  };
  // The limit runs from the last byte received, not from the start: the third case takes 5 x 300 =
  // 1500 ms in total, beyond its limit of 1000, yet must complete because the gaps are about 300
  // ms.
  const Case cases[] = {
      {"silent after the headers, 250 ms", {{0, kHeaders}}, 250, false},
      {"silent after the headers, 1 s", {{0, kHeaders}}, 1000, false},
      {"a byte every 300 ms",
       {{0, kHeaders}, {300, "a"}, {300, "b"}, {300, "c"}, {300, "d"}, {300, "e"}},
       1000,
       true},
      {"a reply after 400 ms", {{400, kHeaders + "abcde"}}, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedPeer peer(c.steps);
    THttpRequest r;
    r.url = peer.Url();
    r.readTimeoutMs = c.timeoutMs;
    const auto start = Clock::now();
    try {
      THttpResponse reply = HttpSend(r);
      EXPECT_TRUE(c.completes);
      EXPECT_EQ(reply.body, "abcde");
    } catch (const ENetworkError& e) {
      const int64_t elapsed = MsSince(start);
      EXPECT_FALSE(c.completes) << e.Message();
      // 110 is ETIMEDOUT on Linux.
      EXPECT_EQ(e.SystemError(), 110);
      EXPECT_NE(e.Message().find("timed out"), std::string::npos) << e.Message();
      EXPECT_GE(elapsed, c.timeoutMs - kEarlySlackMs);
      EXPECT_LT(elapsed, c.timeoutMs + kLateSlackMs);
    }
  }
}

// In both protocols the server speaks first, so a client that has connected to the silent peer
// waits for a greeting. The read limit has to end that wait too, before login or data transfer
// begins.
TEST(ReadTimeouts, AServerThatNeverGreetsOverFtpAndMail) {
  testkit::SilentPeer silent;
  TStringStream source("data");
  TFtpRequest ftp;
  ftp.url = "ftp://127.0.0.1:" + std::to_string(silent.Port()) + "/x.txt";
  ftp.user = "u";
  ftp.password = "p";
  ftp.source = &source;
  ftp.readTimeoutMs = 1000;
  TMailServer mail;
  mail.host = "127.0.0.1";
  mail.port = silent.Port();
  mail.tls = TMailTls::None;
  mail.auth = TMailAuth::None;
  mail.timeoutMs = 1000;
  const std::function<void()> calls[] = {
      [&] { FtpUpload(ftp); },
      [&] { SendMail(mail, "a@example.org", {"b@example.org"}, "Subject: x\r\n\r\nx\r\n"); },
  };
  for (const auto& call : calls) {
    const auto start = Clock::now();
    try {
      call();
      ADD_FAILURE() << "no time-out";
    } catch (const ENetworkError& e) {
      EXPECT_EQ(e.SystemError(), 110) << e.Message();
      const int64_t elapsed = MsSince(start);
      EXPECT_GE(elapsed, 1000 - kEarlySlackMs);
      EXPECT_LT(elapsed, 1000 + kLateSlackMs);
    }
  }
}

// rfind with start 0 tries the match at index 0 and nowhere else, which makes it a prefix test:
// "MKD pass" finds "MKD pass/a" but not "XMKD pass".
bool Contains(const std::vector<std::string>& commands, std::string_view prefix) {
  for (const auto& c : commands) {
    if (c.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(FtpUpload, StoresIntoNewFoldersPassiveAndActive) {
  testkit::FtpPeer peer;
  std::string bytes;
  // The factor 7 runs through the byte values, and i / 255 shifts the pattern as it goes on, so a
  // lost or repeated block is likely to show. NUL, CR and LF occur within the first 255 bytes and
  // would expose a transfer in text mode.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 + i / 255);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TStringStream source("skipped" + bytes);
    source.SetPosition(7);  // from the position on
    TFtpRequest r;
    const std::string folder = passive ? "pass/a/b" : "act/c";
    r.url = peer.Url() + "/" + folder + "/file.bin";
    r.user = peer.User();
    r.password = peer.Password();
    r.passive = passive;
    r.source = &source;
    r.readTimeoutMs = 10000;
    FtpUpload(r);
    EXPECT_EQ(testkit::ReadFile(peer.Root() + "/" + folder + "/file.bin"), bytes);
  }
  const auto commands = peer.Commands();
  EXPECT_TRUE(Contains(commands, "EPSV") || Contains(commands, "PASV"));
  EXPECT_TRUE(Contains(commands, "EPRT") || Contains(commands, "PORT "));
  EXPECT_TRUE(Contains(commands, "MKD pass"));

  TStringStream empty("");
  TFtpRequest r;
  r.url = peer.Url() + "/empty.txt";
  r.user = peer.User();
  r.password = peer.Password();
  r.source = &empty;
  FtpUpload(r);
  EXPECT_TRUE(std::filesystem::exists(peer.Root() + "/empty.txt"));
  EXPECT_EQ(testkit::ReadFile(peer.Root() + "/empty.txt"), "");
}

TEST(FtpUpload, RefusalsAndTransportFailures) {
  testkit::FtpPeer peer;
  TStringStream source("data");
  TFtpRequest r;
  r.url = peer.Url() + "/x.txt";
  r.user = peer.User();
  r.password = "wrong";
  r.source = &source;
  // The refusal must come as an exception whose text starts with the FTP reply code 530, not
  // logged in. The ENetworkError handler stands first so that a refusal reported as a transport
  // error fails the test.
  try {
    FtpUpload(r);
    ADD_FAILURE() << "stored with a wrong password";
  } catch (const ENetworkError& e) {
    ADD_FAILURE() << e.Message();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().rfind("530", 0), 0u) << e.Message();
  }
  r.url = "ftp://127.0.0.1:" + std::to_string(testkit::FreeTcpPort()) + "/x.txt";
  r.password = peer.Password();
  try {
    FtpUpload(r);
    ADD_FAILURE() << "no error";
  } catch (const ENetworkError& e) {
    // 111 is ECONNREFUSED on Linux: nobody listens on the chosen port.
    EXPECT_EQ(e.SystemError(), 111) << e.Message();
  }
}

// A source that promises more bytes than it gives.
class ShortStream : public TStream {
 public:
  // A first Read of 100 bytes returns the 9 bytes of kText and the next returns 0, although Size
  // reports 1000.
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::clamp<int64_t>(int64_t(kText.size()) - position_, 0, count);
    std::memcpy(buffer, kText.data() + position_, size_t(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    position_ = origin == TSeekOrigin::soBeginning ? offset : position_ + offset;
    return position_;
  }
  int64_t Size() override { return 1000; }

 private:
  const std::string kText = "only this";
  int64_t position_ = 0;
};

// The body read back through Python's email package: one line per part,
// "name|filename|content type|hex of the data".
std::string ParsedByPython(THttpMultipartBody& body) {
  body.SetPosition(0);
  testkit::RunOptions options;
  options.input = "Content-Type: " + body.ContentType() + "\r\n\r\n" + body.ReadRest();
  const char* script =
      "import sys, email, email.policy\n"
      "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.HTTP)\n"
      "for p in m.iter_parts():\n"
      "    d = p.get_payload(decode=True) or b''\n"
      "    print('%s|%s|%s|%s' % (p.get_param('name', header='content-disposition'),\n"
      "          p.get_filename(), p.get_content_type(), d.hex()))\n";
  auto r = testkit::RunProgram("/usr/bin/python3", {"-c", script}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Through unsigned char a byte such as 0xff gives the indexes 15 and 15; a signed char would
  // make c >> 4 negative. The lower-case digits match Python's hex().
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(MultipartBody, ReadsBackAsWrittenWithNoForgedHeaders) {
  // The length is given because a string built from the bare literal would stop at the NUL. The
  // bytes imitate a boundary line, to show that data is not taken for structure.
  const std::string binary = std::string("\r\n--not a boundary\r\n\0\xff", 23) + "--\r\n";
  TStringStream file("prefix" + binary);
  file.SetPosition(6);
  THttpMultipartBody body;
  body.AddField("plain", "value");
  // Left as it is, the CR LF in this name would end the header line and start a header of its own.
  // The expected text below shows the quote, CR and LF as %22, %0D and %0A.
  body.AddField("a\"b\r\nX-Forged: 1", "v2");
  body.AddFile("upload", "report \"final\".bin", "application/octet-stream", file);
  const std::string parsed = ParsedByPython(body);
  EXPECT_EQ(parsed, "plain|None|text/plain|" + Hex("value") + "\n" +
                        "a%22b%0D%0AX-Forged: 1|None|text/plain|" + Hex("v2") + "\n" +
                        "upload|report %22final%22.bin|application/octet-stream|" + Hex(binary) +
                        "\n");
  EXPECT_EQ(body.ContentType(), "multipart/form-data; boundary=" + body.Boundary());
  EXPECT_EQ(body.Boundary().size(), 32u);
  THttpMultipartBody other;
  EXPECT_NE(other.Boundary(), body.Boundary());
  // Read in small pieces, the same bytes.
  body.SetPosition(0);
  const std::string whole = body.ReadRest();
  EXPECT_EQ(int64_t(whole.size()), body.Size());
  body.SetPosition(0);
  std::string pieces;
  // Seven bytes are fewer than the 32 of the boundary, so one boundary is spread over several
  // reads and the pieces cross from one part into the next.
  char buf[7];
  for (int64_t n; (n = body.Read(buf, sizeof buf)) > 0;) pieces.append(buf, size_t(n));
  EXPECT_EQ(pieces, whole);
}

TEST(MultipartBody, ASourceThatEndsEarlyFailsTheSend) {
  PacedPeer peer({});  // answers nothing: only the body's failure ends the send
  ShortStream shortSource;
  THttpMultipartBody body;
  body.AddFile("f", "f.bin", "", shortSource);
  THttpRequest r;
  r.method = "POST";
  r.url = peer.Url();
  r.bodyStream = &body;
  r.readTimeoutMs = 10000;
  SetHeader(r.headers, "Content-Type", body.ContentType());
  EXPECT_THROW(HttpSend(r), EReadError);
}

TEST(MailConnection, SeveralMessagesOverOneConnection) {
  testkit::MailPeer peer;
  TMailServer server;
  server.host = "127.0.0.1";
  server.port = peer.Port();
  server.tls = TMailTls::None;
  server.auth = TMailAuth::None;
  server.timeoutMs = 5000;
  TMailConnection connection(server);
  // The recipient with a line break is refused between messages two and three. The third message
  // must still go out on the same connection, so the refusal may not spoil it.
  for (int i = 1; i <= 3; ++i) {
    connection.Send("a@example.org", {"b@example.org"},
                    "Subject: n" + std::to_string(i) + "\r\n\r\nbody\r\n");
    if (i == 2) {
      EXPECT_THROW(connection.Send("a@example.org", {"c@example.org\r\nRCPT TO:<x@y>"}, "x"),
                   Exception);
    }
  }
  ASSERT_TRUE(peer.WaitForMessages(3, 10000));
  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 3u);
  // The messages sent have no X-Peer line of their own. An absent line gives an empty string, and
  // three empty strings would compare equal, hence the check on the first one below.
  auto peerLine = [](const std::string& m) {
    const size_t at = m.find("X-Peer:");
    return at == std::string::npos ? std::string() : m.substr(at, m.find('\n', at) - at);
  };
  EXPECT_FALSE(peerLine(messages[0]).empty()) << messages[0];
  EXPECT_EQ(peerLine(messages[0]), peerLine(messages[1]));
  EXPECT_EQ(peerLine(messages[1]), peerLine(messages[2]));
}

TEST(MailConnection, AStoppedServerRaisesWithoutHanging) {
  TMailServer server;
  server.host = "127.0.0.1";
  server.tls = TMailTls::None;
  server.auth = TMailAuth::None;
  server.timeoutMs = 5000;
  // Declared outside the block so that the connection outlives the peer: the first message goes
  // through, then the peer is destroyed at the closing brace and the next Send meets a dead
  // connection.
  std::unique_ptr<TMailConnection> connection;
  {
    testkit::MailPeer peer;
    server.port = peer.Port();
    connection = std::make_unique<TMailConnection>(server);
    connection->Send("a@example.org", {"b@example.org"}, "Subject: 1\r\n\r\nx\r\n");
  }
  EXPECT_THROW(connection->Send("a@example.org", {"b@example.org"}, "Subject: 2\r\n\r\nx\r\n"),
               ENetworkError);
}

}  // namespace
}  // namespace morvanta
