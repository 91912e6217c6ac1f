/*
 * Exercises HTTP requests and mail sending against real local peers, checking both the result the
 * caller gets and the bytes the peer saw. Two small socket servers run on their own threads: one
 * stores requests and answers with fixed bytes, the other sends bodies of a size named in the URL.
 * For TLS and mail, external programs run as child processes, with certificates generated on first
 * use. A test builds a peer first, points a request at its port, makes the blocking call and then
 * reads what the peer recorded under its mutex. Destructors stop the threads and processes, so a
 * failed assertion cleans up too.
 */
#include "platform/http/HttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::TempDir;

// A peer on 127.0.0.1 that reads one request per connection and answers with
// canned bytes; with no reply it keeps every connection open and silent.
class CannedPeer {
 public:
  explicit CannedPeer(std::string reply) : reply_(std::move(reply)) {
    // Fills port_ as well, which Url() and Port() hand out afterwards.
    listen_ = testkit::ListenOnLoopback(port_, 16);
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      ::close(listen_);
      // A throwing constructor gets no destructor call, so the listening socket has to be closed
      // by hand before this.
      throw std::runtime_error("peer socket setup failed");
    }
    // Started in the body, not in the initializer list: Serve uses mutex_ and requests_, which are
    // declared after thread_ and would not exist yet.
    thread_ = std::thread([this] { Serve(); });
  }
  // The byte written to the pipe is never read, so stop_[0] stays readable and each later
  // WaitReadable returns false as well. That unwinds ReadRequest, the drain loop and Serve in
  // turn.
  ~CannedPeer() {
    (void)!::write(stop_[1], "x", 1);
    // Joining comes before the closes, or the thread could poll descriptors that are gone or
    // already reused.
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy, because the serving thread may append while the caller looks at the result.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // False once the peer is told to stop.
  bool WaitReadable(int fd) const {
    // Waits without a timeout on both the socket and the stop pipe. A hangup or error on fd also
    // ends the wait and gives true; the read or accept that follows then reports it.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return !(p[1].revents & POLLIN);
  }

  // Returns one request, header and body. Until the blank line is found, need is npos and the loop
  // runs on; then it becomes the exact total. With the blank line at offset 60 and Content-Length
  // 7, need is 60 + 4 + 7 = 71. If the client closes or the peer is stopped first, the part read
  // so far is returned.
  std::string ReadRequest(int c) const {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (req.size() < need && WaitReadable(c)) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      size_t end = req.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        // Lower-cased so that the field name matches in whatever case the client writes it; the
        // body is cut off first and cannot be mistaken for a header.
        std::string head = LowerAscii(req.substr(0, end));
        // The leading newline ties the match to the start of a line. The searched text is 16
        // characters long, which is the offset of the value; stoul skips the space before the
        // digits.
        if (size_t at = head.find("\ncontent-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 16));
        }
        need = end + 4 + length;
      }
    }
    return req;
  }

  // Handles one connection at a time: a second client waits in the listen backlog until the first
  // has closed.
  void Serve() {
    while (WaitReadable(listen_)) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = ReadRequest(c);
      {
        // Stored before the reply goes out, so a caller that has its reply is sure to find the
        // request in Requests().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
      }
      // With an empty reply nothing is sent and the write side stays open, so the client sees only
      // silence until its own timeout makes it close.
      if (!reply_.empty()) {
        (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
      }
      // Reads until the client closes, so that closing never resets unread data.
      char buf[4096];
      while (WaitReadable(c) && ::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  std::string reply_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
};

// A peer on 127.0.0.1 that answers "GET /<n>" with n bytes of body, framed
// as the mode says, one connection at a time. It records, per connection,
// whether the whole body went out before the client went away.
class FloodPeer {
 public:
  // LyingLength announces a fixed huge length but sends only the bytes the URL asks for, so its
  // reply ends short of what it promised.
  enum class Framing { Length, Chunked, LyingLength };
  explicit FloodPeer(Framing framing) : framing_(framing) {
    listen_ = testkit::ListenOnLoopback(port_, 16);
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      ::close(listen_);
      throw std::runtime_error("peer socket setup failed");
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~FloodPeer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string Url(size_t bodyBytes) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(bodyBytes);
  }
  // One entry per finished connection, in order.
  std::vector<bool> SentWhole() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sentWhole_;
  }

 private:
  // False once the peer is told to stop.
  bool Wait(int fd, short events) const {
    // Takes the events to wait for, as this peer must notice a stop while sending too, not only
    // while reading.
    pollfd p[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return !(p[1].revents & POLLIN);
  }

  // Sends all of data, or returns false when the client has gone or the peer is being stopped.
  // MSG_DONTWAIT brings a full socket buffer back to Wait, where the stop pipe is watched; a
  // blocking send could hold up the destructor's join. MSG_NOSIGNAL turns a vanished client into
  // an error instead of a SIGPIPE that ends the test program.
  bool SendAll(int c, std::string_view data) const {
    while (!data.empty()) {
      if (!Wait(c, POLLOUT)) return false;
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // True only if each byte, including the closing chunk where there is one, was accepted by the
  // socket. That result is what SentWhole() reports.
  bool Answer(int c, size_t bodyBytes) const {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    switch (framing_) {
      case Framing::Length:
        head += "Content-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
        break;
      case Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n\r\n";
        break;
      case Framing::LyingLength:
        head += "Content-Length: 1099511627776\r\n\r\n";
        break;
    }
    if (!SendAll(c, head)) return false;
    const std::string block(65536, 'x');
    // Sends blocks of at most 65536 bytes: a body of 1048576 goes out as 16 of them. In chunked
    // mode each is preceded by its size in hex, "10000" for a full block, and followed by CRLF.
    for (size_t left = bodyBytes; left > 0;) {
      std::string_view piece(block.data(), std::min(left, block.size()));
      left -= piece.size();
      if (framing_ == Framing::Chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!SendAll(c, size) || !SendAll(c, piece) || !SendAll(c, "\r\n")) return false;
      } else if (!SendAll(c, piece)) {
        return false;
      }
    }
    // A chunked body ends only with the zero-size chunk, so failing to send it counts as not
    // whole.
    return framing_ != Framing::Chunked || SendAll(c, "0\r\n\r\n");
  }

  void Serve() {
    while (Wait(listen_, POLLIN)) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && Wait(c, POLLIN)) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // For "GET /1048576 HTTP/1.1" the text from offset 5 starts with the number, and stoul stops
      // at the space. A connection closed with 5 bytes or fewer gives 0 instead of an exception on
      // this thread.
      size_t bodyBytes = req.size() > 5 ? std::stoul(req.substr(5)) : 0;  // "GET /<n> "
      bool whole = Answer(c, bodyBytes);
      ::shutdown(c, SHUT_WR);
      // Reads until the client closes, so that closing never resets unread data.
      while (Wait(c, POLLIN) && ::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
      // Recorded after the connection is closed and before the next accept, so once a second
      // connection is answered the first one's entry exists.
      std::lock_guard<std::mutex> lock(mutex_);
      sentWhole_.push_back(whole);
    }
  }

  Framing framing_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<bool> sentWhole_;  // guarded by mutex_
};

// Builds a complete reply with a matching Content-Length. The headers argument is either empty or
// a run of lines that each end in CRLF, since the length line follows it directly.
std::string Reply(const std::string& statusLine, const std::string& headers,
                  const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A server program running until the object goes away; ready once its output
// shows `marker`.
class Daemon {
 public:
  // Starts the program with stdout and stderr on one pipe and returns once the marker has been
  // read. It throws with the output so far if the program exits first or 30 seconds pass.
  Daemon(std::vector<std::string> args, const std::string& marker) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which is held by value and lives until the
    // constructor ends. The array is built before the fork, because allocating in the child of a
    // threaded process may deadlock.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execv(argv[0], argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test program.
      _exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, the child side holds the only ones left, so its exit
    // shows up as end of file in the loop below.
    out_ = out[0];
    // One deadline for the whole start: each poll gets only the time left, so a program that
    // prints steadily without the marker cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output_.find(marker) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      char buf[4096];
      ssize_t n = 0;
      // The order matters: read runs only after poll has found the pipe ready, so it cannot block
      // past the deadline. A read of 0 means the program has exited.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
          (n = ::read(out_, buf, sizeof buf)) <= 0) {
        // The destructor does not run when the constructor throws, so the child is killed and
        // collected here.
        Stop();
        throw std::runtime_error(args[0] + " did not start: " + output_);
      }
      output_.append(buf, static_cast<size_t>(n));
    }
  }
  ~Daemon() { Stop(); }
  // Holds the output up to the read that completed the marker; what the program prints later is
  // not added.
  const std::string& Output() const { return output_; }

 private:
  // Can be called twice: pid_ and out_ are set to -1 once released. waitpid collects the killed
  // child, so no zombie remains and its port is released before the caller goes on.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

void Openssl(const std::vector<std::string>& args) {
  auto r = testkit::RunProgram("/usr/bin/openssl", args);
  if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + r.err);
}

// A CA and a server certificate for "localhost" only, made once per run.
struct Pki {
  TempDir dir;
  // Makes a self-signed CA, then a key and signing request for the server, then signs that request
  // with the CA. Each step reads files the one before it wrote, and a failing step throws.
  Pki() {
    // Shared by both key-making commands; -nodes leaves the keys without a pass phrase, so that no
    // command stops to ask for one.
    std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes"};
    auto with = [&](std::vector<std::string> head) {
      head.insert(head.end(), ec.begin(), ec.end());
      return head;
    };
    Openssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=Test CA", "-keyout",
                  dir.File("ca.key"), "-out", dir.File("ca.pem")}));
    Openssl(with({"req", "-subj", "/CN=localhost", "-keyout", dir.File("server.key"), "-out",
                  dir.File("server.csr")}));
    dir.Write("ext.cnf", "subjectAltName=DNS:localhost\n");
    Openssl({"x509", "-req", "-days", "2", "-in", dir.File("server.csr"), "-CA", dir.File("ca.pem"),
             "-CAkey", dir.File("ca.key"), "-CAcreateserial", "-out", dir.File("server.pem"),
             "-extfile", dir.File("ext.cnf")});
  }
  // Built on the first call and kept until the program ends, together with its directory. If
  // construction throws, the next call tries again.
  static const Pki& Get() {
    static Pki pki;
    return pki;
  }
};

// Trusts the test CA for one test.
struct ExtraCA {
  // The setting is made by a free function and not by the request, so it is tied to a scope here
  // to keep it from reaching later tests.
  explicit ExtraCA(const std::string& file) { SetExtraTrustedCAFile(file); }
  ~ExtraCA() { SetExtraTrustedCAFile(""); }
};

// The 5 second limits let a test against a stuck peer fail instead of hanging.
THttpRequest GetRequest(const std::string& url) {
  THttpRequest r;
  r.url = url;
  r.connectTimeoutMs = 5000;
  r.readTimeoutMs = 5000;
  return r;
}

std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// Gives "" both for an empty body and for a request whose header never ended.
std::string BodyOf(const std::string& request) {
  size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

TEST(HttpSend, MethodsAndBodies) {
  struct Case {
    std::string method, body, streamBytes;
    std::string line, sentBody;
  };
  // The last case leaves the stream at its end: a body of zero bytes that must still be announced
  // with a length.
  const Case cases[] = {
      {"GET", "", "", "GET /r HTTP/1.1", ""},
      {"HEAD", "", "", "HEAD /r HTTP/1.1", ""},
      {"DELETE", "", "", "DELETE /r HTTP/1.1", ""},
      {"POST", "a=1&b=2", "", "POST /r HTTP/1.1", "a=1&b=2"},
      {"PUT", "", "skipHELLO", "PUT /r HTTP/1.1", "HELLO"},
      {"POST", "", "skip", "POST /r HTTP/1.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.sentBody);
    CannedPeer peer(Reply("200 OK", "", "done"));
    // Declared outside the if because the request keeps only a pointer to it, which must stay
    // valid through HttpSend.
    TMemoryStream stream;
    THttpRequest r = GetRequest(peer.Url("/r"));
    r.method = c.method;
    r.body = c.body;
    if (!c.streamBytes.empty()) {
      stream.WriteString(c.streamBytes);
      stream.SetPosition(4);  // sent from the current position
      r.bodyStream = &stream;
    }
    THttpResponse reply = HttpSend(r);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.method == "HEAD" ? "" : "done");
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(RequestLine(requests[0]), c.line);
    EXPECT_EQ(BodyOf(requests[0]), c.sentBody);
    // POST and PUT must state a length even when it is 0, while GET, HEAD and DELETE must not
    // carry one.
    bool withBody = c.method == "POST" || c.method == "PUT";
    EXPECT_EQ(requests[0].find("Content-Length: " + std::to_string(c.sentBody.size())) !=
                  std::string::npos,
              withBody);
    // No form type or 100-continue of the library's own.
    EXPECT_EQ(requests[0].find("Content-Type"), std::string::npos);
    EXPECT_EQ(requests[0].find("Expect"), std::string::npos);
  }
}

TEST(HttpSend, HeadersInOrderWithAgentAndBasicAuth) {
  SetHttpUserAgent("Morvanta/1.0.0.1 Console");
  CannedPeer peer(Reply("204 No Content", "", ""));
  THttpRequest r = GetRequest(peer.Url());
  r.headers = {{"X-First", "1"}, {"X-Empty", ""}, {"Content-Type", "text/xml"}, {"X-Last", "z"}};
  r.basicAuth = true;
  r.user = "user";
  // The colon in the password checks that the credentials are joined as "user:pa:ss" before
  // base64; a receiver splits at the first colon only.
  r.password = "pa:ss";
  EXPECT_EQ(HttpSend(r).status, 204);
  std::string req = peer.Requests().at(0);
  EXPECT_NE(req.find("\r\nUser-Agent: Morvanta/1.0.0.1 Console\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n"), std::string::npos) << req;
  size_t first = req.find("\r\nX-First: 1\r\n");
  // A header with an empty value must still be sent, as the name and a colon with nothing after
  // it.
  size_t empty = req.find("\r\nX-Empty:\r\n");
  size_t type = req.find("\r\nContent-Type: text/xml\r\n");
  size_t last = req.find("\r\nX-Last: z\r\n");
  // Checking only the last position is enough: npos is the largest size_t, so if an earlier header
  // were missing, one of the comparisons below would fail.
  ASSERT_NE(last, std::string::npos) << req;
  EXPECT_LT(req.find("User-Agent"), first);
  EXPECT_LT(first, empty);
  EXPECT_LT(empty, type);
  EXPECT_LT(type, last);
}

TEST(HttpSend, CredentialsWithoutBasicAuthWaitForAChallenge) {
  CannedPeer peer(Reply("200 OK", "", "open"));
  THttpRequest r = GetRequest(peer.Url());
  r.user = "user";
  r.password = "secret";
  EXPECT_EQ(HttpSend(r).status, 200);
  EXPECT_EQ(peer.Requests().at(0).find("Authorization"), std::string::npos);
}

TEST(HttpSend, RefusesLineBreaksInHeaders) {
  THttpRequest r = GetRequest("http://127.0.0.1:1/");
  // Sent as it stands, this value would become a second header line, X-Injected.
  r.headers = {{"X-A", "1\r\nX-Injected: 1"}};
  EXPECT_THROW(HttpSend(r), Exception);
}

TEST(HttpSend, StatusHeadersAndBodyOfTheReply) {
  // The length is passed explicitly because the data contains zero bytes, at which a plain C
  // string would end.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28"
      "\x4a\x2d\x2e\x4e\x4d\x51\x28\xcf\x2f\xca\x49\x01\x00\x08\x9e\x34\x35\x17\x00\x00\x00",
      43);
  struct Case {
    std::string reply;
    bool acceptCompressed;
    int status;
    std::string headerName, headerValue, body;
  };
  // The cases also pin down lookups and framing: "x-error" finds X-Error whatever the case and
  // yields the first of two values, a folded line is joined with one space, and a reply without a
  // length runs to the close.
  const Case cases[] = {
      {Reply("500 Internal Server Error", "X-Error: broken\r\nX-Error: twice\r\n", "failed"), false,
       500, "x-error", "broken", "failed"},
      {Reply("302 Found", "Location: /elsewhere\r\n", ""), false, 302, "Location", "/elsewhere",
       ""},
      {Reply("200 OK", "Content-Encoding: gzip\r\n", gzipped), true, 200, "Content-Encoding",
       "gzip", "hello, compressed world"},
      {"HTTP/1.1 200 OK\r\nX-Folded: one\r\n two\r\nConnection: close\r\n\r\nto the end", false,
       200, "X-Folded", "one two", "to the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 30));
    CannedPeer peer(c.reply);
    THttpRequest r = GetRequest(peer.Url());
    r.acceptCompressed = c.acceptCompressed;
    THttpResponse reply = HttpSend(r);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header(c.headerName), c.headerValue);
    EXPECT_EQ(reply.body, c.body);
    ASSERT_EQ(peer.Requests().size(), 1u);  // a redirect is not followed
    EXPECT_EQ(peer.Requests()[0].find("Accept-Encoding: gzip") != std::string::npos,
              c.acceptCompressed);
  }
}

// A compressed reply cut before its end is a failed transfer, as a short
// body is, whatever the transport made of it; whole ones of either wrapper
// arrive inflated.
TEST(HttpSend, ACompressedReplyCutShortIsATransportError) {
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28"
      "\x4a\x2d\x2e\x4e\x4d\x51\x28\xcf\x2f\xca\x49\x01\x00\x08\x9e\x34\x35\x17\x00\x00\x00",
      43);
  const std::string zlibbed("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);
  struct Case {
    std::string coding, body;
    std::string expected;  // "" when the transfer must fail
  };
  // The full gzip data is 43 bytes and ends in an 8-byte trailer, so cutting 8 leaves 35 bytes
  // with the compressed data intact but unverifiable. The zlib data is 13 bytes: cutting 4 removes
  // its checksum, and taking 7 bytes from offset 2 drops both header and checksum.
  const Case cases[] = {
      {"gzip", gzipped.substr(0, gzipped.size() - 8), ""},  // no CRC and length
      {"gzip", gzipped.substr(0, gzipped.size() - 3), ""},
      {"gzip", gzipped.substr(0, 20), ""},
      {"gzip", gzipped.substr(0, 41) + "\x01\x01", ""},  // a wrong length
      {"deflate", zlibbed.substr(0, zlibbed.size() - 4), ""},
      {"deflate", zlibbed, "hello"},
      {"deflate", zlibbed.substr(2, zlibbed.size() - 6), "hello"},  // bare deflate data
      {"x-gzip", gzipped, "hello, compressed world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding + " of " + std::to_string(c.body.size()) + " bytes");
    // Reply computes Content-Length from the shortened body, so as plain HTTP the transfer is
    // complete; only the decompression can show that something is missing.
    CannedPeer peer(Reply("200 OK", "Content-Encoding: " + c.coding + "\r\n", c.body));
    THttpRequest r = GetRequest(peer.Url());
    r.acceptCompressed = true;
    if (c.expected.empty()) {
      EXPECT_THROW(HttpSend(r), ENetworkError);
    } else {
      EXPECT_EQ(HttpSend(r).body, c.expected);
    }
  }
}

TEST(HttpSend, KeepsAllHeadersInArrivalOrder) {
  CannedPeer peer(Reply("200 OK", "B: 1\r\nA: 2\r\nB: 3\r\n", ""));
  THttpResponse reply = HttpSend(GetRequest(peer.Url()));
  THttpHeaders expected = {{"B", "1"}, {"A", "2"}, {"B", "3"}};
  // Only the first three are compared, as Reply adds Content-Length and Connection after them.
  THttpHeaders got(reply.headers.begin(), reply.headers.begin() + 3);
  EXPECT_EQ(got, expected);
}

TEST(HttpSend, PercentEncodesWhatTheUrlParserRefuses) {
  struct Case {
    std::string path, sent;
  };
  // Spaces, tabs and the bytes of non-ASCII characters are escaped one by one. An existing %20
  // must not turn into %2520, and brackets pass unchanged.
  const Case cases[] = {
      {"/a b?q=x y", "/a%20b?q=x%20y"},
      {"/\xd0\xb4?v=\xd1\x8f", "/%D0%B4?v=%D1%8F"},
      {"/tab\there", "/tab%09here"},
      {"/kept%20as/is?a=1&b=[2]", "/kept%20as/is?a=1&b=[2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    CannedPeer peer(Reply("200 OK", "", ""));
    HttpSend(GetRequest(peer.Url(c.path)));
    EXPECT_EQ(RequestLine(peer.Requests().at(0)), "GET " + c.sent + " HTTP/1.1");
  }
}

TEST(HttpSend, GoesThroughTheProxyWithBasicAuth) {
  CannedPeer proxy(Reply("200 OK", "", "via proxy"));
  // Names under .invalid do not resolve, so an answer can only have come through the proxy, which
  // must be given the full URL in the request line.
  THttpRequest r = GetRequest("http://origin.invalid/path?x=1");
  r.proxyHost = "127.0.0.1";
  r.proxyPort = proxy.Port();
  r.proxyUser = "puser";
  r.proxyPassword = "ppass";
  r.proxyBasicAuth = true;
  THttpResponse reply = HttpSend(r);
  EXPECT_EQ(reply.body, "via proxy");
  std::string req = proxy.Requests().at(0);
  EXPECT_EQ(RequestLine(req), "GET http://origin.invalid/path?x=1 HTTP/1.1");
  EXPECT_NE(req.find("\r\nProxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n"), std::string::npos)
      << req;
}

// A stream that fails while curl is reading the body.
class FailingStream : public TMemoryStream {
 public:
  int64_t Read(void*, int64_t) override { throw EReadError("Stream read error"); }
};

TEST(HttpSend, AStreamFailureComesOutAsItself) {
  CannedPeer peer(Reply("200 OK", "", ""));
  FailingStream stream;
  // Gives the stream a real size of 4 bytes, so there is a body to ask for; the overridden Read
  // then fails on the first request for it.
  stream.WriteString("body");
  stream.SetPosition(0);
  THttpRequest r = GetRequest(peer.Url());
  r.method = "POST";
  r.bodyStream = &stream;
  EXPECT_THROW(HttpSend(r), EReadError);
}

TEST(HttpSend, TransportFailures) {
  CannedPeer silent("");
  struct Case {
    std::string name, url;
    int systemError;
    std::string inMessage;
  };
  // 111 and 110 are Linux's ECONNREFUSED and ETIMEDOUT; 0 is expected where the failure has no
  // system error code.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(testkit::FreeTcpPort()) + "/", 111, ""},
      {"silent peer", silent.Url(), 110, "timed out"},
      // A label over 63 bytes fails in the resolver without any query sent.
      {"unknown host", "http://" + std::string(70, 'a') + ".invalid/", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpRequest r = GetRequest(c.url);
    // Shortens the wait for the silent peer, the case that runs until this timeout.
    r.readTimeoutMs = 300;
    try {
      HttpSend(r);
      ADD_FAILURE() << "no error";
    } catch (const ENetworkError& e) {
      EXPECT_EQ(e.SystemError(), c.systemError) << e.Message();
      // An empty inMessage is found in any text, so for those cases the check that the message is
      // not empty does the work.
      EXPECT_NE(e.Message().find(c.inMessage), std::string::npos) << e.Message();
      EXPECT_FALSE(e.Message().empty());
    }
  }
}

TEST(HttpSend, StopsAReplyLargerThanTheLimit) {
  constexpr size_t kLimit = 1 << 20;
  // Restores the limit when the test is left by any path, including a failed ASSERT, so that later
  // tests are not held to 1 MiB.
  struct Limit {
    Limit() { SetReplySizeLimitForTests(kLimit); }
    ~Limit() { SetReplySizeLimitForTests(0); }
  } limit;
  using Framing = FloodPeer::Framing;
  for (Framing framing : {Framing::Length, Framing::Chunked, Framing::LyingLength}) {
    SCOPED_TRACE(static_cast<int>(framing));
    FloodPeer peer(framing);
    // Far more than the socket buffers hold: the peer sees whether the
    // client stopped reading or took it all.
    try {
      // Asks for 33554432 bytes, 32 times the limit. The message must name the limit in bytes,
      // 1048576.
      HttpSend(GetRequest(peer.Url(32 << 20)));
      ADD_FAILURE() << "no error";
    } catch (const ENetworkError& e) {
      EXPECT_NE(e.Message().find("допустимого размера (1048576"), std::string::npos) << e.Message();
    }
    if (framing == Framing::LyingLength) continue;  // its reply never completes
    // The next call works, up to the limit itself.
    THttpResponse reply = HttpSend(GetRequest(peer.Url(kLimit)));
    EXPECT_EQ(reply.status, 200);
    // A body of exactly the limit is accepted in full; the limit is inclusive.
    EXPECT_EQ(reply.body, std::string(kLimit, 'x'));
    ASSERT_GE(peer.SentWhole().size(), 1u);  // the first connection was done before the next
    EXPECT_FALSE(peer.SentWhole()[0]);
  }
}

TEST(HttpSend, VerifiesCertificatesAndAddsTheExtraCA) {
  const Pki& pki = Pki::Get();
  // Port 0 lets the system choose a free one, which the program then prints on its ACCEPT line.
  Daemon server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert",
                 pki.dir.File("server.pem"), "-key", pki.dir.File("server.key")},
                "ACCEPT");
  std::string line = server.Output().substr(server.Output().find("ACCEPT"));
  std::string port = std::to_string(std::stoi(line.substr(line.rfind(':') + 1)));
  struct Case {
    std::string host;
    bool extraCA, ok;
  };
  const Case cases[] = {
      {"localhost", false, false},
      {"localhost", true, true},
      {"127.0.0.1", true, false},  // the name is checked too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.extraCA ? " with CA" : " without CA"));
    // Destroyed at the end of each pass, so trust given in one case does not carry into the next.
    std::optional<ExtraCA> trust;
    if (c.extraCA) trust.emplace(pki.dir.File("ca.pem"));
    try {
      THttpResponse reply = HttpSend(GetRequest("https://" + c.host + ":" + port + "/"));
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(reply.status, 200);
    } catch (const ENetworkError& e) {
      EXPECT_FALSE(c.ok) << e.Message();
      // A rejected certificate is not a system error, so the code stays 0, unlike a refused
      // connection.
      EXPECT_EQ(e.SystemError(), 0);
    }
  }
}

// The mail peer, keeping each message as a file in Dir()/new.
class MailPeer {
 public:
  // Returns once the server reports that it is listening, so a test can connect at once. The extra
  // arguments go in before the handler class, whose own argument, the mailbox directory, comes
  // last.
  explicit MailPeer(std::vector<std::string> tlsArgs = {}) : port_(testkit::FreeTcpPort()) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     "-m",
                                     "aiosmtpd",
                                     "-n",
                                     "-d",
                                     "-l",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), tlsArgs.begin(), tlsArgs.end());
    args.insert(args.end(), {"-c", "aiosmtpd.handlers.Mailbox", dir_.File("box")});
    daemon_.emplace(args, "Server is listening");
  }
  int Port() const { return port_; }
  // The directory is listed in no particular order, so a test must not rely on which message comes
  // first.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("box/new"))) {
      out.push_back(testkit::ReadFile(e.path()));
    }
    return out;
  }

 private:
  // Declared before daemon_ and therefore destroyed after it: the server is dead before its
  // mailbox directory goes away.
  TempDir dir_;
  int port_;
  std::optional<Daemon> daemon_;
};

// The line starting with a dot is there because SMTP treats such lines specially: the sender
// doubles the dot and the receiver removes one.
const char kMessage[] =
    "From: a@example.org\r\nTo: b@example.org\r\nSubject: Hi\r\n\r\nline one\r\n.dot line\r\n";

TEST(SendMail, DeliversToEveryRecipient) {
  MailPeer peer;
  TMailServer server;
  server.host = "127.0.0.1";
  server.port = peer.Port();
  server.tls = TMailTls::Explicit;  // the peer offers no STARTTLS
  server.auth = TMailAuth::None;
  server.timeoutMs = 5000;
  SendMail(server, "Sender <a@example.org>", {"b@example.org", "c@example.org"}, kMessage);
  auto messages = peer.Messages();
  // Two recipients share a single delivery, so one file is expected, with both addresses in its
  // X-RcptTo line.
  ASSERT_EQ(messages.size(), 1u);
  const std::string& m = messages[0];
  // The envelope sender is the bare address, without the display name passed to SendMail.
  EXPECT_NE(m.find("X-MailFrom: a@example.org"), std::string::npos) << m;
  EXPECT_NE(m.find("X-RcptTo: b@example.org, c@example.org"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: Hi"), std::string::npos) << m;
  // The dot must come back single, neither doubled nor lost; the stored file has plain newlines.
  EXPECT_NE(m.find("line one\n.dot line"), std::string::npos) << m;
}

TEST(SendMail, AServerRefusalCarriesTheServersReply) {
  MailPeer peer({"-s", "10"});  // takes no message over 10 bytes
  TMailServer server;
  server.host = "127.0.0.1";
  server.port = peer.Port();
  server.tls = TMailTls::None;
  server.timeoutMs = 5000;
  try {
    SendMail(server, "a@example.org", {"b@example.org"}, kMessage);
    ADD_FAILURE() << "sent";
  } catch (const ENetworkError& e) {
    ADD_FAILURE() << e.Message();
  } catch (const Exception& e) {
    // rfind with position 0 tests for a prefix, so the server's code must open the text right
    // after "SMTP: ".
    EXPECT_EQ(e.Message().rfind("SMTP: 552 ", 0), 0u) << e.Message();
  }
}

TEST(SendMail, RefusesUnsafeRequestsBeforeConnecting) {
  struct Case {
    std::string name, from, to, user;
    TMailTls tls;
    bool allowPlain;
    std::string message;
  };
  // The first two cases would add SMTP commands of their own if the line breaks reached the
  // connection.
  const Case cases[] = {
      {"CR LF in sender", "a@x\r\nRCPT TO:<evil@x>", "b@x", "", TMailTls::None, false, ""},
      {"LF in recipient", "a@x", "b@x\nDATA", "", TMailTls::None, false, ""},
      {"login without TLS", "a@x", "b@x", "user", TMailTls::None, false,
       "SMTP: authentication over an unencrypted connection is refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMailServer server;
    server.host = "127.0.0.1";
    server.port = 1;  // nothing listens: a connection attempt would fail differently
    server.user = c.user;
    server.password = "secret";
    server.tls = c.tls;
    try {
      SendMail(server, c.from, {c.to}, kMessage);
      ADD_FAILURE() << "sent";
    } catch (const ENetworkError& e) {
      ADD_FAILURE() << "connected: " << e.Message();
    } catch (const Exception& e) {
      // An empty expected text means that any refusal other than a network error will do.
      if (!c.message.empty()) {
        EXPECT_EQ(e.Message(), c.message);
      }
    }
  }
}

TEST(SendMail, TlsIsRequiredWhereAskedOrWhereCredentialsGo) {
  MailPeer peer;  // offers no STARTTLS
  struct Case {
    std::string name;
    TMailTls tls;
    std::string user;
  };
  // Explicit without credentials falls back to plain text, as the delivery test shows; with a user
  // name the same mode must fail, so the password is not sent in the clear.
  const Case cases[] = {
      {"Require", TMailTls::Require, ""},
      {"Explicit with credentials", TMailTls::Explicit, "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMailServer server;
    server.host = "127.0.0.1";
    server.port = peer.Port();
    server.tls = c.tls;
    server.user = c.user;
    server.password = "secret";
    server.timeoutMs = 5000;
    EXPECT_THROW(SendMail(server, "a@example.org", {"b@example.org"}, kMessage), ENetworkError);
  }
  // Failing is not enough: nothing may have been delivered before the error.
  EXPECT_TRUE(peer.Messages().empty());
}

TEST(SendMail, TlsVerifiesTheServer) {
  const Pki& pki = Pki::Get();
  const std::string cert = pki.dir.File("server.pem"), key = pki.dir.File("server.key");
  struct Case {
    std::string name;
    std::vector<std::string> peerArgs;
    TMailTls tls;
  };
  // One peer switches to TLS on request after a plain greeting, the other speaks TLS from the
  // first byte; both must check the certificate.
  const Case cases[] = {
      {"STARTTLS", {"--tlscert", cert, "--tlskey", key}, TMailTls::Require},
      {"implicit", {"--smtpscert", cert, "--smtpskey", key}, TMailTls::Implicit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailPeer peer(c.peerArgs);
    TMailServer server;
    // Must be the name in the certificate, or the trusted attempt below would fail as well.
    server.host = "localhost";
    server.port = peer.Port();
    server.tls = c.tls;
    server.timeoutMs = 5000;
    EXPECT_THROW(SendMail(server, "a@example.org", {"b@example.org"}, kMessage), ENetworkError);
    {
      // Same server and message as the refused attempt, so trust in the CA is the only difference.
      // The inner scope withdraws it before the next case.
      ExtraCA trust(pki.dir.File("ca.pem"));
      SendMail(server, "a@example.org", {"b@example.org"}, kMessage);
    }
    // Exactly one message: the attempt without the CA delivered nothing.
    EXPECT_EQ(peer.Messages().size(), 1u);
  }
}

}  // namespace
}  // namespace morvanta
