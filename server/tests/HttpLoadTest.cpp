// The HTTP server under hostile load, in-process with real sockets on
// 127.0.0.1: slow and idle connections, huge bodies, clients that stop
// reading, smuggling attempts, old TLS, no descriptors left. Deadlines are
// set short; every wait is a bounded poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/qvLogs.h"
#include "platform/http/HttpServer.h"
#include "platform/rtl/Streams.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/TestCA.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;

// A connected client socket; reads give up after 10 s so a fault fails
// the test instead of hanging it.
class Client {
 public:
  Client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  explicit Client(int port) : Client() { EXPECT_TRUE(Connect(port)); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
  // Bytes until the reply's end (Content-Length) or the close.
  std::string ReadReply() {
    std::string got;
    char buf[16384];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end &&
            got.size() >= end + 4 + std::stoul(got.substr(cl + 16)))
          return got;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
  }
  std::string ReadToEof() {
    std::string got;
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    return got;
  }
  int Fd() const { return fd_; }
  // To descriptor number fd, out of the way of the server's.
  void MoveTo(int fd) {
    ASSERT_EQ(::dup2(fd_, fd), fd);
    ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

const char kGet[] = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

class HttpLoadTest : public ::testing::Test {
 protected:
  HttpLoadTest() {
    // Clients and server share this process's descriptors; the daemon's
    // start raises the usual soft limit to the hard one, as here.
    getrlimit(RLIMIT_NOFILE, &saved_);
    SetOpenFiles(1024);
    raised = RaiseOpenFileLimit();
    options.name = "ServerHttp";
    options.bindAddress = "127.0.0.1";
    options.listenQueue = 4096;  // thousands of clients connect at once
    onGet = [this](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
      ++requests;
      rs.ContentType = "text/plain";
      rs.ContentText = "ok " + rq.Document;
    };
  }
  ~HttpLoadTest() override {
    server.reset();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

  void Start() {
    server = std::make_unique<THttpServer>(options);
    server->OnCommandGet = onGet;
    server->OnConnect = [this](const THttpServer::TPeer&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++connects;
      changed.notify_all();
    };
    server->OnDisconnect = [this](const THttpServer::TPeer&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++disconnects;
      changed.notify_all();
    };
    server->OnException = [this](const THttpServer::TPeer&, const std::string& kind,
                                 const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(kind + ": " + message);
      changed.notify_all();
    };
    server->OnListenerException = [this](const std::string& kind, const std::string& message) {
      LogMessage(kind + ", " + message);
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(kind + ": " + message);
      changed.notify_all();
    };
    server->Start();
  }

  // Waits (bounded) until count lines contain text.
  bool WaitLines(const std::string& text, size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [&] {
      return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
               return l.find(text) != std::string::npos;
             })) >= count;
    });
  }

  static void SetOpenFiles(rlim_t soft) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  // How many connections the lines of a deadline stand for: rare lines
  // carry a count of the others.
  size_t LinesFor(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const std::string& l : lines) {
      if (l.find(text) == std::string::npos) continue;
      size_t more = l.find(" (and ");
      n += 1 + (more == std::string::npos ? 0 : std::stoul(l.substr(more + 6)));
    }
    return n;
  }

  // Waits (bounded by the clock, not by how often something changed) until
  // the lines stand for count connections.
  bool WaitFor(const std::string& text, size_t count) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (LinesFor(text) < count && std::chrono::steady_clock::now() < end) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, 100ms);
    }
    return LinesFor(text) >= count;
  }

  std::string Fetch() {
    Client c(server->Port());
    c.Send(kGet);
    return c.ReadReply();
  }

  rlimit saved_{};
  TOpenFileLimit raised;
  THttpServerOptions options;
  std::function<void(const THttpServer::TPeer&, THttpRequestInfo&, THttpResponseInfo&)> onGet;
  std::atomic<int> requests{0};
  int connects = 0;     // guarded by mutex
  int disconnects = 0;  // guarded by mutex
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::unique_ptr<THttpServer> server;
};

// From a soft limit of 1,024 descriptors (the daemon raises it to the hard
// one), a thousand slow clients leave room for others; their deadlines are
// journalled a line a second at most, with a count of the others.
TEST_F(HttpLoadTest, SlowHeadersLockNobodyOutAndMeetTheirDeadline) {
  ASSERT_EQ(raised.error, 0);
  if (raised.hard <= 2200) GTEST_SKIP() << "the hard descriptor limit is " << raised.hard;
  EXPECT_EQ(raised.before, 1024u);
  EXPECT_EQ(raised.now, raised.hard);
  options.maxConnections = 4;
  options.headerTimeoutMs = 1500;
  Start();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 1000; ++i) {
    slow.push_back(std::make_unique<Client>(server->Port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHo");
  }
  EXPECT_EQ(Fetch().substr(0, 15), "HTTP/1.1 200 OK");
  const std::string deadline = "request header not complete within 1500 ms";
  ASSERT_TRUE(WaitFor(deadline, 1000));
  EXPECT_EQ(slow.front()->ReadToEof(), "");
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(LinesFor(deadline), 1000u);
  EXPECT_LT(lines.size(), 100u) << "a line for each connection";
}

// Bodies that trickle are closed at their pace, and hold no spool file
// (only a mebibyte received opens one): uploads at a normal pace go on.
TEST_F(HttpLoadTest, SlowBodiesMeetTheirPaceAndHoldNoSpoolFile) {
  testkit::TempDir spool;
  options.spoolFolder = spool.Path();
  options.bodyTimeoutMs = 1000;
  options.minBodyRate = 1024;
  onGet = [this](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    ++requests;
    rs.ContentText = std::to_string(rq.PostStream ? rq.PostStream->Size() : -1);
  };
  SetOpenFiles(2048);
  Start();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 600; ++i) {
    slow.push_back(std::make_unique<Client>(server->Port()));
    slow.back()->Send("POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\nab");
  }
  const std::string body(2 * 1024 * 1024 + 1, 'u');
  for (int i = 0; i < 3; ++i) {
    Client c(server->Port());
    c.Send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    std::string reply = c.ReadReply();
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), std::to_string(body.size()));
  }
  const std::string pace = "request body slower than 1024 bytes/s over 1 s";
  ASSERT_TRUE(WaitFor(pace, 600));
  for (auto& c : slow) EXPECT_EQ(c->ReadToEof(), "");
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(LinesFor(pace), 600u);
  EXPECT_EQ(LinesFor("Accept failed"), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(spool.Path()));
}

// A spooled body takes a descriptor of the connections' budget: past it
// the upload is answered 503, and nothing fails for want of descriptors.
TEST_F(HttpLoadTest, SpoolFilesCountAgainstTheDescriptorBudget) {
  testkit::TempDir spool;
  options.spoolFolder = spool.Path();
  options.memoryBodyBytes = 16 * 1024;
  // The clients' descriptors lie above the server's limit of 256.
  std::vector<std::unique_ptr<Client>> uploads;
  for (int i = 0; i < 150; ++i) {
    uploads.push_back(std::make_unique<Client>());
    uploads.back()->MoveTo(1500 + i);
  }
  SetOpenFiles(256);
  Start();
  // Connections that leave ten descriptors of the budget for their files.
  const THttpDescriptors budget = HttpDescriptors();
  ASSERT_GT(budget.budget, 60u);
  uploads.resize(std::min<size_t>(uploads.size(), budget.budget - 10));
  const size_t n = uploads.size();
  const std::string part(20 * 1024, 'p');
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(2 * part.size()) +
      "\r\n\r\n";
  for (auto& c : uploads) {
    ASSERT_TRUE(c->Connect(server->Port()));
    c->Send(head);
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return size_t(connects) == n; }));
  }
  for (auto& c : uploads) c->Send(part);
  ASSERT_TRUE(WaitFor("No descriptor left for a request body", n / 2));
  size_t kept = 0, refused = 0;
  for (auto& c : uploads) {
    c->Send(part);  // the rest
    std::string reply = c->ReadReply();
    kept += reply.rfind("HTTP/1.1 200", 0) == 0;
    refused += reply.rfind("HTTP/1.1 503", 0) == 0;
  }
  SetOpenFiles(raised.now);
  EXPECT_GT(kept, 0u);
  EXPECT_GE(refused, n / 2);
  EXPECT_EQ(kept + refused, n);
  EXPECT_EQ(LinesFor("Accept failed") + LinesFor("Cannot create"), 0u);
  uploads.clear();
  EXPECT_EQ(Fetch().substr(0, 15), "HTTP/1.1 200 OK");
}

// The descriptors of spool files in folder held by this process.
size_t SpoolFilesOpen(const std::string& folder) {
  size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    n += !ec && target.rfind(folder + "/", 0) == 0;
  }
  return n;
}

// Uploads that stall halfway take memory together only up to the bodies'
// bound; past it they wait in spool files, and a connection waiting for
// more of its body holds no buffer. Each body still arrives whole, in Body.
TEST_F(HttpLoadTest, StalledUploadsTogetherStayWithinTheBodiesBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory hides what the server uses";
#endif
  ASSERT_EQ(raised.error, 0);
  if (raised.hard <= 4000) GTEST_SKIP() << "the hard descriptor limit is " << raised.hard;
  constexpr int kUploads = 1000;
  constexpr size_t kSize = 200 * 1024, kFirst = 100 * 1024;
  auto bodyOf = [](int i) {
    std::string body(kSize, char('a' + i % 26));
    const std::string mark = std::to_string(i);
    body.replace(kSize / 2 - mark.size(), mark.size(), mark);
    return body;
  };
  testkit::TempDir spool;
  options.spoolFolder = spool.Path();
  options.memoryBodiesBytes = 1024 * 1024;
  onGet = [&](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    rs.ContentText = std::string(rq.PostStream ? "stream" : "body") +
                     (rq.Body == bodyOf(std::stoi(rq.Document.substr(1))) ? " equal" : " differs");
  };
  Start();
  Fetch();  // settles what every run allocates once
  const int64_t before = ResidentBytes();
  std::vector<std::unique_ptr<Client>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<Client>(server->Port()));
    uploads.back()->Send("POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                         std::to_string(kSize) + "\r\n\r\n" + bodyOf(i).substr(0, kFirst));
  }
  // A mebibyte holds fewer than 64 bodies past their first 16 KiB.
  const auto end = std::chrono::steady_clock::now() + 30s;
  size_t spooled = 0;
  while ((spooled = SpoolFilesOpen(spool.Path())) < kUploads - 64 &&
         std::chrono::steady_clock::now() < end) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 50ms);
  }
  EXPECT_GE(spooled, size_t(kUploads - 64));
  const int64_t stalled = ResidentBytes();
  EXPECT_LT((stalled - before) / kUploads, 24 * 1024) << before << " -> " << stalled;
  for (int i = 0; i < kUploads; ++i) uploads[size_t(i)]->Send(bodyOf(i).substr(kFirst));
  for (auto& c : uploads) {
    const std::string reply = c->ReadReply();
    ASSERT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "body equal");
  }
  EXPECT_EQ(SpoolFilesOpen(spool.Path()), 0u);
}

TEST_F(HttpLoadTest, IdleKeepAliveConnectionsHoldNoWorkers) {
  options.maxConnections = 100;
  Start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<Client>(server->Port()));
    idle.back()->Send(kGet);
  }
  for (auto& c : idle) ASSERT_EQ(c->ReadReply().substr(0, 15), "HTTP/1.1 200 OK");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Fetch().substr(0, 15), "HTTP/1.1 200 OK");
  // The idle ones are still served on their own connections.
  idle.back()->Send(kGet);
  EXPECT_EQ(idle.back()->ReadReply().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpLoadTest, ASlowRequestEventStallsNoOtherConnection) {
  options.ioThreads = 1;  // every connection on the thread the slow event holds
  std::mutex gate;
  std::condition_variable opened;
  bool open = false, inside = false;
  onGet = [&](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    if (rq.Document == "/slow") {
      std::unique_lock<std::mutex> lock(gate);
      inside = true;
      opened.notify_all();
      opened.wait(lock, [&] { return open; });
    }
    rs.ContentText = "done " + rq.Document;
  };
  Start();
  Client slow(server->Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(opened.wait_for(lock, 10s, [&] { return inside; }));
  }
  std::string quick = Fetch();
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  opened.notify_all();
  EXPECT_EQ(quick.substr(quick.size() - 7), "done /x");
  std::string late = slow.ReadReply();
  EXPECT_EQ(late.substr(late.size() - 10), "done /slow");
}

TEST_F(HttpLoadTest, HugeBodiesGoToDiskNotMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory hides what the server uses";
#endif
  testkit::TempDir spool;
  options.spoolFolder = spool.Path();
  const int64_t size = 300ll * 1024 * 1024;
  std::atomic<int64_t> peak{0};
  auto note = [&peak] {
    int64_t now = ResidentBytes(), seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  };
  onGet = [&](const THttpServer::TPeer&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    note();
    int64_t got = rq.PostStream ? rq.PostStream->Size() : -1;
    rs.ContentText = std::to_string(got) + " " + std::to_string(rq.Body.size());
  };
  Start();
  std::vector<std::thread> senders;
  std::vector<std::string> replies(4);
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      Client c(server->Port());
      c.Send("POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) +
             "\r\n\r\n");
      std::string block(256 * 1024, char('a' + i));
      for (int64_t left = size; left > 0; left -= int64_t(block.size())) {
        if (!c.Send(block)) break;
        if (left % (32 * 1024 * 1024) == 0) note();
      }
      replies[size_t(i)] = c.ReadReply();
    });
  }
  for (auto& t : senders) t.join();
  for (const std::string& r : replies)
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), std::to_string(size) + " 0");
  EXPECT_LT(peak.load(), 100ll * 1024 * 1024);
  EXPECT_TRUE(std::filesystem::is_empty(spool.Path()));
}

TEST_F(HttpLoadTest, ClientThatStopsReadingIsDroppedAtItsDeadline) {
  options.sendTimeoutMs = 300;
  onGet = [](const THttpServer::TPeer&, THttpRequestInfo&, THttpResponseInfo& rs) {
    rs.ContentText.assign(64 * 1024 * 1024, 'z');
  };
  Start();
  Client c(server->Port());
  c.Send(kGet);
  ASSERT_TRUE(WaitLines("reply not read by the client for 300 ms", 1));
  EXPECT_LT(c.ReadToEof().size(), size_t(64 * 1024 * 1024));
}

TEST_F(HttpLoadTest, AmbiguousFramingIsRefused) {
  Start();
  const char* cases[] = {
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n",
      "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +4\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4x\r\nabcd\r\n0\r\n\r\n",
  };
  for (const char* request : cases) {
    Client c(server->Port());
    c.Send(request);
    c.Send(kGet);  // a smuggled second request must not be answered
    std::string reply = c.ReadToEof();
    EXPECT_EQ(reply.substr(0, 25), "HTTP/1.1 400 Bad Request\r") << request;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << request;
  }
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(HttpLoadTest, TlsRefusesOldVersionsAndStaticKeyExchange) {
  // An RSA key, so that RSA key exchange would be possible if allowed.
  testkit::TempDir dir;
  testkit::ProcessResult made = testkit::RunProgram(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("key.pem"), "-out",
       dir.File("cert.pem"), "-subj", "/CN=127.0.0.1", "-days", "1"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  options.tls = true;
  options.certFile = dir.File("cert.pem");
  options.keyFile = dir.File("key.pem");
  Start();
  const std::string target = "127.0.0.1:" + std::to_string(server->Port());
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  } cases[] = {
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
      {{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {{"-tls1_3"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"s_client", "-brief", "-connect", target};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testkit::ProcessResult r = testkit::RunProgram("/usr/bin/openssl", args);
    EXPECT_EQ(r.exitCode == 0, c.accepted) << c.args[0] << " " << c.args.back() << "\n" << r.err;
  }
}

// The first flight of a TLS client, as an OpenSSL client sends it.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);  // wants the server's answer
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string hello(data, size_t(std::max(size, 0L)));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// A TLS connection holds no TLS state until its handshake begins; stalled
// handshakes cost more, and the memory of a burst goes back to the system
// once it has ended.
TEST_F(HttpLoadTest, StalledTlsConnectionsCostLittleMemoryAndGiveItBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory hides what the server uses";
#endif
  testkit::TestCA ca;
  options.tls = true;
  options.certFile = ca.CertFile();
  options.keyFile = ca.KeyFile();
  options.headerTimeoutMs = 60000;
  Start();
  Fetch();  // settles what every run allocates once
  const int64_t before = ResidentBytes();
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 2000; ++i) stalled.push_back(std::make_unique<Client>(server->Port()));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return connects == 2001; }));
  }
  const int64_t silent = ResidentBytes();
  EXPECT_LT((silent - before) / 2000, 32 * 1024) << before << " -> " << silent;
  // Each answers a ClientHello with its first flight and waits for more.
  const std::string hello = ClientHello();
  ASSERT_FALSE(hello.empty());
  for (auto& c : stalled) ASSERT_TRUE(c->Send(hello));
  for (auto& c : stalled) {
    // 2,000 handshakes on a loaded machine: the bound only keeps a fault from hanging.
    pollfd p{c->Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
  }
  const int64_t handshaking = ResidentBytes();
  EXPECT_GT(handshaking, silent);
  stalled.clear();
  {
    // The server sees every close first, however loaded the machine.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return disconnects == connects; }))
        << disconnects << " of " << connects << " connections ended";
  }
  // Nine tenths of what the burst took go back.
  const int64_t kept = (handshaking - before) / 10;
  int64_t after = ResidentBytes();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (after - before > kept && std::chrono::steady_clock::now() < end) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 100ms);
    after = ResidentBytes();
  }
  EXPECT_LE(after - before, kept) << before << " -> " << silent << " -> " << handshaking << " -> "
                                  << after;
}

TEST_F(HttpLoadTest, OutOfDescriptorsRecoversAndTheJournalKeepsItsLines) {
#if defined(__SANITIZE_ADDRESS__)
  // Its type check opens a pipe to probe an object's memory and, finding no
  // descriptor, reports a sound object as broken.
  GTEST_SKIP() << "UBSan's type check needs descriptors of its own";
#endif
  testkit::TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  Start();
  LogMessage("started");
  // Sockets made first: connecting takes no descriptor of this process.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<Client>());
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  for (auto& c : waiting) ASSERT_TRUE(c->Connect(server->Port()));
  bool refused = WaitLines("Accept failed", 1);
  for (int fd : taken) ::close(fd);
  ASSERT_TRUE(refused);
  for (auto& c : waiting) {
    c->Send(kGet);
    EXPECT_EQ(c->ReadReply().substr(0, 15), "HTTP/1.1 200 OK");
  }
  LogMessage("recovered");
  std::string journal = dir.Read("logs/0000.log");
  EXPECT_NE(journal.find("] started\r\n"), std::string::npos);
  EXPECT_NE(journal.find("] ESocketError, Accept failed: Too many open files\r\n"),
            std::string::npos);
  EXPECT_NE(journal.find("] recovered\r\n"), std::string::npos);
  server.reset();
  TEST_ResetLog(dir.Path() + "/");
}

// Out of descriptors, the first failed accept is journalled and the others
// of the episode are not, though connections are accepted meanwhile; the
// episode ends when every waiting connection has been taken, and the next
// one is journalled again.
TEST_F(HttpLoadTest, AcceptFailedIsJournalledOnceAnEpisode) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's type check needs descriptors of its own";
#endif
  Start();
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 7; ++i) waiting.push_back(std::make_unique<Client>());
  std::vector<int> taken;
  auto takeAll = [&] {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  };
  auto give = [&](size_t n) {
    for (; n > 0 && !taken.empty(); --n) {
      ::close(taken.back());
      taken.pop_back();
    }
  };
  takeAll();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(waiting[size_t(i)]->Connect(server->Port()));
  bool refused = WaitLines("Accept failed", 1);
  // A few descriptors come back: a connection is accepted, the next fail.
  give(2);
  bool accepted;
  {
    std::unique_lock<std::mutex> lock(mutex);
    accepted = changed.wait_for(lock, 30s, [&] { return connects >= 1; });
  }
  // The first in the queue, served while the others wait.
  std::string first;
  if (accepted) {
    waiting[0]->Send(kGet);
    first = waiting[0]->ReadReply();
  }
  give(taken.size());
  ASSERT_TRUE(refused);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
  for (int i = 1; i < 6; ++i) {
    waiting[size_t(i)]->Send(kGet);
    EXPECT_EQ(waiting[size_t(i)]->ReadReply().substr(0, 15), "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(LinesFor("Accept failed"), 1u);
  // The next episode.
  takeAll();
  ASSERT_TRUE(waiting[6]->Connect(server->Port()));
  refused = WaitLines("Accept failed", 2);
  give(taken.size());
  EXPECT_TRUE(refused);
  waiting[6]->Send(kGet);
  EXPECT_EQ(waiting[6]->ReadReply().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(LinesFor("Accept failed"), 2u);
}

// The HTTP and HTTPS listeners share the descriptors the open-file limit
// leaves beside what the rest of the process holds (as an idle daemon holds
// about a hundred), less a reserve: however many clients come to both, no
// accept fails for want of a descriptor and the process can still open
// files.
TEST_F(HttpLoadTest, BothListenersShareOneDescriptorBudgetAndLeaveAReserve) {
  testkit::TestCA ca;
  // The clients' descriptors lie above the limit of 256.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 400; ++i) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->MoveTo(1500 + i);
  }
  SetOpenFiles(256);
  std::vector<int> others;  // the journal's, the database's, ...
  while (others.size() < 80) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    others.push_back(fd);
  }
  Start();
  THttpServerOptions tlsOptions = options;
  tlsOptions.name = "ServerHttps";
  tlsOptions.tls = true;
  tlsOptions.certFile = ca.CertFile();
  tlsOptions.keyFile = ca.KeyFile();
  THttpServer https(tlsOptions);
  https.OnConnect = server->OnConnect;
  https.OnException = server->OnException;
  https.OnListenerException = server->OnListenerException;
  https.Start();
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->Connect(i % 2 ? https.Port() : server->Port()));
  }
  auto full = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return uint64_t(connects) >= HttpDescriptors().budget;
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!full() && LinesFor("Accept failed") == 0 && std::chrono::steady_clock::now() < end) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 100ms);
  }
  const THttpDescriptors budget = HttpDescriptors();
  // What the journal, the database and a spooled body would open now.
  std::vector<int> opened;
  for (int i = 0; i < 32; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const bool opens = std::count(opened.begin(), opened.end(), -1) == 0;
  for (int fd : opened) ::close(fd);
  for (int fd : others) ::close(fd);
  EXPECT_TRUE(opens);
  EXPECT_EQ(LinesFor("Accept failed") + LinesFor("Too many open files"), 0u);
  EXPECT_TRUE(full()) << connects << " connections, " << budget.budget << " in the budget";
  EXPECT_LE(budget.budget + budget.reserve + budget.others, 256u);
  clients.clear();
  https.Stop();
  SetOpenFiles(raised.now);
  EXPECT_EQ(Fetch().substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace morvanta
