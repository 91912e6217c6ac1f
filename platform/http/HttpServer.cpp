// The server on Asio: one I/O context per processor, each run by a thread
// of its own, carries the reads, writes and deadlines of the connections it
// was given; a connection that waits for its client holds no thread. One
// more thread accepts and hands the connections out in turn: contexts
// waiting on one shared listening socket would all wake for every new
// connection, and only one of them would get it. A
// request event (the owner's callback) runs on the thread that read the
// request, and TWorkers adds a helper thread to a context whose threads are
// all held by slow events, so the other connections go on. As a context
// may then have two threads, each connection runs on a strand of its own.
//
// Connections beyond the worker count wait without a thread; accepting
// pauses only near the process's descriptor limit (a reserve stays for the
// journal, the database and spooled bodies).
#include "platform/http/HttpServer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "platform/rtl/Threads.h"

namespace morvanta {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

MORVANTA_EXCEPTION_CLASS(ESocketError, Exception);
MORVANTA_EXCEPTION_CLASS(ETlsError, Exception);

constexpr size_t kStreamBlock = 64 * 1024;
// The first read of a request: enough for most headers, small for the
// thousands of connections that may wait at once.
constexpr size_t kIdleRead = 4 * 1024;
// Bodies up to this size go out in the same write as the headers.
constexpr size_t kInlineBody = 64 * 1024;
// A large text reply goes out in pieces, each with its own send deadline.
constexpr size_t kTextPiece = 1024 * 1024;
// After an error reply, unread input is drained (bounded) so that closing
// does not reset the connection before the client has read the reply.
constexpr size_t kDrainLimit = 1024 * 1024;
constexpr int64_t kDrainTimeoutMs = 1000;
// A TLS close waits this long at most for the client's answer.
constexpr int64_t kTlsCloseTimeoutMs = 1000;
constexpr int64_t kAcceptRetryMs = 100;
constexpr const char* kUnknownException = "unknown exception";
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// TLS 1.2 keeps forward-secret AEAD suites only (TLS 1.3 has no other).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes are kept as they are.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// Form encoding: '&'-separated name=value pairs, '+' for space.
void ParseForm(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(PercentDecode(part, true), std::string());
    } else {
      out.emplace_back(PercentDecode(part.substr(0, eq), true),
                       PercentDecode(part.substr(eq + 1), true));
    }
  }
}

void ParseCookies(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view part = Trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(Trim(part.substr(0, eq))), std::string(Trim(part.substr(eq + 1))));
  }
}

// Header values come from callers: a CR or LF would split the reply.
void AppendHeaderText(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  AppendHeaderText(out, name);
  out += ": ";
  AppendHeaderText(out, value);
  out += "\r\n";
}

std::string ReasonPhrase(int status) {
  if (status >= 100 && status <= 999) {
    beast::string_view r = http::obsolete_reason(static_cast<http::status>(status));
    if (!r.empty() && r.front() != '<') return std::string(r.data(), r.size());
  }
  return "Unknown";
}

std::string OpenSslErrorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// Passes the key pass phrase to OpenSSL; no exception may leave it.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata) noexcept {
  const auto* password = static_cast<const std::string*>(userdata);
  int n = static_cast<int>(std::min<size_t>(password->size(), size > 0 ? size_t(size) : 0));
  std::memcpy(buf, password->data(), size_t(n));
  return n;
}

// The status line and headers of a reply whose body is length bytes long.
std::string ResponseHead(const THttpResponseInfo& response, int64_t length, bool bodyless,
                         int version, bool keepAlive) {
  const int status = response.ResponseNo;
  std::string out;
  out.reserve(256 + response.CustomHeaders.size() * 48 + response.Cookies.size() * 64 +
              (length > 0 && size_t(length) <= kInlineBody ? size_t(length) : 0));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  AppendHeaderText(out,
                   response.ResponseText.empty() ? ReasonPhrase(status) : response.ResponseText);
  out += "\r\n";
  if (!response.ServerSoftware.empty()) AppendHeader(out, "Server", response.ServerSoftware);
  if (!bodyless) {
    std::string type = response.ContentType;
    if (type.empty() && length > 0) type = "text/html";
    if (!response.CharSet.empty() && !type.empty() && type.find("charset=") == std::string::npos)
      type += "; charset=" + response.CharSet;
    if (!type.empty()) AppendHeader(out, "Content-Type", type);
    AppendHeader(out, "Content-Length", std::to_string(length));
  }
  if (!response.Location.empty()) AppendHeader(out, "Location", response.Location);
  for (const auto& [name, value] : response.CustomHeaders) {
    // The server owns the framing of the reply.
    if (SameTextAscii(name, "Content-Length") || SameTextAscii(name, "Transfer-Encoding") ||
        SameTextAscii(name, "Connection"))
      continue;
    AppendHeader(out, name, value);
  }
  for (const THttpCookie& c : response.Cookies) {
    std::string line = c.name + "=" + c.value;
    if (!c.path.empty()) line += "; Path=" + c.path;
    if (!c.domain.empty()) line += "; Domain=" + c.domain;
    if (c.maxAgeSeconds >= 0) line += "; Max-Age=" + std::to_string(c.maxAgeSeconds);
    if (c.httpOnly) line += "; HttpOnly";
    if (c.secure) line += "; Secure";
    if (!c.sameSite.empty()) line += "; SameSite=" + c.sameSite;
    AppendHeader(out, "Set-Cookie", line);
  }
  if (!keepAlive && version >= 11) out += "Connection: close\r\n";
  if (keepAlive && version < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

std::chrono::milliseconds Ms(int64_t ms) {
  return std::chrono::milliseconds(std::max<int64_t>(ms, 1));
}

// A request body in an unnamed temporary file: nothing is left behind
// whatever happens to the request or the process.
class TSpoolStream : public TStream {
 public:
  explicit TSpoolStream(int fd) : fd_(fd) {}
  ~TSpoolStream() override { ::close(fd_); }
  const char* ClassName() const override { return "TFileStream"; }

  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    ssize_t n;
    do {
      n = ::read(fd_, buffer, size_t(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    return WriteFully(fd_, buffer, size_t(count)) == 0 ? count : 0;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                 : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                    : SEEK_END;
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) throw EStreamError("Stream seek error");
    return pos;
  }

 private:
  int fd_;
};

// Throws EFCreateError when no file can be made in folder.
std::shared_ptr<TSpoolStream> NewSpoolFile(const std::string& folder) {
  std::string dir = folder.empty() ? std::filesystem::temp_directory_path().string() : folder;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without unnamed files: a named one, unlinked at once.
    std::string name = dir + "/http-body-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) {
    throw EFCreateError("Cannot create a temporary file in \"" + dir + "\". " +
                        std::strerror(errno));
  }
  return std::make_shared<TSpoolStream>(fd);
}

// One request's reading, whatever carries its bytes: the parser with the
// server's limits, the framing refused, the body kept in memory or in a
// spool file, and what the request events get.
class TRequestReading {
 public:
  using TParser = http::request_parser<http::buffer_body>;
  // What the reply needs to know of the request.
  struct TFramed {
    int version = 11;
    bool keepAlive = true;
  };

  explicit TRequestReading(const THttpServerOptions& opt) : opt_(opt) {}

  void Begin() {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(opt_.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(static_cast<std::uint64_t>(opt_.maxBodyBytes));
    body_.clear();
    spool_.reset();
  }

  TParser& Parser() { return *parser_; }

  // After a header of headerBytes: true when it is refused. The parser
  // bounds the request line and the fields apart when they come together,
  // so the bound of the whole is kept here. Framing the parser cannot be
  // sure of is refused: a coding other than a final chunked, or any coding
  // in an HTTP/1.0 request.
  bool HeaderRefused(size_t headerBytes) const {
    if (headerBytes > opt_.maxHeaderBytes) return true;
    const auto& msg = parser_->get();
    return msg.find(http::field::transfer_encoding) != msg.end() &&
           (!parser_->chunked() || msg.version() < 11);
  }

  // A body announced beyond the memory limit goes to a file from its first
  // byte. Throws EFCreateError.
  void PrepareBody() {
    auto length = parser_->content_length();
    if (length && *length > opt_.memoryBodyBytes && !spool_)
      spool_ = NewSpoolFile(opt_.spoolFolder);
  }

  // The parser puts the next piece of body into block (kStreamBlock bytes).
  void Offer(char* block) {
    auto& body = parser_->get().body();
    body.data = block;
    body.size = kStreamBlock;
  }

  // Keeps what the parser put into block since Offer. Throws EFCreateError
  // or EWriteError.
  void KeepOffered(const char* block) {
    size_t got = kStreamBlock - parser_->get().body().size;
    if (got > 0) Keep(block, got);
  }

  // Moves the request into request (its connection's fields aside) and
  // ends the reading.
  TFramed Take(THttpRequestInfo& request) {
    auto& msg = parser_->get();
    auto method = msg.method_string();
    request.Command.assign(method.data(), method.size());
    auto target = msg.target();
    request.URI.assign(target.data(), target.size());
    std::string_view uri = request.URI;
    size_t q = uri.find('?');
    request.Document = PercentDecode(uri.substr(0, q), false);
    if (q != std::string_view::npos) request.QueryParams = uri.substr(q + 1);
    request.Version =
        "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
    request.RawHeaders.reserve(8);
    for (const auto& field : msg) {
      auto n = field.name_string();
      auto v = field.value();
      request.RawHeaders.emplace_back(std::string(n.data(), n.size()),
                                      std::string(v.data(), v.size()));
      if (SameTextAscii(request.RawHeaders.back().first, "Cookie"))
        ParseCookies(request.RawHeaders.back().second, request.Cookies);
    }
    if (spool_) {
      spool_->SetPosition(0);
      request.PostStream = std::move(spool_);
    } else {
      request.Body = std::move(body_);
    }
    ParseForm(request.QueryParams, request.Params);
    if (!request.Body.empty() &&
        StartsWithTextAscii(request.ContentType(), "application/x-www-form-urlencoded"))
      ParseForm(request.Body, request.Params);
    TFramed framed{static_cast<int>(msg.version()), msg.keep_alive()};
    parser_.reset();
    return framed;
  }

  // The status a refusal of the parser is answered with; 0 when ec is no
  // refusal of the request (the peer went away, for one).
  static int RefusalStatus(const beast::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == http::error::need_buffer)
      return 0;
    return ec == http::error::body_limit ? 413 : 400;
  }

 private:
  // Keeps body bytes in memory up to the limit, then in the spool file.
  void Keep(const char* data, size_t size) {
    if (!spool_ && body_.size() + size > opt_.memoryBodyBytes) {
      spool_ = NewSpoolFile(opt_.spoolFolder);
      std::string held;
      held.swap(body_);
      if (!held.empty()) Keep(held.data(), held.size());
    }
    if (!spool_) {
      body_.append(data, size);
      return;
    }
    if (spool_->Write(data, int64_t(size)) != int64_t(size))
      throw EWriteError(std::string("Cannot keep a request body: ") + std::strerror(errno));
  }

  const THttpServerOptions& opt_;
  std::optional<TParser> parser_;
  std::string body_;
  std::shared_ptr<TSpoolStream> spool_;
};

// Sets the calling thread's nice value offset from the process's; reports
// a refusal (raising the priority needs privileges) once.
void SetThreadPriority(int offset, std::atomic<bool>& reported,
                       const std::function<void(const std::string&)>& onFailure) {
  if (offset == 0) return;
  id_t tid = static_cast<id_t>(gettid());
  errno = 0;
  int current = getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && setpriority(PRIO_PROCESS, tid, current + offset) == 0) return;
  if (!reported.exchange(true) && onFailure)
    onFailure(std::string("Cannot set the priority of the worker threads: ") +
              std::strerror(errno));
}

// The worker threads. Each I/O context has a thread of its own, and a
// request event runs on the thread that read its request: a hand-over to
// another thread costs more than most events. When every thread of a
// context has been inside request events for a while, a helper thread
// joins that context until one is free again, so a slow event never
// stalls the other connections. At most maxThreads threads in all, so at
// most that many request events at once.
class TWorkers {
  struct TContext;

 public:
  using TReport = std::function<void(const std::string&)>;

  // Marks the calling thread as inside a request event while it lives.
  class TEvent {
   public:
    TEvent() : context_(Current()) {
      if (!context_) return;
      context_->free.fetch_sub(1);
      context_->events.fetch_add(1);
    }
    ~TEvent() {
      if (context_) context_->free.fetch_add(1);
    }
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

   private:
    TContext* context_;
  };

  // Throws Exception when a thread cannot be made; the ones made are stopped
  // once the contexts are.
  void Start(const std::vector<net::io_context*>& contexts, int maxThreads, int priority,
             TReport onPriority, TReport onError) {
    priority_ = priority;
    onPriority_ = std::move(onPriority);
    onError_ = std::move(onError);
    maxThreads_ = std::max<int>(maxThreads, int(contexts.size()));
    stopping_ = false;
    for (net::io_context* ioc : contexts) {
      contexts_.push_back(std::make_unique<TContext>());
      contexts_.back()->ioc = ioc;
    }
    for (auto& context : contexts_) AddThread(*context, false);
    watcher_ = StartThread([this] { Watch(); });
  }

  // Call once every context has been stopped: joins every thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (watcher_) JoinThread(watcher_);
    watcher_ = 0;
    std::vector<unsigned long> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (unsigned long t : threads) JoinThread(t);
    contexts_.clear();
  }

 private:
  struct TContext {
    net::io_context* ioc = nullptr;
    std::atomic<int> free{0};         // threads running it, not inside an event
    std::atomic<uint64_t> events{0};  // events begun on it
    uint64_t seenEvents = 0;          // the watcher's
  };

  static TContext*& Current() {
    static thread_local TContext* current = nullptr;
    return current;
  }

  // Throws Exception when the thread cannot be made.
  void AddThread(TContext& context, bool helper) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(StartThread([this, &context, helper] { Run(context, helper); }));
    ++threadCount_;
  }

  void Run(TContext& context, bool helper) {
    SetThreadPriority(priority_, priorityReported_, onPriority_);
    Current() = &context;
    context.free.fetch_add(1);
    for (;;) {
      try {
        if (!helper) {
          context.ioc->run();
          break;
        }
        // A helper stays while it is the only free thread of its context.
        while (!context.ioc->stopped()) {
          context.ioc->run_one_for(std::chrono::milliseconds(kWatchMs));
          if (context.free.load() > 1) break;
        }
        // Handlers this thread queued while it ran are not announced to the
        // context's waiting thread; a post from outside the run wakes it,
        // or the queued work would wait for the next connection.
        if (!context.ioc->stopped()) net::post(*context.ioc, [] {});
        break;
      } catch (const std::exception& e) {
        // A callback that escaped its guard: report it and go on.
        if (onError_) onError_(std::string(ExceptionClassName(e)) + ": " + e.what());
      }
    }
    context.free.fetch_sub(1);
    Current() = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    --threadCount_;
    if (helper) finished_.push_back(static_cast<unsigned long>(pthread_self()));
  }

  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(kWatchMs));
      if (stopping_) break;
      std::vector<unsigned long> done;
      done.swap(finished_);
      for (unsigned long t : done) {
        threads_.erase(std::remove(threads_.begin(), threads_.end(), t), threads_.end());
      }
      lock.unlock();
      for (unsigned long t : done) JoinThread(t);
      for (auto& context : contexts_) {
        uint64_t events = context->events.load();
        bool stuck = context->free.load() <= 0 && events == context->seenEvents;
        context->seenEvents = events;
        if (!stuck || threadCount_.load() >= maxThreads_) continue;
        try {
          AddThread(*context, true);
        } catch (const std::exception& e) {
          if (onError_) onError_(std::string(ExceptionClassName(e)) + ": " + e.what());
        }
      }
      lock.lock();
    }
  }

  static constexpr int kWatchMs = 5;

  std::vector<std::unique_ptr<TContext>> contexts_;  // fixed between Start and Stop
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                // guarded by mutex_
  std::vector<unsigned long> threads_;   // guarded by mutex_
  std::vector<unsigned long> finished_;  // guarded by mutex_: helpers to join
  std::atomic<int> threadCount_{0};
  int maxThreads_ = 1;
  unsigned long watcher_ = 0;
  int priority_ = 0;
  std::atomic<bool> priorityReported_{false};
  TReport onPriority_, onError_;
};

// What a connection is waiting for; names the deadline that ended it.
enum class TPhase { Idle, Header, Body, Handler, Reply, Closing };

// One request on its way through a worker.
struct TExchange {
  THttpRequestInfo request;
  THttpResponseInfo response;
  int version = 11;
  bool keepAliveAsked = true;
  bool head = false;
};

}  // namespace

std::string THttpRequestInfo::Header(std::string_view name) const {
  for (const auto& [n, v] : RawHeaders)
    if (SameTextAscii(n, name)) return v;
  return {};
}

std::string THttpRequestInfo::Param(std::string_view name) const {
  for (const auto& [n, v] : Params)
    if (SameTextAscii(n, name)) return v;
  return {};
}

bool THttpRequestInfo::HasParam(std::string_view name) const {
  return std::any_of(Params.begin(), Params.end(),
                     [&](const auto& p) { return SameTextAscii(p.first, name); });
}

std::string THttpRequestInfo::Cookie(std::string_view name) const {
  for (const auto& [n, v] : Cookies)
    if (n == name) return v;
  return {};
}

std::string OpenSslVersionText() {
  return OpenSSL_version(OPENSSL_VERSION);
}

namespace {

// A connection, seen by the server: it can be asked to close.
class TSessionBase : public std::enable_shared_from_this<TSessionBase> {
 public:
  virtual ~TSessionBase() = default;
  virtual void Close() = 0;  // posts to the connection's strand
};

}  // namespace

class THttpServer::Impl {
 public:
  explicit Impl(THttpServer& owner) : owner_(owner), opt_(owner.options_) {}
  ~Impl() { Stop(); }

  void Start();
  void Stop();
  bool Active() const { return active_; }
  int Port() const { return port_; }

  // For the connections.
  THttpServer& owner_;
  const THttpServerOptions& opt_;
  TWorkers workers_;
  std::atomic<bool> stopping_{false};
  void Report(const TPeer& peer, const std::string& className, const std::string& message);
  void Dispatch(const TPeer& peer, THttpRequestInfo& request, THttpResponseInfo& response);
  // False when the server is stopping: the connection is not to start.
  bool Added(TSessionBase* session);
  void Removed(TSessionBase* session);

 private:
  void Accept();
  void OnAccept(size_t target, const beast::error_code& ec, tcp::socket socket);
  void StartSession(size_t target, tcp::socket socket, const TPeer& peer);
  void ReportListener(const std::string& className, const std::string& message);

  // One context per I/O thread (TWorkers runs them); a connection stays on
  // the context it was handed to.
  std::vector<std::unique_ptr<net::io_context>> iocs_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> works_;
  // The listening socket, on a context and thread of its own that only
  // accept: request events never hold them up.
  std::optional<net::io_context> acceptIoc_;
  std::optional<tcp::acceptor> acceptor_;   // on acceptIoc_
  std::optional<net::steady_timer> retry_;  // on acceptIoc_
  unsigned long acceptThread_ = 0;
  size_t nextContext_ = 0;      // the accepting thread's
  tcp::endpoint acceptedPeer_;  // the accepting thread's
  bool paused_ = false;         // guarded by mutex_
  bool acceptFailing_ = false;  // the accepting thread's: reported once until an accept succeeds
  // TLS: one OpenSSL library context and TLS context per I/O context, so
  // handshakes on different threads share no OpenSSL locks or reference
  // counts (OpenSSL 3.0 serialises much of a handshake on them). The
  // contexts share one set of ticket keys: a session resumes on any of them.
  struct TTls {
    OSSL_LIB_CTX* library = nullptr;
    std::optional<ssl::context> context;  // owns an SSL_CTX of library
    TTls() = default;
    TTls(const TTls&) = delete;
    TTls& operator=(const TTls&) = delete;
    ~TTls() {
      context.reset();  // before the library it came from
      OSSL_LIB_CTX_free(library);
    }
  };
  std::unique_ptr<TTls> NewTls(const unsigned char* ticketKeys, size_t ticketKeysSize);
  std::vector<std::unique_ptr<TTls>> tls_;  // one per context; empty without TLS
  std::string keyPassword_;                 // read by OpenSSL through PasswordCallback
  bool running_ = false;                    // Start/Stop thread only: the threads run
  bool active_ = false;                     // Start/Stop thread only
  int port_ = 0;
  size_t connectionCap_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;   // a connection ended
  std::set<TSessionBase*> sessions_;  // guarded by mutex_
  size_t handedOver_ = 0;             // guarded by mutex_: accepted, not yet started
};

namespace {

template <class Stream>
class TSession : public TSessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  TSession(THttpServer::Impl& server, tcp::socket socket, const THttpServer::TPeer& peer,
           ssl::context* tls)
      : server_(server),
        opt_(server.opt_),
        stream_(MakeStream(tls, std::move(socket))),
        peer_(peer) {}

  ~TSession() override {
    if (added_) Notify(server_.owner_.OnDisconnect);
    beast::error_code ec;
    Socket().close(ec);
    if (added_) server_.Removed(this);
  }

  // On the connection's strand.
  void Begin() {
    added_ = server_.Added(this);
    if (!added_) return;
    beast::error_code ec;
    Socket().set_option(tcp::no_delay(true), ec);
    localPort_ = Socket().local_endpoint(ec).port();
    Notify(server_.owner_.OnConnect);
    net::dispatch(stream_.get_executor(), [self = Self()] {
      if constexpr (kTls) {
        self->ReadTlsStart();
      } else {
        self->ReadRequest();
      }
    });
  }

  void Close() override {
    net::post(stream_.get_executor(), [self = Self()] {
      self->closed_ = true;
      beast::error_code ec;
      self->Socket().shutdown(tcp::socket::shutdown_both, ec);
      self->Lowest().cancel();
    });
  }

 private:
  // A connection event; what it throws is reported, never passed on.
  void Notify(const std::function<void(const THttpServer::TPeer&)>& event) {
    if (!event) return;
    try {
      event(peer_);
    } catch (const std::exception& e) {
      server_.Report(peer_, ExceptionClassName(e), e.what());
    } catch (...) {
      server_.Report(peer_, "Exception", kUnknownException);
    }
  }

  static Stream MakeStream([[maybe_unused]] ssl::context* tls, tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  std::shared_ptr<TSession> Self() {
    return std::static_pointer_cast<TSession>(shared_from_this());
  }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  tcp::socket& Socket() { return Lowest().socket(); }

  // TLS: the first byte tells a handshake from plain HTTP sent to this port.
  void ReadTlsStart() {
    phase_ = TPhase::Idle;
    Lowest().expires_after(Ms(opt_.idleTimeoutMs));
    Lowest().async_read_some(
        buffer_.prepare(kIdleRead),
        [self = Self()](beast::error_code ec, size_t n) { self->OnTlsStart(ec, n); });
  }

  void OnTlsStart(beast::error_code ec, size_t n) {
    if (ec) return Fail(ec);
    buffer_.commit(n);
    if (static_cast<unsigned char>(*static_cast<const char*>(buffer_.data().data())) !=
        kTlsHandshakeRecord) {
      // Plain HTTP: say so in plain HTTP before closing.
      tlsReady_ = false;
      return ReplyError(400);
    }
    if constexpr (kTls) {
      phase_ = TPhase::Header;
      Lowest().expires_after(Ms(opt_.headerTimeoutMs));
      stream_.async_handshake(
          ssl::stream_base::server, buffer_.data(),
          [self = Self()](beast::error_code ec, size_t used) { self->OnHandshake(ec, used); });
    }
  }

  void OnHandshake(beast::error_code ec, size_t used) {
    if (ec) {
      tlsReady_ = false;
      if (ec == beast::error::timeout) return Fail(ec);
      if (!closed_ && !IsPeerGone(ec))
        server_.Report(peer_, "ETlsError", "TLS handshake failed: " + ec.message());
      return;
    }
    tlsReady_ = true;
    buffer_.consume(used);
    ReadRequest();
  }

  void ReadRequest() {
    reading_.Begin();
    if (buffer_.size() > 0) return ReadHeader();
    // Nothing of the next request yet: the idle deadline until it starts.
    phase_ = TPhase::Idle;
    Lowest().expires_after(Ms(opt_.idleTimeoutMs));
    stream_.async_read_some(buffer_.prepare(kIdleRead),
                            [self = Self()](beast::error_code ec, size_t n) {
                              if (ec) return self->Fail(ec);
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    phase_ = TPhase::Header;
    Lowest().expires_after(Ms(opt_.headerTimeoutMs));
    http::async_read_header(
        stream_, buffer_, reading_.Parser(),
        [self = Self()](beast::error_code ec, size_t n) { self->OnHeader(ec, n); });
  }

  void OnHeader(beast::error_code ec, size_t headerBytes) {
    if (ec) return Fail(ec);
    if (reading_.HeaderRefused(headerBytes)) return ReplyError(400);
    if (reading_.Parser().is_done()) return Dispatch();
    if (!Guard([this] { reading_.PrepareBody(); })) return;
    auto& msg = reading_.Parser().get();
    auto expect = msg[http::field::expect];
    if (msg.version() >= 11 &&
        SameTextAscii(Trim(std::string_view(expect.data(), expect.size())), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      phase_ = TPhase::Reply;
      Lowest().expires_after(Ms(opt_.sendTimeoutMs));
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = Self()](beast::error_code ec, size_t) {
                                if (ec) return self->Fail(ec);
                                self->ReadBody();
                              });
    }
    ReadBody();
  }

  void ReadBody() {
    if (!block_) block_ = std::make_unique<char[]>(kStreamBlock);
    reading_.Offer(block_.get());
    phase_ = TPhase::Body;
    Lowest().expires_after(Ms(opt_.bodyTimeoutMs));
    http::async_read_some(stream_, buffer_, reading_.Parser(),
                          [self = Self()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Fail(ec);
    if (!Guard([this] { reading_.KeepOffered(block_.get()); })) return;
    if (reading_.Parser().is_done()) return Dispatch();
    ReadBody();
  }

  // Runs work on the body's file; a failure is journalled and answered 500.
  template <class Work>
  bool Guard(Work&& work) {
    try {
      work();
      return true;
    } catch (const std::exception& e) {
      server_.Report(peer_, ExceptionClassName(e), e.what());
      ReplyError(500);
      return false;
    }
  }

  void Dispatch() {
    phase_ = TPhase::Handler;
    Lowest().expires_never();
    auto exchange = std::make_shared<TExchange>();
    THttpRequestInfo& request = exchange->request;
    const auto framed = reading_.Take(request);
    request.RemoteIP = peer_.ip;
    request.RemotePort = peer_.port;
    request.LocalPort = localPort_;
    request.Secure = kTls;
    exchange->version = framed.version;
    exchange->keepAliveAsked = framed.keepAlive;
    exchange->head = request.Command == "HEAD";
    // A connection waiting for its next request keeps a small buffer only.
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleRead) buffer_.shrink_to_fit();

    {
      TWorkers::TEvent event;
      server_.Dispatch(peer_, exchange->request, exchange->response);
    }
    // The body's file goes now, not when the reply has gone out.
    exchange->request = THttpRequestInfo();
    Reply(exchange);
  }

  void Reply(const std::shared_ptr<TExchange>& exchange) {
    if (closed_) return;
    THttpResponseInfo& response = exchange->response;
    keepAlive_ = exchange->keepAliveAsked && !response.CloseConnection && !server_.stopping_;
    exchange_ = exchange;
    StartReply(response, exchange->version, exchange->head);
  }

  // Writes the head and the body of response; then the next request or the close.
  void StartReply(THttpResponseInfo& response, int version, bool head) {
    const int status = response.ResponseNo;
    const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    TStream* body = response.ContentStream.get();
    int64_t length = 0;
    const std::string& text =
        response.ContentShared ? *response.ContentShared : response.ContentText;
    if (!bodyless) length = body ? body->Size() : int64_t(text.size());
    out_ = ResponseHead(response, length, bodyless, version, keepAlive_);
    textLeft_ = 0;
    streamLeft_ = 0;
    if (head || bodyless || length == 0) {
    } else if (!body) {
      if (text.size() <= kInlineBody) {
        out_ += text;
      } else {
        text_ = &text;
        textLeft_ = text.size();
      }
    } else {
      body->SetPosition(0);
      streamLeft_ = length;
      stream_body_ = body;
    }
    WritePiece(out_.data(), out_.size());
  }

  void WritePiece(const char* data, size_t size) {
    phase_ = TPhase::Reply;
    Lowest().expires_after(Ms(opt_.sendTimeoutMs));
    net::async_write(stream_, net::buffer(data, size),
                     [self = Self()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    if (ec) return Fail(ec);
    if (textLeft_ > 0) {
      size_t n = std::min(textLeft_, kTextPiece);
      const char* data = text_->data() + (text_->size() - textLeft_);
      textLeft_ -= n;
      return WritePiece(data, n);
    }
    if (streamLeft_ > 0) {
      if (!block_) block_ = std::make_unique<char[]>(kStreamBlock);
      int64_t n = 0;
      try {
        n = stream_body_->Read(block_.get(), std::min<int64_t>(streamLeft_, kStreamBlock));
        if (n <= 0) throw EReadError("Stream read error");
      } catch (const std::exception& e) {
        // The head is out: the client can only be told by the close.
        server_.Report(peer_, ExceptionClassName(e), e.what());
        return Shut();
      }
      streamLeft_ -= n;
      return WritePiece(block_.get(), size_t(n));
    }
    exchange_.reset();
    stream_body_ = nullptr;
    text_ = nullptr;
    if (errorReply_) return Drain();
    if (!keepAlive_) return CloseGracefully();
    ReadRequest();
  }

  // Answers what could not be read; the connection then closes.
  void ReplyError(int status) {
    errorReply_ = true;
    keepAlive_ = false;
    errorResponse_ = THttpResponseInfo();
    errorResponse_.ResponseNo = status;
    errorResponse_.ContentType = "text/plain; charset=utf-8";
    errorResponse_.ContentText = ReasonPhrase(status);
    out_ =
        ResponseHead(errorResponse_, int64_t(errorResponse_.ContentText.size()), false, 11, false) +
        errorResponse_.ContentText;
    phase_ = TPhase::Reply;
    Lowest().expires_after(Ms(opt_.sendTimeoutMs));
    auto done = [self = Self()](beast::error_code ec, size_t) { self->OnWritten(ec); };
    if (kTls && tlsReady_) {
      net::async_write(stream_, net::buffer(out_), done);
    } else {
      net::async_write(Lowest(), net::buffer(out_), done);
    }
  }

  // Closing with unread input would reset the connection and could take
  // the reply with it: end our side, then discard what still comes.
  void Drain() {
    if constexpr (kTls) {
      if (tlsReady_) return CloseGracefully();
    }
    phase_ = TPhase::Closing;
    beast::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.consume(buffer_.size());
    Lowest().expires_after(Ms(std::min(kDrainTimeoutMs, std::max<int64_t>(opt_.idleTimeoutMs, 1))));
    DrainSome();
  }

  void DrainSome() {
    Lowest().async_read_some(buffer_.prepare(kStreamBlock),
                             [self = Self()](beast::error_code ec, size_t n) {
                               self->drained_ += n;
                               if (ec || self->drained_ >= kDrainLimit) return self->Shut();
                               self->DrainSome();
                             });
  }

  void CloseGracefully() {
    if constexpr (kTls) {
      if (tlsReady_) {
        // close_notify goes out; the client's answer is waited for briefly.
        tlsReady_ = false;
        phase_ = TPhase::Closing;
        Lowest().expires_after(Ms(kTlsCloseTimeoutMs));
        return stream_.async_shutdown([self = Self()](beast::error_code) { self->Shut(); });
      }
    }
    Shut();
  }

  void Shut() {
    phase_ = TPhase::Closing;
    beast::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().expires_never();
    // The last reference goes with this handler: the destructor closes.
  }

  static bool IsPeerGone(const beast::error_code& ec) {
    return ec == net::error::eof || ec == http::error::end_of_stream ||
           ec == http::error::partial_message || ec == ssl::error::stream_truncated ||
           ec == net::error::broken_pipe || ec == net::error::connection_reset;
  }

  // One journal line for a connection that ends other than by a graceful
  // close between requests; parse errors are answered first.
  void Fail(const beast::error_code& ec) {
    if (closed_ || ec == net::error::operation_aborted) return Shut();
    if (ec == beast::error::timeout) {
      server_.Report(peer_, "ESocketError", TimeoutText());
      return;  // the stream closed the socket
    }
    if (int status = TRequestReading::RefusalStatus(ec);
        status != 0 && (phase_ == TPhase::Header || phase_ == TPhase::Body))
      return ReplyError(status);
    const bool reset = ec == net::error::connection_reset || ec == net::error::broken_pipe;
    if (reset && phase_ != TPhase::Idle && phase_ != TPhase::Closing) {
      server_.Report(peer_, "ESocketError", "Socket error: " + ec.message());
    } else if (!IsPeerGone(ec) && phase_ != TPhase::Closing) {
      server_.Report(peer_, kTls ? "ETlsError" : "ESocketError", "Socket error: " + ec.message());
    }
    Shut();
  }

  std::string TimeoutText() const {
    auto seconds = [](int64_t ms) {
      return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    };
    switch (phase_) {
      case TPhase::Idle:
        return "Connection closed: no request within " + seconds(opt_.idleTimeoutMs);
      case TPhase::Header:
        return "Connection closed: request header not complete within " +
               seconds(opt_.headerTimeoutMs);
      case TPhase::Body:
        return "Connection closed: request body stalled for " + seconds(opt_.bodyTimeoutMs);
      case TPhase::Reply:
        return "Connection closed: reply not read by the client for " + seconds(opt_.sendTimeoutMs);
      case TPhase::Handler:
      case TPhase::Closing:
        break;
    }
    return "Connection closed: time-out while closing";
  }

  THttpServer::Impl& server_;
  const THttpServerOptions& opt_;
  Stream stream_;
  THttpServer::TPeer peer_;
  beast::flat_buffer buffer_;
  TRequestReading reading_{opt_};
  std::unique_ptr<char[]> block_;
  int localPort_ = 0;
  TPhase phase_ = TPhase::Idle;
  bool closed_ = false;  // Stop asked
  bool added_ = false;   // known to the server
  bool tlsReady_ = false;
  bool keepAlive_ = true;
  bool errorReply_ = false;
  size_t drained_ = 0;
  // The reply being written.
  std::shared_ptr<TExchange> exchange_;
  THttpResponseInfo errorResponse_;
  std::string out_;
  const std::string* text_ = nullptr;
  size_t textLeft_ = 0;
  TStream* stream_body_ = nullptr;
  int64_t streamLeft_ = 0;
};

}  // namespace

void THttpServer::Impl::Start() {
  if (active_) throw Exception("HTTP server " + opt_.name + " is already active");
  int ioThreads = opt_.ioThreads > 0
                      ? opt_.ioThreads
                      : int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  // Every I/O thread runs request events too: no more of them than workers.
  ioThreads = std::min(ioThreads, std::max(1, opt_.maxConnections));
  for (int i = 0; i < ioThreads; ++i) iocs_.push_back(std::make_unique<net::io_context>(1));
  if (opt_.tls) {
    unsigned char ticketKeys[80];  // key name, HMAC key, AES key
    if (RAND_bytes(ticketKeys, sizeof ticketKeys) != 1) {
      iocs_.clear();
      throw ETlsError("Cannot make session ticket keys: " + OpenSslErrorText());
    }
    try {
      for (size_t i = 0; i < iocs_.size(); ++i)
        tls_.push_back(NewTls(ticketKeys, sizeof ticketKeys));
    } catch (...) {
      OPENSSL_cleanse(ticketKeys, sizeof ticketKeys);
      tls_.clear();
      iocs_.clear();
      throw;
    }
    OPENSSL_cleanse(ticketKeys, sizeof ticketKeys);
  }
  auto fail = [this](const std::string& what, const beast::error_code& ec) {
    std::string text =
        what + " " + opt_.bindAddress + ":" + std::to_string(opt_.port) + ": " + ec.message();
    retry_.reset();
    acceptor_.reset();
    acceptIoc_.reset();
    iocs_.clear();
    tls_.clear();
    throw ESocketError(text);
  };
  beast::error_code ec;
  auto address = net::ip::make_address_v4(opt_.bindAddress, ec);
  if (ec) fail("Invalid bind address", ec);
  // SO_REUSEPORT stays off: it would let any other process of the same user
  // bind the port too and take a share of the connections.
  tcp::endpoint endpoint(address, static_cast<unsigned short>(opt_.port));
  acceptIoc_.emplace(1);
  acceptor_.emplace(*acceptIoc_);
  retry_.emplace(*acceptIoc_);
  acceptor_->open(endpoint.protocol(), ec);
  if (ec) fail("Cannot create socket for", ec);
  acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  acceptor_->bind(endpoint, ec);
  if (ec) fail("Cannot bind", ec);
  acceptor_->listen(std::max(1, opt_.listenQueue), ec);
  if (ec) fail("Cannot listen on", ec);
  port_ = acceptor_->local_endpoint().port();

  // Connections may use the descriptors the process has, less a reserve.
  rlimit limit{};
  size_t fds = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? size_t(limit.rlim_cur)
                   : 1024;
  size_t reserve = std::max<size_t>(64, fds / 8);
  connectionCap_ = fds > reserve + 16 ? fds - reserve : 16;

  stopping_ = false;
  acceptFailing_ = false;
  paused_ = false;
  handedOver_ = 0;
  nextContext_ = 0;
  for (auto& ioc : iocs_) works_.push_back(net::make_work_guard(*ioc));
  works_.push_back(net::make_work_guard(*acceptIoc_));
  try {
    std::vector<net::io_context*> contexts;
    for (auto& ioc : iocs_) contexts.push_back(ioc.get());
    running_ = true;
    workers_.Start(
        contexts, std::max(1, opt_.maxConnections), opt_.threadPriority,
        [this](const std::string& text) { ReportListener("EOSError", text); },
        [this](const std::string& text) { ReportListener("Exception", text); });
    acceptThread_ = StartThread([this] {
      for (;;) {
        try {
          acceptIoc_->run();
          return;
        } catch (const std::exception& e) {
          ReportListener(ExceptionClassName(e), e.what());
        }
      }
    });
  } catch (...) {
    active_ = true;
    Stop();
    throw;
  }
  net::post(*acceptIoc_, [this] { Accept(); });
  active_ = true;
}

// Throws ETlsError when the certificate or key cannot be loaded.
std::unique_ptr<THttpServer::Impl::TTls> THttpServer::Impl::NewTls(const unsigned char* ticketKeys,
                                                                   size_t ticketKeysSize) {
  auto tls = std::make_unique<TTls>();
  tls->library = OSSL_LIB_CTX_new();
  if (!tls->library) throw ETlsError("Cannot create TLS context: " + OpenSslErrorText());
  SSL_CTX* ctx = SSL_CTX_new_ex(tls->library, nullptr, TLS_server_method());
  if (!ctx) throw ETlsError("Cannot create TLS context: " + OpenSslErrorText());
  tls->context.emplace(ctx);  // owns ctx from here
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
  // Resumption through tickets only: a server-side cache costs every
  // handshake a lock and a periodic sweep.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  static const unsigned char kSessionContext[] = "morvanta";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_tlsext_ticket_keys(ctx, const_cast<unsigned char*>(ticketKeys),
                                 static_cast<long>(ticketKeysSize));
  // One TLS 1.3 ticket per handshake (not two): a client resumes with one.
  SSL_CTX_set_num_tickets(ctx, 1);
  keyPassword_ = opt_.keyPassword;
  SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &keyPassword_);
  std::string error;
  if (SSL_CTX_use_certificate_chain_file(ctx, opt_.certFile.c_str()) != 1) {
    error = "Cannot load certificate file \"" + opt_.certFile + "\": ";
  } else if (SSL_CTX_use_PrivateKey_file(ctx, opt_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "Cannot load key file \"" + opt_.keyFile + "\": ";
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "The key does not match the certificate: ";
  }
  // The context's owner would take the pass phrase for its own callback.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  SSL_CTX_set_default_passwd_cb(ctx, nullptr);
  if (!error.empty()) throw ETlsError(error + OpenSslErrorText());
  return tls;
}

void THttpServer::Impl::Stop() {
  if (!active_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;  // no connection starts after this
  }
  if (acceptThread_) {
    std::promise<void> closed;
    net::post(*acceptIoc_, [this, &closed] {
      beast::error_code ec;
      acceptor_->close(ec);
      retry_->cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::vector<std::shared_ptr<TSessionBase>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (TSessionBase* s : sessions_) {
      // A session whose last reference is going is closing already.
      if (auto session = s->weak_from_this().lock()) open.push_back(std::move(session));
    }
  }
  for (auto& session : open) session->Close();
  open.clear();  // outside the lock: this may end a session
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return sessions_.empty() || !running_; });
  }
  works_.clear();
  acceptIoc_->stop();
  if (acceptThread_) JoinThread(acceptThread_);
  acceptThread_ = 0;
  for (auto& ioc : iocs_) ioc->stop();
  workers_.Stop();
  running_ = false;
  retry_.reset();
  acceptor_.reset();
  iocs_.clear();
  tls_.clear();
  acceptIoc_.reset();
  active_ = false;
}

bool THttpServer::Impl::Added(TSessionBase* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handedOver_ > 0) --handedOver_;
  if (stopping_) return false;
  sessions_.insert(session);
  return true;
}

void THttpServer::Impl::Removed(TSessionBase* session) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session);
    if (paused_ && sessions_.size() + handedOver_ < connectionCap_ && !stopping_) {
      paused_ = false;
      resume = true;
    }
  }
  changed_.notify_all();
  if (resume) net::post(*acceptIoc_, [this] { Accept(); });
}

// Each connection goes to the next I/O context in turn; its socket belongs
// to that context from the start, so only the hand-over crosses threads.
void THttpServer::Impl::Accept() {
  if (stopping_) return;
  const size_t target = nextContext_;
  nextContext_ = (nextContext_ + 1) % iocs_.size();
  acceptor_->async_accept(net::make_strand(iocs_[target]->get_executor()), acceptedPeer_,
                          [this, target](beast::error_code ec, tcp::socket socket) {
                            OnAccept(target, ec, std::move(socket));
                          });
}

void THttpServer::Impl::OnAccept(size_t target, const beast::error_code& ec, tcp::socket socket) {
  if (stopping_ || ec == net::error::operation_aborted) return;
  if (ec) {
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory || ec.value() == ENFILE) {
      // Out of descriptors or memory: one line, then retry while connections end.
      if (!acceptFailing_) {
        acceptFailing_ = true;
        ReportListener("ESocketError", "Accept failed: " + ec.message());
      }
      retry_->expires_after(std::chrono::milliseconds(kAcceptRetryMs));
      retry_->async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    return Accept();
  }
  acceptFailing_ = false;
  THttpServer::TPeer peer;
  peer.ip = acceptedPeer_.address().to_string();
  peer.port = acceptedPeer_.port();
  bool full;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++handedOver_;
    full = sessions_.size() + handedOver_ >= connectionCap_;
    if (full) paused_ = true;
  }
  // The rest of the start (TLS state, socket options, OnConnect) is the
  // target thread's work.
  auto executor = socket.get_executor();
  net::post(executor, [this, target, s = std::move(socket), peer]() mutable {
    StartSession(target, std::move(s), peer);
  });
  if (!full) Accept();
}

void THttpServer::Impl::StartSession(size_t target, tcp::socket socket, const TPeer& peer) {
  try {
    if (!tls_.empty()) {
      std::make_shared<TSession<beast::ssl_stream<beast::tcp_stream>>>(
          *this, std::move(socket), peer, &*tls_[target]->context)
          ->Begin();
    } else {
      std::make_shared<TSession<beast::tcp_stream>>(*this, std::move(socket), peer, nullptr)
          ->Begin();
    }
  } catch (const std::exception& x) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (handedOver_ > 0) --handedOver_;
    }
    ReportListener(ExceptionClassName(x), x.what());
  }
}

void THttpServer::Impl::ReportListener(const std::string& className, const std::string& message) {
  if (!owner_.OnListenerException) return;
  try {
    owner_.OnListenerException(className, message);
  } catch (...) {
  }
}

void THttpServer::Impl::Report(const TPeer& peer, const std::string& className,
                               const std::string& message) {
  if (!owner_.OnException) return;
  try {
    owner_.OnException(peer, className, message);
  } catch (...) {
    // The journal failing must not end the connection's handling.
  }
}

void THttpServer::Impl::Dispatch(const TPeer& peer, THttpRequestInfo& request,
                                 THttpResponseInfo& response) {
  const std::string& c = request.Command;
  const bool ordinary = c == "GET" || c == "POST" || c == "HEAD" || c == "PUT" || c == "DELETE";
  const auto& handler = ordinary ? owner_.OnCommandGet : owner_.OnCommandOther;
  if (!handler) {
    response.ResponseNo = ordinary ? 404 : 405;
    response.ContentType = "text/plain; charset=utf-8";
    response.ContentText = ordinary ? "Not Found" : "Method Not Allowed";
    if (!ordinary) response.CustomHeaders.emplace_back("Allow", "GET, POST, HEAD, PUT, DELETE");
    return;
  }
  // The one catch point of a request: the worker answers 500 and goes on.
  try {
    handler(peer, request, response);
    return;
  } catch (const std::exception& e) {
    Report(peer, ExceptionClassName(e), e.what());
  } catch (...) {
    Report(peer, "Exception", kUnknownException);
  }
  response = THttpResponseInfo();
  response.ResponseNo = 500;
  response.ContentType = "text/plain; charset=utf-8";
  response.ContentText = "Internal Server Error";
}

namespace {

// Bytes in memory read as a socket would deliver them, piece by piece.
class TBytesStream {
 public:
  TBytesStream(std::string_view data, size_t piece)
      : data_(data), piece_(piece == 0 ? SIZE_MAX : piece) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (data_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    ec = {};
    size_t n = net::buffer_copy(buffers, net::buffer(data_.data(), std::min(piece_, data_.size())));
    data_.remove_prefix(n);
    return n;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace

// The same steps as a connection's, without its deadlines and replies.
int ReadHttpRequests(std::string_view data, size_t piece, const THttpServerOptions& options,
                     const std::function<void(THttpRequestInfo&)>& onRequest) {
  TBytesStream stream(data, piece);
  beast::flat_buffer buffer;
  TRequestReading reading(options);
  auto block = std::make_unique<char[]>(kStreamBlock);
  beast::error_code ec;
  for (;;) {
    reading.Begin();
    if (buffer.size() == 0) {
      size_t n = stream.read_some(buffer.prepare(kIdleRead), ec);
      if (ec) return 0;
      buffer.commit(n);
    }
    const size_t headerBytes = http::read_header(stream, buffer, reading.Parser(), ec);
    if (ec) return TRequestReading::RefusalStatus(ec);
    if (reading.HeaderRefused(headerBytes)) return 400;
    try {
      if (!reading.Parser().is_done()) reading.PrepareBody();
      while (!reading.Parser().is_done()) {
        reading.Offer(block.get());
        http::read_some(stream, buffer, reading.Parser(), ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return TRequestReading::RefusalStatus(ec);
        reading.KeepOffered(block.get());
      }
    } catch (const Exception&) {
      return 500;
    }
    THttpRequestInfo request;
    const auto framed = reading.Take(request);
    onRequest(request);
    if (!framed.keepAlive) return 0;
  }
}

THttpServer::THttpServer(THttpServerOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {}

THttpServer::~THttpServer() {
  Stop();
}

void THttpServer::Start() {
  impl_->Start();
}

void THttpServer::Stop() {
  impl_->Stop();
}

bool THttpServer::Active() const {
  return impl_->Active();
}

int THttpServer::Port() const {
  return impl_->Port();
}

}  // namespace morvanta
