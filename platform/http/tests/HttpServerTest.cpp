#include "platform/http/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "testkit/TempDir.h"
#include "testkit/TestCA.h"

namespace morvanta {
namespace {

struct RawReply {
  std::string statusLine;
  THttpHeaders headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (SameTextAscii(n, name)) return v;
    return {};
  }
};

// A client socket that writes bytes as given and reads replies one by one.
// Reads give up after 20 s so that a fault fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // From here on, bytes go through ssl (a connected TLS client on Fd()).
  void UseTls(SSL* ssl) { ssl_ = ssl; }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                       : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(size_t(n));
    }
  }

  // One reply; a HEAD reply has no body whatever its Content-Length says.
  RawReply Read(bool head = false) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) throw std::runtime_error("closed before a reply: " + pending_);
    RawReply r;
    std::string_view text(pending_.data(), end);
    size_t eol = text.find("\r\n");
    r.statusLine = std::string(text.substr(0, eol));
    while (eol != std::string_view::npos) {
      text.remove_prefix(eol + 2);
      eol = text.find("\r\n");
      std::string_view line = text.substr(0, eol);
      size_t colon = line.find(':');
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(line.substr(colon + 2)));
    }
    pending_.erase(0, end + 4);
    size_t length = head ? 0 : std::stoul("0" + r.Header("Content-Length"));
    while (pending_.size() < length)
      if (!Fill()) throw std::runtime_error("closed inside a body");
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // Everything until the server closes.
  std::string ReadToEof() {
    while (Fill()) {
    }
    return std::exchange(pending_, {});
  }

  int Fd() const { return fd_; }

 private:
  bool Fill() {
    char buf[16384];
    ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) throw std::runtime_error("no answer from the server");
    if (n <= 0) return false;
    pending_.append(buf, size_t(n));
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

std::string Get(const std::string& path, const std::string& extra = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string JoinParams(const THttpRequestInfo& r) {
  std::string out;
  for (const auto& [n, v] : r.Params) out += n + "=" + v + ";";
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    options.name = "ServerHttp";
    options.bindAddress = "127.0.0.1";
    // Echoes what was parsed so that tests can check it.
    onGet = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = rq.Command + " " + rq.Document + " " + JoinParams(rq) + " " + rq.Body;
    };
  }

  void Start() {
    server = std::make_unique<THttpServer>(options);
    server->OnCommandGet = onGet;
    server->OnCommandOther = onOther;
    server->OnConnect = [this](const THttpServer::TPeer&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++connects;
    };
    server->OnDisconnect = [this](const THttpServer::TPeer&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++disconnects;
      changed.notify_all();
    };
    server->OnException = [this](const THttpServer::TPeer&, const std::string& kind,
                                 const std::string& message) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        exceptions.push_back(kind + ": " + message);
      }
      if (onException) onException(message);
    };
    server->OnListenerException = [this](const std::string& kind, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex);
      listenerExceptions.push_back(kind + ": " + message);
    };
    server->Start();
  }

  std::string Url(const std::string& path) const {
    return std::string(options.tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(server->Port()) + path;
  }

  // Waits (bounded, as a guard against hanging) until n connections ended.
  void WaitDisconnects(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return disconnects >= n; }));
  }

  std::vector<std::string> Exceptions() {
    std::lock_guard<std::mutex> lock(mutex);
    return exceptions;
  }

  std::vector<std::string> ListenerExceptions() {
    std::lock_guard<std::mutex> lock(mutex);
    return listenerExceptions;
  }

  THttpServerOptions options;
  std::function<void(const THttpServer::TPeer&, THttpRequestInfo&, THttpResponseInfo&)> onGet,
      onOther;
  // Called on the connection's thread after a journal line is kept.
  std::function<void(const std::string& message)> onException;
  std::mutex mutex;
  std::condition_variable changed;
  int connects = 0, disconnects = 0;
  std::vector<std::string> exceptions, listenerExceptions;
  // Last, so that it stops before what its callbacks use goes away.
  std::unique_ptr<THttpServer> server;
};

TEST_F(HttpServerTest, ParsesPathQueryAndFormParameters) {
  onGet = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    rs.ContentText = rq.Command + "|" + rq.Document + "|" + rq.QueryParams + "|" + JoinParams(rq) +
                     "|" + rq.Param("NAME") + "|" + (rq.HasParam("FLAG") ? "flag" : "-") + "|" +
                     rq.Body;
  };
  Start();
  THttpRequest get;
  get.url = Url("/a%20b/c+d?name=J%C3%BCrg+en&x=1&x=2&flag");
  THttpResponse r = HttpSend(get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "GET|/a b/c+d|name=J%C3%BCrg+en&x=1&x=2&flag|name=Jürg en;x=1;x=2;flag=;"
            "|Jürg en|flag|");

  THttpRequest post;
  post.method = "POST";
  post.url = Url("/f?q=1");
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}};
  post.body = "a=1+2&b=%26&&Name=%D0%AF";
  EXPECT_EQ(HttpSend(post).body, "POST|/f|q=1|q=1;a=1 2;b=&;Name=Я;|Я|-|" + post.body);

  post.headers = {{"Content-Type", "text/plain"}};
  post.body = "c=3";
  EXPECT_EQ(HttpSend(post).body, "POST|/f|q=1|q=1;||-|c=3");
}

TEST_F(HttpServerTest, LargeBodyInAndStreamedOut) {
  onGet = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    // Above the in-memory limit the body arrives as a file, not as text.
    if (!rq.PostStream || !rq.Body.empty()) throw Exception("body held in memory");
    auto stream = std::make_unique<TMemoryStream>();
    stream->CopyFrom(*rq.PostStream, 0);
    rs.ContentType = "application/octet-stream";
    rs.ContentStream = std::move(stream);  // sent from position 0
  };
  Start();
  THttpRequest post;
  post.method = "POST";
  post.url = Url("/upload");
  post.body.resize(3 * 1024 * 1024 + 7);
  for (size_t i = 0; i < post.body.size(); ++i) post.body[i] = static_cast<char>(i * 131 % 251);
  THttpResponse r = HttpSend(post);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(post.body.size()));
  EXPECT_TRUE(r.body == post.body);
}

// With no memory to spare for bodies, every body past its first 16 KiB is
// spooled; each still arrives whole and equal, and in Body when it is no
// longer than memoryBodyBytes (form parameters included), over TCP and TLS.
TEST_F(HttpServerTest, BodiesArriveWholeWhateverHoldsThem) {
  testkit::TestCA ca;
  SetExtraTrustedCAFile(ca.CAFile());
  testkit::TempDir spool;
  options.spoolFolder = spool.Path();
  options.memoryBodyBytes = 256 * 1024;
  options.memoryBodiesBytes = 0;
  onGet = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    std::string body = rq.Body;
    if (rq.PostStream) {
      body.resize(size_t(rq.PostStream->Size()));
      rq.PostStream->ReadBuffer(body.data(), int64_t(body.size()));
    }
    rs.ContentType = "application/octet-stream";
    rs.ContentText = std::string(rq.PostStream ? "stream " : "body ") + rq.Param("last") + " " +
                     std::to_string(body.size()) + "\n" + body;
  };
  const size_t sizes[] = {0, 1, 16 * 1024, 16 * 1024 + 1, 100 * 1000, 256 * 1024, 256 * 1024 + 1};
  for (bool tls : {false, true}) {
    options.tls = tls;
    options.certFile = ca.CertFile();
    options.keyFile = ca.KeyFile();
    Start();
    for (size_t size : sizes) {
      for (bool form : {false, true}) {
        THttpRequest post;
        post.method = "POST";
        post.url = Url("/up");
        post.body.resize(size);
        for (size_t i = 0; i < size; ++i) post.body[i] = static_cast<char>('a' + i * 7 % 23);
        if (form && size > 8) {
          post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
          post.body.replace(size - 7, 7, "&last=1");
        }
        const bool inMemory = size <= options.memoryBodyBytes;
        const std::string last = form && size > 8 && inMemory ? "1" : "";
        THttpResponse r = HttpSend(post);
        EXPECT_EQ(r.body, std::string(inMemory ? "body " : "stream ") + last + " " +
                              std::to_string(size) + "\n" + post.body)
            << (tls ? "TLS " : "TCP ") << size << (form ? " form" : "");
      }
    }
    if (!tls) {
      // Chunks cut anywhere by the socket, and a request right behind them.
      const std::string part(20000, 'c');
      const std::string stream =
          "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4e20\r\n" + part +
          "\r\n4e20;x=y\r\n" + part + "\r\n0\r\n\r\n" + Get("/next");
      RawClient c(server->Port());
      for (size_t at = 0; at < stream.size(); at += 997) c.Send(stream.substr(at, 997));
      EXPECT_EQ(c.Read().body, "body  40000\n" + part + part);
      EXPECT_EQ(c.Read().body, "body  0\n");
    }
    server.reset();
  }
  SetExtraTrustedCAFile("");
}

// A spool file the disk refuses (here: past the process's file size limit)
// fails its request with 500 and says why, whether the refusal meets the
// body's middle or only the last bytes held back for the file (small
// chunks are kept one by one).
TEST_F(HttpServerTest, ABodyTheDiskRefusesIsAnswered500) {
  testkit::TempDir spool;
  options.spoolFolder = spool.Path();
  options.memoryBodiesBytes = 0;
  Start();
  constexpr size_t kFileLimit = 64 * 1024;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  limited.rlim_cur = kFileLimit;
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  struct Case {
    size_t size;
    bool chunked;
    const char* status;
  };
  const Case cases[] = {
      {kFileLimit, false, "HTTP/1.1 200 OK"},
      {kFileLimit, true, "HTTP/1.1 200 OK"},
      {kFileLimit + 1, false, "HTTP/1.1 500 Internal Server Error"},
      {kFileLimit + 1, true, "HTTP/1.1 500 Internal Server Error"},
      {2 * kFileLimit, true, "HTTP/1.1 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    std::string request = "POST /up HTTP/1.1\r\nHost: h\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < c.size; at += 1000) {
        const size_t n = std::min<size_t>(1000, c.size - at);
        char head[16];
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        request += head + std::string(n, 'b') + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request +=
          "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'b');
    }
    RawClient client(server->Port());
    client.Send(request);
    EXPECT_EQ(client.Read().statusLine, c.status) << c.size << (c.chunked ? " chunked" : "");
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(Exceptions(),
            std::vector<std::string>(3, "EWriteError: Cannot keep a request body: File too large"));
}

// A small reply must not wait for the client's delayed acknowledgement: the
// server's end of every connection has TCP_NODELAY.
TEST_F(HttpServerTest, ConnectionsSendWithoutDelay) {
  Start();
  RawClient c(server->Port());
  c.Send(Get("/"));
  EXPECT_EQ(c.Read().statusLine, "HTTP/1.1 200 OK");
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  ASSERT_EQ(::getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&mine), &length), 0);
  int found = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    length = sizeof peer;
    if (fd == c.Fd() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_port != mine.sin_port)
      continue;
    int noDelay = 0;
    length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_EQ(noDelay, 1);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(HttpServerTest, KeepAlivePipeliningAndHeadWithoutBody) {
  Start();
  RawClient c(server->Port());
  // Three requests in one write: each reply must be framed exactly.
  c.Send(Get("/one") + "HEAD /two HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/three?x=1"));
  EXPECT_EQ(c.Read().body, "GET /one  ");
  RawReply head = c.Read(true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(std::string("HEAD /two  ").size()));
  EXPECT_EQ(c.Read().body, "GET /three x=1; ");
  c.Send(Get("/four"));
  EXPECT_EQ(c.Read().body, "GET /four  ");
  // A long burst in one write is answered in order.
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += Get("/b" + std::to_string(i));
  c.Send(burst);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(c.Read().body, "GET /b" + std::to_string(i) + "  ");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(connects, 1);
}

// A read that fills its block may leave the next request in the socket:
// the wait after the reply must still see it, also on a connection that
// waited before (its reads then come from the socket's readiness alone).
TEST_F(HttpServerTest, ARequestBehindAFullReadIsAnswered) {
  Start();
  RawClient c(server->Port());
  const std::string head = "GET /full HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  for (size_t size : {size_t(4095), size_t(4096), size_t(4097), size_t(8192)}) {
    c.Send(Get("/idle"));  // the connection then waits for the next request
    ASSERT_EQ(c.Read().body, "GET /idle  ");
    const std::string full = head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(full.size(), size);
    c.Send(full + Get("/next"));
    EXPECT_EQ(c.Read().body, "GET /full  ") << size;
    EXPECT_EQ(c.Read().body, "GET /next  ") << size;
  }
}

TEST_F(HttpServerTest, SendsAnyStatusWithItsReason) {
  onGet = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    rs.ResponseNo = std::stoi(rq.Param("s"));
    rs.ResponseText = rq.Param("t");
  };
  Start();
  struct Case {
    std::string query, statusLine;
  } cases[] = {
      {"s=999", "HTTP/1.1 999 Unknown"},
      {"s=423", "HTTP/1.1 423 Locked"},
      {"s=404", "HTTP/1.1 404 Not Found"},
      {"s=200&t=Fine+indeed", "HTTP/1.1 200 Fine indeed"},
  };
  RawClient c(server->Port());
  for (const Case& k : cases) {
    c.Send(Get("/?" + k.query));
    EXPECT_EQ(c.Read().statusLine, k.statusLine) << k.query;
  }
  THttpRequest get;
  get.url = Url("/?s=999");
  EXPECT_EQ(HttpSend(get).status, 999);
}

TEST_F(HttpServerTest, WritesHeadersAndCookiesAndReadsCookies) {
  onGet = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    rs.ResponseNo = 302;
    rs.ContentType = "text/plain";
    rs.CharSet = "utf-8";
    rs.ContentText = rq.Cookie("a") + "|" + rq.Cookie("b") + "|" + rq.Cookie("A");
    rs.Location = "/next";
    rs.ServerSoftware = "Orn.Morvanta 1.0";
    rs.CustomHeaders = {{"X-Test", "1"}, {"X-Evil", "a\r\nInjected: 1"}};
    THttpCookie full;
    full.name = "s1";
    full.value = "v1";
    full.domain = "example.org";
    full.maxAgeSeconds = 60;
    full.httpOnly = full.secure = true;
    full.sameSite = "Lax";
    THttpCookie plain;
    plain.name = "s2";
    plain.value = "v2";
    plain.path = "/app";
    rs.Cookies = {full, plain};
  };
  Start();
  THttpRequest get;
  get.url = Url("/");
  get.headers = {{"Cookie", "a=1; b=x%20y"}};
  THttpResponse r = HttpSend(get);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "1|x%20y|");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("Location"), "/next");
  EXPECT_EQ(r.Header("Server"), "Orn.Morvanta 1.0");
  EXPECT_EQ(r.Header("X-Test"), "1");
  EXPECT_EQ(r.Header("X-Evil"), "a  Injected: 1");
  EXPECT_EQ(r.Header("Injected"), "");
  std::vector<std::string> setCookies;
  for (const auto& [n, v] : r.headers)
    if (SameTextAscii(n, "Set-Cookie")) setCookies.push_back(v);
  EXPECT_EQ(setCookies, (std::vector<std::string>{
                            "s1=v1; Path=/; Domain=example.org; Max-Age=60; HttpOnly; Secure; "
                            "SameSite=Lax",
                            "s2=v2; Path=/app"}));
}

TEST_F(HttpServerTest, OtherVerbsGoToTheirHandler) {
  onOther = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    if (rq.Command == "PROPFIND") rs.ResponseNo = 207;
    rs.CustomHeaders = {{"DAV", "1,2"}};
    rs.ContentText = rq.Command;
  };
  Start();
  RawClient c(server->Port());
  c.Send("OPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\nPROPFIND / HTTP/1.1\r\nHost: x\r\n\r\n");
  RawReply optionsReply = c.Read();
  EXPECT_EQ(optionsReply.Header("DAV"), "1,2");
  EXPECT_EQ(optionsReply.body, "OPTIONS");
  RawReply propfind = c.Read();
  EXPECT_EQ(propfind.statusLine, "HTTP/1.1 207 Multi-Status");
  EXPECT_EQ(propfind.body, "PROPFIND");
}

TEST_F(HttpServerTest, UnknownVerbWithoutHandlerIs405) {
  Start();
  RawClient c(server->Port());
  c.Send("BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n");
  RawReply r = c.Read();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(r.Header("Allow").find("GET"), std::string::npos);
}

TEST_F(HttpServerTest, MalformedRequestsAre400AndClose) {
  options.maxHeaderBytes = 8 * 1024;
  Start();
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n",
      // Lines that end in a bare LF, where a CRLF is waited for.
      "GET / HTTP/1.1\nHost: x\n\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\n\n",
  };
  for (const std::string& request : cases) {
    RawClient c(server->Port());
    c.Send(request);
    std::string reply = c.ReadToEof();
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 400 Bad ") << request.substr(0, 20);
  }
  RawClient ok(server->Port());
  ok.Send(Get("/"));
  EXPECT_EQ(ok.Read().statusLine, "HTTP/1.1 200 OK");
}

// The connection's reading over bytes: what is read and refused must not
// depend on how the stream is cut; the header bound covers the request line
// and the fields together even when they arrive at once.
TEST(HttpRequestReadingTest, TheSameRequestsWhateverThePieces) {
  THttpServerOptions limits;
  limits.maxHeaderBytes = 256;
  limits.maxBodyBytes = 4096;
  limits.memoryBodyBytes = 64;
  testkit::TempDir spool;
  limits.spoolFolder = spool.Path();
  const std::string requestLine = "GET /h HTTP/1.1\r\nHost: h\r\n";
  auto headerOf = [&](size_t size) {  // a whole header of size bytes
    const std::string head = requestLine + "X: ";
    return head + std::string(size - head.size() - 4, 'v') + "\r\n\r\n";
  };
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunkLine = [](char size, size_t length) {  // a chunk-size line of length bytes
    return std::string(1, size) + ";" + std::string(length - 2, 'e') + "\r\n";
  };
  auto trailerOf = [](size_t size) {  // a trailer section of size bytes
    return "X: " + std::string(size - 7, 't') + "\r\n\r\n";
  };
  const std::string chunkedBig =
      "POST /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" +
      std::string(0x50, 'b') + "\r\n0\r\n\r\n";
  struct Case {
    std::string stream;
    int status;
    std::string read;  // documents and bodies
  };
  const Case cases[] = {
      {headerOf(256), 0, "/h[] "},
      {headerOf(257), 400, ""},
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: "
       "3\r\n\r\nabc"
       "GET /c HTTP/1.0\r\n\r\nGET /never HTTP/1.1\r\nHost: h\r\n\r\n",
       0, "/a[] /b[abc] /c[] "},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       400, ""},
      {chunkedBig, 0, "/big[file " + std::string(0x50, 'b') + "] "},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\nx", 413, ""},
      // The host is named once in HTTP/1.1, and well formed.
      {"GET / HTTP/1.1\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, ""},
      {"GET /v6 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\nGET /empty HTTP/1.1\r\nHost:\r\n\r\n"
       "GET /port HTTP/1.1\r\nHost: school.example:443\r\n\r\n",
       0, "/v6[] /empty[] /port[] "},
      // Framing folded over lines, or with a coding besides chunked.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\t3\r\n\r\nabc", 400, ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n b\r\n\r\n", 400, ""},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 400,
       ""},
      {"POST /te HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", 0,
       "/te[z] "},
      // Lines end in CRLF, in the header and in a chunked body's framing.
      {"GET / HTTP/1.1\nHost: h\n\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: h\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: h\r\n\n", 400, ""},
      {chunked + "1\nz\n0\n\n", 400, ""},
      {chunked + "1\r\nz\n0\r\n\r\n", 400, ""},
      {chunked + "1;e\nf\r\nz\r\n0\r\n\r\n", 400, ""},
      {chunked + "1\r\nz\r\n0\r\nX: y\n\n", 400, ""},
      {chunked + "1\r\nz\r\n0\r\nX: y\r\n\n", 400, ""},
      // A chunk-size line is at most 4 KiB with its extensions; a trailer
      // section at most the header's bound.
      {chunked + chunkLine('1', 4096) + "z\r\n" + chunkLine('1', 4096) + "y\r\n" +
           chunkLine('0', 4096) + "\r\n",
       0, "/c[zy] "},
      {chunked + chunkLine('1', 4097) + "z\r\n0\r\n\r\n", 400, ""},
      {chunked + "1\r\nz\r\n" + chunkLine('1', 4097) + "y\r\n0\r\n\r\n", 400, ""},
      {chunked + "1\r\nz\r\n" + chunkLine('0', 4097) + "\r\n", 400, ""},
      // A chunk's size over the body's bound is what is refused first, as
      // when the line arrives whole.
      {chunked + "1\r\nz\r\nFFF" + chunkLine('F', 4094), 413, ""},
      {chunked + "FFFF\nz\r\n", 413, ""},
      {chunked + "1\r\nz\r\n0\r\n" + trailerOf(256), 0, "/c[z] "},
      {chunked + "1\r\nz\r\n0\r\n" + trailerOf(257), 400, ""},
      // An absolute-form target is routed by its path.
      {"GET http://h/abs/p?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
       "GET HTTPS://h:8443?y=2 HTTP/1.1\r\nHost: h\r\n\r\n",
       0, "/abs/p[] /[] "},
  };
  for (const Case& c : cases) {
    for (size_t piece : {0, 1, 5, 300}) {
      SCOPED_TRACE(c.stream.substr(0, 40) + " in pieces of " + std::to_string(piece));
      std::string read;
      const int status = ReadHttpRequests(c.stream, piece, limits, [&](THttpRequestInfo& r) {
        std::string body = r.Body;
        if (r.PostStream) {
          body.resize(size_t(r.PostStream->Size()));
          r.PostStream->ReadBuffer(body.data(), int64_t(body.size()));
          body = "file " + body;
        }
        read += r.Document + "[" + body + "] ";
      });
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(read, c.read);
    }
  }
}

// What a chunked body's framing holds until it is complete is bounded: a
// chunk-size line that goes on (an endless extension) or a trailer that goes
// on is answered 400 and closed long before the client has sent much.
TEST_F(HttpServerTest, EndlessChunkFramingIsRefusedEarly) {
  Start();
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::pair<std::string, char> cases[] = {{"5;", 'e'},
                                                {"5\r\nhello\r\n0\r\nX-Trailer: ", 'v'}};
  for (const auto& [start, fill] : cases) {
    SCOPED_TRACE(start);
    RawClient client(server->Port());
    client.Send(head + start);
    const std::string piece(16 * 1024, fill);
    constexpr size_t kCap = 8 * 1024 * 1024;  // far beyond the bounds and the sockets' buffers
    size_t sent = 0;
    while (sent < kCap) {
      pollfd ready{client.Fd(), POLLIN | POLLOUT, 0};
      ASSERT_EQ(::poll(&ready, 1, 20000), 1);
      if (ready.revents & (POLLIN | POLLERR | POLLHUP)) break;
      const ssize_t n =
          ::send(client.Fd(), piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed by the server
      if (n > 0) sent += size_t(n);
    }
    EXPECT_LT(sent, kCap);
    ::shutdown(client.Fd(), SHUT_WR);
    EXPECT_EQ(client.ReadToEof().substr(0, 17), "HTTP/1.1 400 Bad ");
  }
}

TEST_F(HttpServerTest, ClientLeavingMidBodyEndsQuietly) {
  Start();
  {
    RawClient c(server->Port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
  }
  WaitDisconnects(1);
  EXPECT_TRUE(Exceptions().empty());
  THttpRequest get;
  get.url = Url("/after");
  EXPECT_EQ(HttpSend(get).body, "GET /after  ");
}

TEST_F(HttpServerTest, ClientResettingMidRequestIsJournalled) {
  Start();
  {
    RawClient c(server->Port());
    // The interim reply shows the server is inside the request.
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n");
    EXPECT_EQ(c.Read().statusLine, "HTTP/1.1 100 Continue");
    c.Send("abc");
    linger reset{1, 0};  // close with RST instead of FIN
    setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  WaitDisconnects(1);
  EXPECT_EQ(Exceptions(),
            std::vector<std::string>{"ESocketError: Socket error: Connection reset by peer"});
}

TEST_F(HttpServerTest, HandlerExceptionAnswers500AndConnectionGoesOn) {
  onGet = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    if (rq.Document == "/boom") throw EConvertError("bad number");
    rs.ContentText = "fine";
  };
  Start();
  RawClient c(server->Port());
  c.Send(Get("/boom"));
  RawReply r = c.Read();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Exceptions(), std::vector<std::string>{"EConvertError: bad number"});
  c.Send(Get("/ok"));
  EXPECT_EQ(c.Read().body, "fine");
}

TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
  Start();
  RawClient c(server->Port());
  c.Send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.Read().statusLine, "HTTP/1.1 100 Continue");
  c.Send("hello");
  EXPECT_EQ(c.Read().body, "POST /e  hello");
}

TEST_F(HttpServerTest, IdleKeepAliveConnectionCloses) {
  options.idleTimeoutMs = 50;
  Start();
  RawClient c(server->Port());
  c.Send(Get("/"));
  EXPECT_EQ(c.Read().statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(c.ReadToEof(), "");
  WaitDisconnects(1);
  EXPECT_EQ(Exceptions(), std::vector<std::string>{}) << "closing an idle connection is ordinary";
}

// The deadlines follow the connection's requests: one that keeps asking
// outlives its idle and header deadlines many times over, and its last idle
// deadline still closes it.
TEST_F(HttpServerTest, ABusyConnectionOutlivesItsDeadlinesUntilItGoesIdle) {
  options.idleTimeoutMs = 150;
  options.headerTimeoutMs = 150;
  options.sendTimeoutMs = 150;
  Start();
  RawClient c(server->Port());
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  int answered = 0;
  while (std::chrono::steady_clock::now() < until || answered < 10) {
    c.Send(Get("/busy"));
    ASSERT_EQ(c.Read().body, "GET /busy  ") << "after " << answered;
    ++answered;
  }
  EXPECT_EQ(c.ReadToEof(), "");
  WaitDisconnects(1);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(exceptions, std::vector<std::string>{});
}

TEST_F(HttpServerTest, AnOpenConnectionHoldsNoWorker) {
  options.maxConnections = 1;
  Start();
  RawClient first(server->Port());
  first.Send(Get("/first"));
  EXPECT_EQ(first.Read().body, "GET /first  ");
  RawClient second(server->Port());
  second.Send(Get("/second"));
  EXPECT_EQ(second.Read().body, "GET /second  ");
  first.Send(Get("/again"));
  EXPECT_EQ(first.Read().body, "GET /again  ");
}

// Connections that arrive together while request events hold the only I/O
// thread are each started on their own, so one more slow event among them
// holds up none of the others: helpers answer them meanwhile.
TEST_F(HttpServerTest, ConnectionsArrivingDuringSlowEventsAreAllServed) {
  options.ioThreads = 1;
  std::mutex gate;
  std::condition_variable opened;
  int inside = 0;
  bool open = false;
  onGet = [&](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    if (rq.Document == "/slow") {
      std::unique_lock<std::mutex> lock(gate);
      ++inside;
      opened.notify_all();
      opened.wait(lock, [&] { return open; });
    }
    rs.ContentText = rq.Document;
  };
  Start();
  RawClient first(server->Port());
  first.Send(Get("/slow"));
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 1; }));
  }
  // Sent at once, before a helper joins: they wait together.
  RawClient second(server->Port());
  second.Send(Get("/slow"));
  std::vector<std::unique_ptr<RawClient>> quick;
  for (int i = 0; i < 6; ++i) {
    quick.push_back(std::make_unique<RawClient>(server->Port()));
    quick.back()->Send(Get("/quick" + std::to_string(i)));
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(quick[i]->Read().body, "/quick" + std::to_string(i));
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  opened.notify_all();
  EXPECT_EQ(first.Read().body, "/slow");
  EXPECT_EQ(second.Read().body, "/slow");
}

// Connections that stay (idle keep-alive, slow clients) do not all gather on
// one thread, though the first context that waits takes each new one.
TEST_F(HttpServerTest, ConnectionsThatStayAreSpreadOverTheThreads) {
  options.ioThreads = 2;
  std::map<std::thread::id, int> perThread;
  onGet = [&](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    std::lock_guard<std::mutex> lock(mutex);
    ++perThread[std::this_thread::get_id()];
    rs.ContentText = rq.Document;
  };
  Start();
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    // One at a time, each answered and then kept open: every new one finds
    // both contexts waiting.
    clients.push_back(std::make_unique<RawClient>(server->Port()));
    clients.back()->Send(Get("/"));
    ASSERT_EQ(clients.back()->Read().body, "/");
  }
  // (A helper thread may have served a few, on a loaded machine.)
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [thread, count] : perThread) EXPECT_LE(count, kClients * 3 / 4);
}

// Stopping to accept refuses new connections at once, even while a request
// event holds the only thread; the request inside it is still answered.
TEST_F(HttpServerTest, StoppingToAcceptRefusesAtOnceWhileAnEventHoldsTheThread) {
  options.ioThreads = 1;
  std::mutex gate;
  std::condition_variable opened;
  bool inside = false;
  bool open = false;
  onGet = [&](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    std::unique_lock<std::mutex> lock(gate);
    inside = true;
    opened.notify_all();
    opened.wait(lock, [&] { return open; });
    rs.ContentText = rq.Document;
  };
  Start();
  const int port = server->Port();
  RawClient held(port);
  held.Send(Get("/held"));
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  server->StopAccepting();
  EXPECT_THROW(RawClient refused(port), std::runtime_error);
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  opened.notify_all();
  EXPECT_EQ(held.Read().body, "/held");
  server->Stop();
}

// A reply held back (a failed sign-in's delay) holds no thread: with one
// thread for everything, other requests are answered meanwhile, the held
// replies follow after their delay, and stopping does not wait for them.
TEST_F(HttpServerTest, AHeldBackReplyHoldsNoThread) {
  options.maxConnections = 1;
  options.ioThreads = 1;
  onGet = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    rs.ContentText = rq.Document;
    if (rq.Document == "/held") rs.DelayMs = 2000;
  };
  Start();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<RawClient>(server->Port()));
    held.back()->Send(Get("/held"));
  }
  RawClient now(server->Port());
  now.Send(Get("/now"));
  EXPECT_EQ(now.Read().body, "/now");
  for (const auto& c : held) {
    char byte;
    EXPECT_EQ(::recv(c->Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "answered early";
  }
  for (const auto& c : held) EXPECT_EQ(c->Read().body, "/held");
  held[0]->Send(Get("/next"));  // the connection goes on after its held reply
  EXPECT_EQ(held[0]->Read().body, "/next");

  held[1]->Send(Get("/held"));
  server->Stop();
  EXPECT_EQ(held[1]->ReadToEof(), "");
}

// Stop closes each connection whatever it is doing: one whose deadline has
// closed its socket while its last step still runs, one that waits for its
// next request and one whose reply is held back. None of it is a fault to
// journal, and the held reply does not hold up the stop.
TEST_F(HttpServerTest, StopClosesConnectionsInEveryStateWithoutAFault) {
  options.ioThreads = 2;
  options.headerTimeoutMs = 50;
  options.idleTimeoutMs = 600000;
  std::mutex gate;
  std::condition_variable moved;
  bool closing = false, held = false;
  onGet = [&](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    rs.ContentText = rq.Document;
    if (rq.Document != "/held") return;
    rs.DelayMs = 600000;
    std::lock_guard<std::mutex> lock(gate);
    held = true;
    moved.notify_all();
  };
  // The deadline's line is written by the connection's last step, its
  // socket closed already; that step goes on once Stop has asked every
  // connection to close (another one has ended).
  onException = [&](const std::string& message) {
    if (message.find("request header not complete") == std::string::npos) return;
    {
      std::lock_guard<std::mutex> lock(gate);
      closing = true;
    }
    moved.notify_all();
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return disconnects > 0; });
  };
  Start();
  RawClient late(server->Port());
  late.Send("GET / HTTP/1.1\r\n");
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(moved.wait_for(lock, std::chrono::seconds(20), [&] { return closing; }));
  }
  // That connection holds its thread: the other thread takes these.
  RawClient idle(server->Port());
  idle.Send(Get("/idle"));
  EXPECT_EQ(idle.Read().body, "/idle");
  RawClient waiting(server->Port());
  waiting.Send(Get("/held"));
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(moved.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  auto stopped = std::async(std::launch::async, [this] { server->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ListenerExceptions(), std::vector<std::string>{});
  EXPECT_EQ(Exceptions(),
            std::vector<std::string>{"ESocketError: Connection closed: request header not complete "
                                     "within 50 ms"});
  EXPECT_EQ(waiting.ReadToEof(), "");
}

TEST_F(HttpServerTest, StopClosesIdleConnectionsAndFreesThePort) {
  Start();
  RawClient a(server->Port()), b(server->Port());
  for (RawClient* c : {&a, &b}) {
    c->Send(Get("/"));
    EXPECT_EQ(c->Read().statusLine, "HTTP/1.1 200 OK");
  }
  const int port = server->Port();
  server->Stop();
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(a.ReadToEof(), "");
  EXPECT_EQ(b.ReadToEof(), "");
  EXPECT_EQ(disconnects, 2);

  options.port = port;
  Start();  // the port is free again
  THttpServer clash(options);
  EXPECT_THROW(clash.Start(), Exception);
  EXPECT_FALSE(clash.Active());
}

// One server object stopped and started again, each run having called a
// helper thread (a slow event held the only I/O thread) that then waits.
TEST_F(HttpServerTest, StartsAgainAfterStopsWithHelpersWaiting) {
  options.ioThreads = 1;
  options.maxConnections = 4;
  std::mutex gate;
  std::condition_variable opened;
  bool inside = false, quickDone = false;
  onGet = [&](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    std::unique_lock<std::mutex> lock(gate);
    if (rq.Document == "/slow") {
      inside = true;
      opened.notify_all();
      opened.wait(lock, [&] { return quickDone; });
    } else {
      quickDone = true;
      opened.notify_all();
    }
    rs.ContentText = rq.Document;
  };
  Start();
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    {
      std::lock_guard<std::mutex> lock(gate);
      inside = quickDone = false;
    }
    RawClient slow(server->Port()), quick(server->Port());
    slow.Send(Get("/slow"));
    {
      std::unique_lock<std::mutex> lock(gate);
      ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    quick.Send(Get("/quick"));  // answered by a helper
    EXPECT_EQ(quick.Read().body, "/quick");
    EXPECT_EQ(slow.Read().body, "/slow");
    server->Stop();
    ASSERT_FALSE(server->Active());
    server->Start();
  }
  EXPECT_TRUE(Exceptions().empty());
}

// The test CA's key, written again under a pass phrase.
std::string EncryptedKey(const testkit::TestCA& ca, const testkit::TempDir& dir,
                         const std::string& passPhrase) {
  std::string path = dir.File("server-enc.key");
  FILE* in = std::fopen(ca.KeyFile().c_str(), "r");
  EVP_PKEY* key = in ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  if (in) std::fclose(in);
  FILE* out = std::fopen(path.c_str(), "w");
  bool ok = key && out &&
            PEM_write_PrivateKey(out, key, EVP_aes_256_cbc(),
                                 reinterpret_cast<const unsigned char*>(passPhrase.data()),
                                 static_cast<int>(passPhrase.size()), nullptr, nullptr) == 1;
  if (out) std::fclose(out);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot write the encrypted key");
  return path;
}

TEST_F(HttpServerTest, TlsServesAndSurvivesABadHandshake) {
  testkit::TestCA ca;
  testkit::TempDir dir;
  SetExtraTrustedCAFile(ca.CAFile());
  options.tls = true;
  options.certFile = ca.CertFile();
  options.keyFile = EncryptedKey(ca, dir, "pass phrase");
  options.keyPassword = "pass phrase";
  onGet = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    rs.ContentText = std::string(rq.Secure ? "secure " : "plain ") + rq.Param("x");
  };
  Start();
  THttpRequest get;
  get.url = Url("/?x=1");
  EXPECT_EQ(HttpSend(get).body, "secure 1");

  {
    // Plain HTTP to the TLS port is told so in plain HTTP.
    RawClient plain(server->Port());
    plain.Send(Get("/"));
    EXPECT_EQ(plain.ReadToEof().substr(0, 25), "HTTP/1.1 400 Bad Request\r");
  }
  {
    // A handshake that is not one is journalled.
    RawClient bad(server->Port());
    bad.Send(std::string("\x16\x03\x01\x00\x05hello", 10));
    bad.ReadToEof();
  }
  WaitDisconnects(3);
  std::vector<std::string> errors = Exceptions();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ETlsError: TLS handshake failed: ", 0), 0u) << errors[0];

  // A large body over TLS, then Stop with a connection still in its handshake.
  RawClient idle(server->Port());
  get.method = "POST";
  get.body = std::string(2 * 1024 * 1024, 'z');
  EXPECT_EQ(HttpSend(get).body, "secure 1");
  server->Stop();
  EXPECT_EQ(idle.ReadToEof(), "");
  SetExtraTrustedCAFile("");
}

// Requests pipelined over TLS wait in OpenSSL's buffer rather than in the
// socket's; replies too large for the socket go on asynchronously.
TEST_F(HttpServerTest, TlsPipelinedRequestsAreAnsweredInOrder) {
  testkit::TestCA ca;
  options.tls = true;
  options.certFile = ca.CertFile();
  options.keyFile = ca.KeyFile();
  onGet = [](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    const size_t n = std::stoul(rq.Param("n"));
    rs.ContentText = std::string(n, static_cast<char>('a' + n % 26));
  };
  Start();
  RawClient c(server->Port());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c.Fd());
  ASSERT_EQ(SSL_connect(ssl), 1);
  c.UseTls(ssl);
  // Small replies, one that fills the socket, one sent in pieces. Each
  // request in a record of its own, the records in as few packets as fit.
  const size_t sizes[] = {0, 7, 50000, 1, 300000, 64 * 1024};
  int cork = 1;
  setsockopt(c.Fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  for (int i = 0; i < 300; ++i) c.Send(Get("/?n=" + std::to_string(sizes[i % 6])));
  cork = 0;
  setsockopt(c.Fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  for (int i = 0; i < 300; ++i) {
    const size_t n = sizes[i % 6];
    RawReply r = c.Read();
    ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK") << i;
    ASSERT_TRUE(r.body == std::string(n, static_cast<char>('a' + n % 26))) << i;
  }
  c.Send(Get("/?n=3"));
  EXPECT_EQ(c.Read().body, "ddd");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(connects, 1);
  EXPECT_TRUE(exceptions.empty());
}

// A reply that ends a TLS connection reaches the client whole, then a
// clean close, also when the client sends more before it has read the
// reply (closing with input unread would reset the connection and drop
// what the socket still holds of the reply).
TEST_F(HttpServerTest, TlsRepliesThatCloseTheConnectionArriveWhole) {
  testkit::TestCA ca;
  options.tls = true;
  options.certFile = ca.CertFile();
  options.keyFile = ca.KeyFile();
  // Larger than what the sockets between them hold.
  const size_t size = 32 * 1024 * 1024;
  onGet = [size](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    rs.ContentText.assign(rq.Document == "/big" ? size : 3, 'b');
    rs.CloseConnection = rq.Document == "/big";
  };
  Start();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (bool more : {false, true}) {
    RawClient c(server->Port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c.Fd());
    ASSERT_EQ(SSL_connect(ssl), 1);
    c.UseTls(ssl);
    c.Send(Get("/big"));
    // The first bytes of the reply: the server is writing it.
    char first[16];
    ASSERT_EQ(SSL_read(ssl, first, sizeof first), int(sizeof first));
    if (more) c.Send(Get("/small"));
    std::string rest = c.ReadToEof();
    EXPECT_EQ(SSL_get_error(ssl, 0), SSL_ERROR_ZERO_RETURN) << more;  // the server's close_notify
    std::string reply = std::string(first, sizeof first) + rest;
    const size_t head = reply.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << more;
    EXPECT_EQ(reply.size() - head - 4, size) << more;
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  WaitDisconnects(2);
  EXPECT_TRUE(Exceptions().empty());
}

TEST_F(HttpServerTest, TlsStartFailsOnAWrongPassPhrase) {
  testkit::TestCA ca;
  testkit::TempDir dir;
  options.tls = true;
  options.certFile = ca.CertFile();
  options.keyFile = EncryptedKey(ca, dir, "right");
  options.keyPassword = "wrong";
  THttpServer s(options);
  EXPECT_THROW(s.Start(), Exception);
  EXPECT_FALSE(s.Active());
}

}  // namespace
}  // namespace morvanta
