/*
 * Serves scripted HTTP or HTTPS replies on a loopback port and can also act as a forward proxy to
 * other loopback ports. An accept thread starts one thread per connection, which parses a request,
 * logs it, then answers from the route table, relays it or opens a tunnel, and repeats while the
 * connection is kept alive. The log, the routes, the open sockets and the thread list are shared
 * under one mutex, with a condition variable for new log entries and for stopping. Destruction
 * shuts the sockets down first and then joins the threads.
 */
#include "testkit/HttpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/rtl/TextUtils.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/TestCA.h"

namespace morvanta::testkit {

namespace {

// Checked before a further read, not after it: a buffer of exactly 65536 bytes without a line end
// may still grow by one chunk of 16384.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return SameTextAscii(h.first, name); });
}

// An unlisted status still gets a phrase, "Status", so a route may answer with a number this table
// lacks.
const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// The body in the zlib wrapper ("deflate"), or the gzip one.
std::string Compress(const std::string& in, bool gzip) {
  // Zeroed allocator fields make zlib use its own default allocation functions.
  z_stream z{};
  // 16 over the window bits asks zlib for the gzip wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size for these settings, so a single deflate call with
  // Z_FINISH can take all the input and end the stream. Any result but Z_STREAM_END is therefore
  // an error.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("compression failed");
  return out;
}

std::string Base64(const std::string& in) {
  // Four characters for every three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // appends. Seven input bytes need 4 * 3 + 1 = 13, and the resize to the returned 12 drops the
  // NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Both ends of the peer read and write through this: TLS when ssl is set.
class Conn {
 public:
  // Borrows both handles and closes neither; whoever opened the socket ends it through
  // CloseTracked.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int Fd() const { return fd_; }
  // Bytes that OpenSSL has already decrypted no longer make the socket readable, so Tunnel must
  // ask this before it waits in poll.
  bool HasBuffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

  // Appends what arrives next; false at the end of the stream or on error.
  bool ReadMore(std::string& buf) {
    char tmp[kReadChunk];
    // Goes round again only when a signal interrupts a plain recv; every other outcome returns.
    for (;;) {
      if (ssl_) {
        int n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
      }
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        // SSL_write takes an int length, so larger data goes out in pieces of at most 1 << 30
        // bytes, and the loop sends the rest.
        int n =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads until buf holds a CRLF; its position, or npos when the stream ends.
size_t ReadLine(Conn& conn, std::string& buf) {
  // The line stays in buf: the caller reads it and then erases eol + 2 bytes, which leaves
  // whatever followed it in place.
  size_t eol;
  while ((eol = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !conn.ReadMore(buf)) return std::string::npos;
  }
  return eol;
}

// Decodes a chunked body into body and leaves the bytes after it in buf. For
// "5\r\nhello\r\n0\r\n\r\n" it reads size 5, drops the size line, waits for 7 bytes, appends
// "hello" and drops those 7; the size 0 then leads to the trailer loop, which ends at the empty
// line.
bool ReadChunkedBody(Conn& conn, std::string& buf, std::string& body) {
  for (;;) {
    size_t eol = ReadLine(conn, buf);
    if (eol == std::string::npos) return false;
    size_t size = 0;
    // Parsing stops at the first character that is not a hex digit, so a chunk extension is
    // ignored: "1a;x=y" gives 26.
    auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + eol, size, 16);
    if (ec != std::errc() || ptr == buf.data()) return false;
    buf.erase(0, eol + 2);
    if (size == 0) break;
    while (buf.size() < size + 2) {
      if (!conn.ReadMore(buf)) return false;
    }
    body.append(buf, 0, size);
    buf.erase(0, size + 2);
  }
  for (;;) {  // trailer fields, up to the empty line
    size_t eol = ReadLine(conn, buf);
    if (eol == std::string::npos) return false;
    buf.erase(0, eol + 2);
    if (eol == 0) return true;
  }
}

void SplitTarget(HttpRequest& req) {
  if (req.method == "CONNECT") {
    req.path = req.target;
    return;
  }
  std::string_view t = req.target;
  size_t scheme = t.find("://");
  if (!t.starts_with("/") && scheme != std::string_view::npos) {
    size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
}

// Reads one request (head and body) from buf, topped up from conn; keeps
// what follows it in buf for the next request of the connection.
bool ReadRequest(Conn& conn, std::string& buf, HttpRequest& req, std::string& version) {
  size_t end;
  for (;;) {
    while (buf.starts_with("\r\n")) buf.erase(0, 2);
    if ((end = buf.find("\r\n\r\n")) != std::string::npos) break;
    if (buf.size() > kMaxHead || !conn.ReadMore(buf)) return false;
  }
  // The head keeps the CRLF of its last line, so every field the loop below looks at ends in one.
  // For "GET / HTTP/1.1\r\nHost: x\r\n\r\n" end is 23: the head has 25 characters, and 27 leave
  // the buffer.
  std::string head = buf.substr(0, end + 2);
  buf.erase(0, end + 4);

  size_t eol = head.find("\r\n");
  std::string_view line(head.data(), eol);
  size_t sp1 = line.find(' ');
  // Splitting at the first and the last space keeps a target that itself contains spaces in one
  // piece. A line with a single space has no version and is refused.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  version = std::string(line.substr(sp2 + 1));
  for (size_t pos = eol + 2; pos < head.size();) {
    size_t next = head.find("\r\n", pos);
    std::string_view field(head.data() + pos, next - pos);
    pos = next + 2;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(field.substr(0, colon)),
                             std::string(TrimHttpSpace(field.substr(colon + 1))));
  }
  SplitTarget(req);

  // This has to go out before the body is read, because the client may hold the body back until it
  // sees the interim reply, and both ends would then wait.
  if (version == "HTTP/1.1" && SameTextAscii(req.Header("Expect"), "100-continue")) {
    if (!conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  // Chunked framing is tested first, so a Content-Length sent beside it is not used.
  if (FindTextAscii(req.Header("Transfer-Encoding"), "chunked") != std::string_view::npos) {
    return ReadChunkedBody(conn, buf, req.body);
  }
  std::string length = req.Header("Content-Length");
  // Without either header the request has no body, and what follows in buf belongs to the next
  // request.
  if (length.empty()) return true;
  size_t n = 0;
  auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec != std::errc()) return false;
  // Part or all of the body may have arrived together with the head, so only the shortfall is
  // read.
  while (buf.size() < n) {
    if (!conn.ReadMore(buf)) return false;
  }
  req.body = buf.substr(0, n);
  buf.erase(0, n);
  return true;
}

bool WantsKeepAlive(const HttpRequest& req, const std::string& version, const HttpReply& reply) {
  for (const auto& [name, value] : reply.headers) {
    if (SameTextAscii(name, "Connection") &&
        FindTextAscii(value, "close") != std::string_view::npos)
      return false;
  }
  std::string connection = req.Header("Connection");
  if (version == "HTTP/1.0")
    return FindTextAscii(connection, "keep-alive") != std::string_view::npos;
  return FindTextAscii(connection, "close") == std::string_view::npos;
}

// Turns a scripted reply into the bytes to send. Framing and encoding headers that the reply sets
// itself go out as given and suppress the generated ones; a reply with its own Transfer-Encoding
// must therefore bring a body already framed that way. When both gzip and deflate are set, gzip
// wins.
std::string BuildReply(const HttpReply& reply, const std::string& method, bool keepAlive) {
  const bool compressed = reply.gzip || reply.deflate;
  std::string body = compressed ? Compress(reply.body, reply.gzip) : reply.body;
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (compressed && !HasHeader(reply.headers, "Content-Encoding")) {
    out += std::string("Content-Encoding: ") + (reply.gzip ? "gzip" : "deflate") + "\r\n";
  }
  // These statuses carry no body by the rules of HTTP; sending one would be read as the start of
  // the next reply on a kept connection.
  bool bodyless = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!bodyless && !HasHeader(reply.headers, "Content-Length") &&
      !HasHeader(reply.headers, "Transfer-Encoding")) {
    // Counts the bytes after compression. A HEAD request gets this same length although the body
    // is left out below.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!bodyless && method != "HEAD") out += body;
  return out;
}

// Splits "host:port" (port optional); only loopback names are accepted, so
// the proxy never reaches past this machine.
bool LoopbackAuthority(std::string_view authority, int defaultPort, int& port) {
  std::string_view host = authority;
  port = defaultPort;
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto [ptr, ec] =
        std::from_chars(authority.data() + colon + 1, authority.data() + authority.size(), port);
    if (ec != std::errc() || ptr != authority.data() + authority.size()) return false;
  }
  return host == "127.0.0.1" || host == "localhost";
}

// Headers meant for the proxy or for one hop, which the proxy does not pass on.
bool IsProxyOnlyHeader(std::string_view name) {
  // The two framing headers are here because the body was already decoded when the request was
  // read, and Forward writes a length of its own. Expect is here because ReadRequest deals with it
  // on this hop.
  for (const char* hop : {"Proxy-Authorization", "Proxy-Connection", "Connection", "Keep-Alive",
                          "Transfer-Encoding", "Content-Length", "Expect"}) {
    if (SameTextAscii(name, hop)) return true;
  }
  return false;
}

}  // namespace

// Names match without regard to ASCII case and the first match wins. A missing header and one with
// an empty value both give "", and HasHeader tells them apart.
std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [n, value] : headers) {
    if (SameTextAscii(n, name)) return value;
  }
  return "";
}

bool HttpRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (SameTextAscii(header.first, name)) return true;
  }
  return false;
}

// Holds the state shared by the accept thread, the connection threads and the test's own thread.
// Fields not marked as guarded are set in the constructor before the accept thread starts, and the
// connection threads read them without the lock.
class HttpPeer::Impl {
 public:
  explicit Impl(HttpPeerOptions options);
  ~Impl();

  struct Route {
    std::string method;
    std::string path;
    std::vector<HttpReply> replies;  // answered in turn, the last repeats
    // Index of the reply to give next; it stops at the number of replies, from where the last one
    // is repeated.
    size_t next = 0;
    std::function<HttpReply(const HttpRequest&)> handler;  // used when set
  };
  void AddRoute(Route route);

  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mutex_;
  // Signalled when a request is logged and when the peer stops.
  mutable std::condition_variable changed_;
  std::vector<HttpRequest> log_;  // guarded by mutex_

 private:
  void AcceptLoop();
  void Serve(int fd);
  // False when the connection must close.
  bool Answer(Conn& conn, std::string& buf, const HttpRequest& req, const std::string& version);
  HttpReply ReplyFor(const HttpRequest& req);
  void Forward(Conn& client, const HttpRequest& req);
  void Tunnel(Conn& client, std::string& buf, const HttpRequest& req);
  bool ProxyAuthorized(const HttpRequest& req) const;
  // Waits up to ms (forever when negative); true when the peer is stopping.
  bool WaitForStop(int ms);
  // A connected socket to 127.0.0.1:port, tracked for stopping; -1 on failure.
  int ConnectLoopback(int port);
  // False when the peer is stopping; the caller then closes fd itself.
  bool Track(int fd);
  void CloseTracked(int fd);

  HttpPeerOptions options_;
  // Null for plain HTTP, which is what Serve tests to decide on a handshake.
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  std::thread acceptThread_;

  bool stopping_ = false;                 // guarded by mutex_
  std::vector<Route> routes_;             // guarded by mutex_
  std::set<int> openFds_;                 // guarded by mutex_; shut down on stop
  std::vector<std::thread> connThreads_;  // guarded by mutex_
};

HttpPeer::Impl::Impl(HttpPeerOptions options) : options_(std::move(options)) {
  // A client that hangs up must not end the test program with SIGPIPE
  // (SSL_write has no MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    tls_ = true;
    ctx_ = SSL_CTX_new(TLS_server_method());
    // When this constructor throws, the destructor does not run, so the context is released here
    // by hand, as it is again when listening fails. The error text is fetched before that.
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, options_.tls->CertFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, options_.tls->KeyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
      char err[256];
      ERR_error_string_n(ERR_get_error(), err, sizeof err);
      SSL_CTX_free(ctx_);
      throw std::runtime_error(std::string("cannot load the test certificate: ") + err);
    }
  }
  try {
    listenFd_ = ListenOnLoopback(port_, 128);
  } catch (...) {
    SSL_CTX_free(ctx_);
    throw;
  }
  // Started last, since the thread uses the listening socket and the TLS context at once.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpPeer::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Shutting the sockets down wakes every thread blocked reading them.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the threads that sit in WaitForStop for a delayed or withheld reply; they block on no
  // socket, so the shutdown above does not reach them.
  changed_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once the accept thread has ended, nothing adds to connThreads_, so the swap below collects
  // every connection thread.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connThreads_);
  }
  // Joined without the lock, because each thread needs mutex_ in CloseTracked before it can end. A
  // handler that is still running is waited for. The TLS context is freed only after this, as the
  // threads use it.
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  SSL_CTX_free(ctx_);
}

// A second route for the same method and path replaces the first, and a reply sequence starts
// again from its beginning.
void HttpPeer::Impl::AddRoute(Route route) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& r : routes_) {
    if (r.method == route.method && r.path == route.path) {
      r = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

void HttpPeer::Impl::AcceptLoop() {
  for (;;) {
    // Close-on-exec keeps programs that a test starts meanwhile from inheriting the connection and
    // holding it open.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down by the destructor
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One lock covers the stop check, the entry in openFds_ and the start of the thread. The
    // destructor thus either finds the socket and shuts it down, or has already set stopping_ and
    // the socket is closed here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.insert(fd);
    // The thread object stays in the list after its connection ends, until the destructor joins
    // it.
    connThreads_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool HttpPeer::Impl::Track(int fd) {
  // Check and insertion share one lock, so no socket can slip in after the destructor has walked
  // the set.
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  openFds_.insert(fd);
  return true;
}

void HttpPeer::Impl::CloseTracked(int fd) {
  {
    // Once out of the set the destructor no longer touches the number, so
    // closing it (and its reuse) is safe outside the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    openFds_.erase(fd);
  }
  ::close(fd);
}

bool HttpPeer::Impl::WaitForStop(int ms) {
  // Each logged request signals the same condition variable; the predicate sends such a wake-up
  // back to waiting, with the deadline unchanged.
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms < 0) {
    changed_.wait(lock, [this] { return stopping_; });
  } else {
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }
  return stopping_;
}

// One connection, from the TLS handshake to the last keep-alive request.
void HttpPeer::Impl::Serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A failed handshake leaves no log entry, so a client that rejects the certificate shows up as
    // a peer without requests.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      CloseTracked(fd);
      return;
    }
  }
  Conn conn(fd, ssl);
  // Lives as long as the connection, because a read may bring the start of the next request along
  // with the current one.
  std::string buf;
  for (;;) {
    HttpRequest req;
    std::string version;
    if (!ReadRequest(conn, buf, req, version)) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Logged before the answer is sent, so a test that has its reply in hand finds the request
      // in Requests().
      log_.push_back(req);
    }
    changed_.notify_all();
    if (!Answer(conn, buf, req, version)) break;
  }
  if (ssl) {
    SSL_shutdown(ssl);  // close_notify once; the client's is not awaited
    SSL_free(ssl);
  }
  CloseTracked(fd);
}

bool HttpPeer::Impl::Answer(Conn& conn, std::string& buf, const HttpRequest& req,
                            const std::string& version) {
  // Only CONNECT and absolute targets count as proxy traffic. A target such as "/a" is answered
  // from the routes even when the proxy option is on.
  bool absolute = !req.target.starts_with("/") && req.target.find("://") != std::string::npos;
  if (options_.proxy && (req.method == "CONNECT" || absolute)) {
    if (!ProxyAuthorized(req)) {
      HttpReply denied{407,
                       {{"Proxy-Authenticate", "Basic realm=\"morvanta-test\""}},
                       "proxy authentication required"};
      // A refusal need not end the connection, so the client can repeat the request with
      // credentials on the same one.
      bool keep = WantsKeepAlive(req, version, denied);
      return conn.Write(BuildReply(denied, req.method, keep)) && keep;
    }
    if (req.method == "CONNECT") {
      Tunnel(conn, buf, req);
    } else {
      Forward(conn, req);
    }
    // A tunnel or a relayed reply ends only with the connection, so no further request can be read
    // from it.
    return false;
  }
  HttpReply reply = ReplyFor(req);
  // The delay is cut short when the peer stops, and then no reply is sent.
  if (reply.delayBeforeReplyMs > 0 && WaitForStop(reply.delayBeforeReplyMs)) return false;
  if (reply.neverAnswer) {
    WaitForStop(-1);
    return false;
  }
  if (reply.closeWithoutReply) return false;
  bool keep = WantsKeepAlive(req, version, reply);
  return conn.Write(BuildReply(reply, req.method, keep)) && keep;
}

HttpReply HttpPeer::Impl::ReplyFor(const HttpRequest& req) {
  std::function<HttpReply(const HttpRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Route* best = nullptr;
    int bestScore = -1;
    for (auto& r : routes_) {
      if ((r.method != "*" && r.method != req.method) || (r.path != "*" && r.path != req.path)) {
        continue;
      }
      // The more specific route wins, with the path weighing more than the method: "GET /a" scores
      // 3, "* /a" 2, "GET *" 1 and "* *" 0. The order of registration does not matter.
      int score = (r.path != "*" ? 2 : 0) + (r.method != "*" ? 1 : 0);
      if (score > bestScore) {
        best = &r;
        bestScore = score;
      }
    }
    if (!best) return HttpReply{404, {{"Content-Type", "text/plain"}}, "no route"};
    if (!best->handler) {
      // With two replies, successive requests get index 0, 1, 1 and so on, while next stops at 2.
      // On and OnSequence both register at least one reply, which the subtraction relies on.
      HttpReply reply = best->replies[std::min(best->next, best->replies.size() - 1)];
      if (best->next < best->replies.size()) ++best->next;
      return reply;
    }
    // Copied under the lock, so replacing the route during the call does not disturb it. Several
    // connections may run the same handler at once.
    handler = best->handler;
  }
  // The handler runs unlocked: it may look at the log itself. A failing
  // handler becomes a 500 so the test sees it instead of a dead thread.
  try {
    return handler(req);
  } catch (const std::exception& e) {
    return HttpReply{500, {{"Content-Type", "text/plain"}}, e.what()};
  }
}

// Empty credentials in the options let every client through. Otherwise the whole header value is
// compared, including the word "Basic" in this spelling.
bool HttpPeer::Impl::ProxyAuthorized(const HttpRequest& req) const {
  if (options_.proxyCredentials.empty()) return true;
  return req.Header("Proxy-Authorization") == "Basic " + Base64(options_.proxyCredentials);
}

int HttpPeer::Impl::ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Tracked before connecting, so that stopping the peer can reach the socket at any later point.
  // From here on it must be closed through CloseTracked.
  if (!Track(fd)) {
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    CloseTracked(fd);
    return -1;
  }
  return fd;
}

// Sends the request on in origin form with "Connection: close" and relays the
// reply byte for byte until the origin closes; the client connection closes
// after it, which keeps the framing of any reply right.
void HttpPeer::Impl::Forward(Conn& client, const HttpRequest& req) {
  size_t hostStart = req.target.find("://") + 3;
  size_t slash = req.target.find('/', hostStart);
  std::string authority = req.target.substr(hostStart, slash - hostStart);
  std::string origin = slash == std::string::npos ? "/" : req.target.substr(slash);
  int port = 0;
  int up = -1;
  if (req.target.starts_with("http://") && LoopbackAuthority(authority, 80, port)) {
    up = ConnectLoopback(port);
  }
  if (up < 0) {
    client.Write(BuildReply({502, {}, "proxy reaches only http://127.0.0.1"}, req.method, false));
    return;
  }
  std::string out = req.method + " " + origin + " HTTP/1.1\r\n";
  for (const auto& [name, value] : req.headers) {
    if (!IsProxyOnlyHeader(name)) out += name + ": " + value + "\r\n";
  }
  out += "Connection: close\r\n";
  // An empty body still gets a length when the client declared one, so a POST with
  // "Content-Length: 0" arrives as such.
  if (!req.body.empty() || HasHeader(req.headers, "Content-Length") ||
      HasHeader(req.headers, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "\r\n" + req.body;
  Conn upstream(up, nullptr);
  if (upstream.Write(out)) {
    // ReadMore appends, so the chunk is emptied after each write; otherwise earlier bytes would be
    // sent again.
    std::string chunk;
    while (upstream.ReadMore(chunk) && client.Write(chunk)) chunk.clear();
  }
  CloseTracked(up);
}

// Answers CONNECT with 200 and then copies bytes both ways until either side
// closes.
void HttpPeer::Impl::Tunnel(Conn& client, std::string& buf, const HttpRequest& req) {
  int port = 0;
  int up = LoopbackAuthority(req.target, 443, port) ? ConnectLoopback(port) : -1;
  if (up < 0) {
    client.Write(BuildReply({502, {}, "proxy reaches only 127.0.0.1"}, req.method, false));
    return;
  }
  Conn upstream(up, nullptr);
  // The client may have sent its first bytes right behind the CONNECT head. They are already in
  // buf and must reach the other side before anything read later.
  if (client.Write("HTTP/1.1 200 Connection established\r\n\r\n") &&
      (buf.empty() || upstream.Write(buf))) {
    buf.clear();
    for (;;) {
      // The wait has no timeout; stopping the peer shuts both sockets down, which makes them
      // readable with an end of stream and so ends the loop.
      pollfd fds[2] = {{client.Fd(), POLLIN, 0}, {up, POLLIN, 0}};
      if (!client.HasBuffered() && ::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      std::string chunk;
      // When decrypted bytes are pending, poll is skipped and they go first. Each pass moves one
      // direction only; data waiting on the other side is reported again by the next poll.
      if (client.HasBuffered() || fds[0].revents) {
        if (!client.ReadMore(chunk) || !upstream.Write(chunk)) break;
      } else if (fds[1].revents) {
        if (!upstream.ReadMore(chunk) || !client.Write(chunk)) break;
      }
    }
  }
  CloseTracked(up);
}

HttpPeer::HttpPeer(HttpPeerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs it to be for deletion.
HttpPeer::~HttpPeer() = default;

int HttpPeer::Port() const {
  return impl_->port_;
}

std::string HttpPeer::BaseUrl() const {
  return std::string(impl_->tls_ ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port_);
}

void HttpPeer::On(const std::string& method, const std::string& path, HttpReply reply) {
  impl_->AddRoute({method, path, {std::move(reply)}, 0, nullptr});
}

void HttpPeer::OnSequence(const std::string& method, const std::string& path,
                          std::vector<HttpReply> replies) {
  // ReplyFor takes the last index as size minus one, which would wrap round for an empty list.
  if (replies.empty()) throw std::invalid_argument("OnSequence needs at least one reply");
  impl_->AddRoute({method, path, std::move(replies), 0, nullptr});
}

void HttpPeer::OnCall(const std::string& method, const std::string& path,
                      std::function<HttpReply(const HttpRequest&)> handler) {
  impl_->AddRoute({method, path, {}, 0, std::move(handler)});
}

// Returns a copy, so the caller can go through it while connection threads add to the log.
std::vector<HttpRequest> HttpPeer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->log_;
}

// Counts every request since the peer started, not since this call; false means that fewer than n
// had come when the time ran out.
bool HttpPeer::WaitForRequests(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->mutex_);
  return impl_->changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return impl_->log_.size() >= n; });
}

bool HttpPeer::VerifyRsaSha512(const std::string& publicKeyFile, const std::string& bytes,
                               const std::string& hexSignature) {
  if (hexSignature.size() % 2 != 0) return false;
  std::string signature;
  for (size_t i = 0; i < hexSignature.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(hexSignature.data() + i, hexSignature.data() + i + 2, value, 16);
    // Both characters of a pair must be hex digits: "0g" parses as 0 but stops one short of the
    // end, and is refused.
    if (ec != std::errc() || end != hexSignature.data() + i + 2) return false;
    signature += static_cast<char>(value);
  }
  TempDir dir;
  // The openssl command reads the signature and the data from files, so both are written out as
  // raw bytes.
  dir.Write("data", bytes);
  dir.Write("signature", signature);
  const ProcessResult r =
      RunProgram("/usr/bin/openssl", {"dgst", "-sha512", "-verify", publicKeyFile, "-signature",
                                      dir.File("signature"), dir.File("data")});
  // A signature that does not match and a run that fails, for instance on an unreadable key file,
  // both give false.
  return r.exitCode == 0;
}

}  // namespace morvanta::testkit
