// A connection of the HTTP server: reading requests one after another,
// running their events, writing the replies, and closing under every
// deadline, over plain TCP or TLS.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <variant>

#include "platform/http/HttpRequestReading.h"
#include "platform/http/HttpServerInternal.h"
#include "platform/http/HttpTlsStream.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta::httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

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
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// Reads of a fast body before the connection lets the others have a turn.
constexpr int kBodyReadsPerTurn = 16;

// Header values come from callers: a CR or LF would split the reply.
void AppendHeaderText(std::string& out, std::string_view text) {
  for (size_t cut; (cut = text.find_first_of("\r\n")) != std::string_view::npos;) {
    out.append(text.substr(0, cut));
    out.push_back(' ');
    text.remove_prefix(cut + 1);
  }
  out.append(text);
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
    std::string_view type = response.ContentType;
    if (type.empty() && length > 0) type = "text/html";
    if (!type.empty()) {
      out += "Content-Type: ";
      AppendHeaderText(out, type);
      if (!response.CharSet.empty() && type.find("charset=") == std::string_view::npos) {
        out += "; charset=";
        AppendHeaderText(out, response.CharSet);
      }
      out += "\r\n";
    }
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

// The read buffers of connections: a connection lets its buffer go while it
// waits for its next request and takes one again when the request comes,
// so under load a block of kIdleRead bytes would come and go for every
// request. A few such blocks wait in a cache of the thread's instead.
class TSpareBlocks {
 public:
  ~TSpareBlocks() {
    for (int i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
  }
  static TSpareBlocks& OfThread() {
    static thread_local TSpareBlocks spare;
    return spare;
  }
  void* Take() { return count_ > 0 ? blocks_[--count_] : nullptr; }
  bool Keep(void* block) {
    if (count_ == kKept) return false;
    blocks_[count_++] = block;
    return true;
  }

 private:
  static constexpr int kKept = 4;
  void* blocks_[kKept] = {};
  int count_ = 0;
};

template <class T>
struct TReadBufferAllocator {
  using value_type = T;
  TReadBufferAllocator() = default;
  template <class U>
  TReadBufferAllocator(const TReadBufferAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n * sizeof(T) == kIdleRead) {
      if (void* block = TSpareBlocks::OfThread().Take()) return static_cast<T*>(block);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) == kIdleRead && TSpareBlocks::OfThread().Keep(p)) return;
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const TReadBufferAllocator<U>&) const noexcept {
    return true;
  }
};

// Where a body is read to before the parser takes it: only used within one
// handler, so one block per thread serves every connection.
char* ReadScratch() {
  static thread_local std::unique_ptr<char[]> block(new char[kStreamBlock]);
  return block.get();
}

// One request on its way through a worker.
struct TExchange {
  THttpRequestInfo request;
  THttpResponseInfo response;
  int version = 11;
  bool keepAliveAsked = true;
  bool head = false;
};

// A connection over TCP, or with kTls over TLS: its TLS state (tens of
// kilobytes) is made when the first byte of a handshake arrives, not at
// accept.
template <bool kTls>
class TSession : public TSessionBase {
 public:
  TSession(THttpServer::Impl& server, TSocket socket, const THttpServer::TPeer& peer,
           ssl::context* tls)
      : server_(server),
        opt_(server.opt_),
        socket_(std::move(socket)),
        tlsContext_(tls),
        wait_(socket_),
        peer_(peer) {}

  ~TSession() override {
    if (added_) Notify(server_.owner_.OnDisconnect);
    beast::error_code ec;
    Socket().close(ec);
    reading_.End();  // a spooled body's descriptor goes back while the server is sure to be there
    if (added_) server_.Removed(this);
  }

  void Begin() override {
    added_ = server_.Added(this);
    if (!added_) return;
    wait_.SetOwner(weak_from_this());
    // TCP_NODELAY comes from the listening socket; the connection's port is
    // the listening one.
    localPort_ = server_.Port();
    Notify(server_.owner_.OnConnect);
    net::dispatch(socket_.get_executor(), [self = Self()] {
      // A plain request has often come by now and is looked for before
      // waiting. A TLS client's first flight mostly comes later (it sends
      // it once its own connect has completed): looking first would mostly
      // find nothing, a system call for each connection.
      if constexpr (kTls) {
        self->ReadTlsStart();
      } else {
        self->ReadRequest(true);
      }
    });
  }

  void Close() override {
    net::post(socket_.get_executor(), [self = Self()] {
      self->closed_ = true;
      // The socket may be closed already (a deadline, or the connection's
      // last step still running when Stop found it): nothing here may
      // throw, and a held reply is let go whatever the socket's state.
      if (self->delay_) self->delay_->cancel();
      beast::error_code ec;
      self->Socket().shutdown(tcp::socket::shutdown_both, ec);
      self->Lowest().cancel(ec);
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

  // The stream requests and replies go through.
  auto& Stream() {
    if constexpr (kTls) {
      return *tls_;
    } else {
      return socket_;
    }
  }

  std::shared_ptr<TSession> Self() {
    return std::static_pointer_cast<TSession>(shared_from_this());
  }
  TSocket& Lowest() { return socket_; }
  TSocket& Socket() { return socket_; }

  // The deadline of what the connection waits for next.
  void ExpireAt(std::chrono::steady_clock::time_point deadline) { wait_.ExpiresAt(deadline); }
  void Expire(std::chrono::milliseconds after) {
    ExpireAt(std::chrono::steady_clock::now() + after);
  }
  void ExpireNever() { wait_.ExpiresNever(); }

  // TLS: the first byte, looked at and left for OpenSSL, tells a handshake
  // from plain HTTP sent to this port. Until it comes the connection holds
  // no buffer and no TLS state.
  void ReadTlsStart() {
    phase_ = TPhase::Idle;
    Expire(Ms(opt_.idleTimeoutMs));
    if constexpr (kTls) {
      wait_.Wait(tcp::socket::wait_read, [self = Self()](beast::error_code ec) {
        if (ec) return self->Fail(ec);
        self->OnTlsStart();
      });
    }
  }

  void OnTlsStart() {
    unsigned char first = 0;
    const ssize_t n = ::recv(Socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    wait_.Read(1, n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadTlsStart();
    if (n <= 0) {
      return Fail(n == 0 ? beast::error_code(net::error::eof)
                         : beast::error_code(errno, boost::system::system_category()));
    }
    if (first != kTlsHandshakeRecord) {
      // Plain HTTP: say so in plain HTTP before closing.
      tlsReady_ = false;
      return ReplyError(400);
    }
    if constexpr (kTls) {
      phase_ = TPhase::Header;
      Expire(Ms(opt_.headerTimeoutMs));
      if (!Guard([this] { tls_.emplace(Socket(), wait_, tlsContext_->native_handle()); })) return;
      tls_->async_handshake(
          [self = Self()](beast::error_code ec, size_t) { self->OnHandshake(ec); });
    }
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) {
      tlsReady_ = false;
      if (ec == beast::error::timeout) return Fail(ec);
      if (!closed_ && !IsPeerGone(ec))
        server_.Report(peer_, "ETlsError", "TLS handshake failed: " + ec.message());
      return;
    }
    tlsReady_ = true;
    ReadRequest();
  }

  // first: the connection's first request, which has mostly arrived.
  void ReadRequest(bool first = false) {
    reading_.Begin();
    if (buffer_.size() > 0) return ReadHeader();
    // Nothing of the next request yet: the idle deadline until it starts.
    phase_ = TPhase::Idle;
    Expire(Ms(opt_.idleTimeoutMs));
    // A connection waiting for its next request holds no buffer.
    if constexpr (kTls) {
      if (tls_->HasPending()) return ReadIdle();
    } else {
      if (first && ReadIdleNow()) return;
    }
    buffer_.shrink_to_fit();
    wait_.Wait(tcp::socket::wait_read, [self = Self()](beast::error_code ec) {
      if (ec) return self->Fail(ec);
      self->ReadIdle();
    });
  }

  // The socket has data, or OpenSSL holds some: read here, not in a handler
  // of its own (one trip through the context's queue less).
  void ReadIdle() {
    if (ReadIdleNow()) return;
    // Woken for nothing: waits again, reading nothing meanwhile.
    buffer_.shrink_to_fit();
    wait_.Wait(ReadWait(), [self = Self()](beast::error_code ec) {
      if (ec) return self->Fail(ec);
      self->ReadIdle();
    });
  }

  // ReadIdle when the socket has data already: false when it has none.
  bool ReadIdleNow() {
    const auto space = buffer_.prepare(kIdleRead);
    size_t got = 0;
    beast::error_code failed;
    if (!ReadNow(space.data(), space.size(), got, failed)) return false;
    if (failed) {
      Fail(failed);
      return true;
    }
    buffer_.commit(got);
    ReadHeader();
    return true;
  }

  // A read without waiting: false when the socket has nothing yet; else
  // true, with n bytes read or the error in ec. Over TCP the call itself
  // does not wait (the socket is not switched to non-blocking for it: one
  // system call less per connection).
  bool ReadNow(void* data, size_t size, size_t& n, beast::error_code& ec) {
    if constexpr (kTls) {
      return tls_->ReadNow(data, size, n, ec);
    } else {
      return ReadSocketNow(data, size, n, ec);
    }
  }

  // ReadNow of the socket itself, under TLS too (what drains it after an
  // error reply).
  bool ReadSocketNow(void* data, size_t size, size_t& n, beast::error_code& ec) {
    n = 0;
    const ssize_t got = ::recv(Socket().native_handle(), data, size, MSG_DONTWAIT);
    wait_.Read(size, got);
    if (got > 0) {
      n = size_t(got);
      ec = {};
      return true;
    }
    if (got == 0) {
      ec = net::error::eof;
      return true;
    }
    ec = beast::error_code(errno, boost::system::system_category());
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  // The header's deadline runs from its first byte.
  void ReadHeader() {
    phase_ = TPhase::Header;
    Expire(Ms(opt_.headerTimeoutMs));
    ContinueHeader();
  }

  // Reads here until the socket has nothing, then waits (a connection
  // reads its socket only itself: see TSocketWait::Read).
  void ContinueHeader() {
    for (;;) {
      const std::string_view unread(static_cast<const char*>(buffer_.data().data()),
                                    buffer_.size());
      if (size_t headerBytes = reading_.HeaderLength(unread)) {
        const int status = reading_.ParseHeader(unread.substr(0, headerBytes));
        buffer_.consume(headerBytes);
        return status != 0 ? ReplyError(status) : OnHeader();
      }
      if (buffer_.size() > opt_.maxHeaderBytes) return ReplyError(400);
      const auto space = buffer_.prepare(kIdleRead);
      size_t got = 0;
      beast::error_code failed;
      if (!ReadNow(space.data(), space.size(), got, failed)) break;
      if (failed) return Fail(failed);
      buffer_.commit(got);
    }
    wait_.Wait(ReadWait(), [self = Self()](beast::error_code ec) {
      if (ec) return self->Fail(ec);
      self->ContinueHeader();
    });
  }

  void OnHeader() {
    if (reading_.Parser().is_done()) return Dispatch();
    StartBodyWindow();
    auto& msg = reading_.Parser().get();
    auto expect = msg[http::field::expect];
    if (msg.version() >= 11 &&
        SameTextAscii(TrimHttpSpace(std::string_view(expect.data(), expect.size())),
                      "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      phase_ = TPhase::Reply;
      Expire(Ms(opt_.sendTimeoutMs));
      wait_.Arm();
      return net::async_write(Stream(), net::buffer(kContinue.data(), kContinue.size()),
                              [self = Self()](beast::error_code ec, size_t) {
                                if (ec) return self->Fail(ec);
                                self->StartBodyWindow();
                                self->ReadBody();
                              });
    }
    ReadBody();
  }

  // The body is read as it comes and kept at once; a connection waiting
  // for more of it holds no buffer. A fast body is read a few blocks a turn
  // so that the context's other connections go on.
  void ReadBody() {
    phase_ = TPhase::Body;
    ExpireAt(bodyWindow_.Deadline());
    char* block = ReadScratch();
    for (int reads = 0;; ++reads) {
      if (buffer_.size() > 0 && !PutBuffered()) return;
      if (reading_.Parser().is_done()) return Dispatch();
      if (reads == kBodyReadsPerTurn)
        return net::post(socket_.get_executor(), [self = Self()] { self->ReadBody(); });
      size_t got = 0;
      beast::error_code ec;
      if (!ReadNow(block, kStreamBlock, got, ec)) break;
      if (ec) return Fail(ec);
      bodyWindow_.Received(got);
      ExpireAt(bodyWindow_.Deadline());
      std::string_view data(block, got);
      if (buffer_.size() == 0) {
        size_t used = 0;
        if (!Guard([&] { used = reading_.PutBody(data, ec); })) return;
        if (ec) return Fail(ec);
        data.remove_prefix(used);
      }
      // The rest of a chunk's framing, or the next request.
      if (!data.empty()) {
        net::buffer_copy(buffer_.prepare(data.size()), net::buffer(data.data(), data.size()));
        buffer_.commit(data.size());
      }
    }
    if (!Guard([this] { reading_.Waiting(); })) return;
    buffer_.shrink_to_fit();
    wait_.Wait(ReadWait(), [self = Self()](beast::error_code ec) {
      if (ec) return self->Fail(ec);
      self->ReadBody();
    });
  }

  // Gives the parser what buffer_ holds of the body; false when the
  // connection has been answered or failed.
  bool PutBuffered() {
    beast::error_code ec;
    const std::string_view unread(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    size_t used = 0;
    if (!Guard([&] { used = reading_.PutBody(unread, ec); })) return false;
    buffer_.consume(used);
    if (ec) Fail(ec);
    return !ec;
  }

  // What the stream waits for before a read can go on.
  tcp::socket::wait_type ReadWait() const {
    if constexpr (kTls) {
      if (tls_->WantsWrite()) return tcp::socket::wait_write;
    }
    return tcp::socket::wait_read;
  }

  void StartBodyWindow() { bodyWindow_.Start(opt_.bodyTimeoutMs, opt_.minBodyRate); }

  // Runs work on the body's file; a failure is journalled and answered 500,
  // or 503 when the descriptors ran out.
  template <class Work>
  bool Guard(Work&& work) {
    try {
      work();
      return true;
    } catch (const ESpoolRefused& e) {
      server_.Report(peer_, ExceptionClassName(e), e.what());
      ReplyError(503);
      return false;
    } catch (const std::exception& e) {
      server_.Report(peer_, ExceptionClassName(e), e.what());
      ReplyError(500);
      return false;
    }
  }

  void Dispatch() {
    phase_ = TPhase::Handler;
    ExpireNever();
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
    if (buffer_.size() == 0) buffer_.shrink_to_fit();

    {
      TWorkers::TEvent event;
      server_.Dispatch(peer_, exchange->request, exchange->response);
    }
    // The body's file goes now, not when the reply has gone out.
    exchange->request = THttpRequestInfo();
    if (exchange->response.DelayMs > 0) return ReplyLater(exchange);
    Reply(exchange);
  }

  // A reply held back on a timer, not on a thread.
  void ReplyLater(const std::shared_ptr<TExchange>& exchange) {
    if (!delay_) delay_.emplace(socket_.get_executor());
    delay_->expires_after(Ms(exchange->response.DelayMs));
    delay_->async_wait([self = Self(), exchange](beast::error_code) { self->Reply(exchange); });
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
    size_t sent = 0;
    if constexpr (!kTls) {
      // Over TCP the head (with a small body) mostly fits the socket's
      // buffer: sent here, it needs no asynchronous write and no deadline.
      while (sent < out_.size()) {
        const ssize_t n = ::send(Socket().native_handle(), out_.data() + sent, out_.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;  // would block: the rest goes asynchronously; an error shows there
        sent += size_t(n);
      }
      if (sent == out_.size()) {
        // A pipelined request waiting in the buffer is read in a handler of
        // its own, not further down this stack.
        if (buffer_.size() == 0) return OnWritten({});
        return net::post(socket_.get_executor(), [self = Self()] { self->OnWritten({}); });
      }
    } else {
      // The same over TLS; a write OpenSSL cannot finish at once goes on
      // asynchronously with the same data.
      phase_ = TPhase::Reply;
      beast::error_code ec;
      if (tls_->WriteNow(out_.data(), out_.size(), ec)) {
        if (ec) return Fail(ec);
        if (buffer_.size() == 0 && !tls_->HasPending()) return OnWritten({});
        return net::post(socket_.get_executor(), [self = Self()] { self->OnWritten({}); });
      }
    }
    WritePiece(out_.data() + sent, out_.size() - sent);
  }

  void WritePiece(const char* data, size_t size) {
    phase_ = TPhase::Reply;
    Expire(Ms(opt_.sendTimeoutMs));
    wait_.Arm();
    net::async_write(Stream(), net::buffer(data, size),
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
    Expire(Ms(opt_.sendTimeoutMs));
    auto done = [self = Self()](beast::error_code ec, size_t) { self->OnWritten(ec); };
    wait_.Arm();
    if (kTls && tlsReady_) {
      net::async_write(Stream(), net::buffer(out_), done);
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
    Expire(Ms(std::min(kDrainTimeoutMs, std::max<int64_t>(opt_.idleTimeoutMs, 1))));
    DrainSome();
  }

  void DrainSome() {
    char* block = ReadScratch();
    size_t n = 0;
    beast::error_code failed;
    while (ReadSocketNow(block, kStreamBlock, n, failed)) {
      if (failed) return Shut();
      drained_ += n;
      if (drained_ >= kDrainLimit) return Shut();
    }
    wait_.Wait(tcp::socket::wait_read, [self = Self()](beast::error_code ec) {
      if (ec) return self->Shut();
      self->DrainSome();
    });
  }

  void CloseGracefully() {
    if constexpr (kTls) {
      if (tlsReady_) {
        tlsReady_ = false;
        phase_ = TPhase::Closing;
        // close_notify goes out. After a reply that ends the connection the
        // client has nothing more to send: the connection closes at once
        // unless input is waiting, which would turn the close into a reset
        // that can take the reply with it. Then (and after an error reply)
        // the client's answer is waited for briefly, and what comes before
        // it is read and dropped.
        if (!errorReply_ && buffer_.size() == 0 && !tls_->HasPending() && tls_->CloseNotifyNow())
          return Shut();
        Expire(Ms(kTlsCloseTimeoutMs));
        return tls_->async_shutdown([self = Self()](beast::error_code, size_t) { self->Shut(); });
      }
    }
    Shut();
  }

  void Shut() {
    phase_ = TPhase::Closing;
    // Closed now rather than shut down now and closed later: one system
    // call less. What still waits on it ends as aborted; OpenSSL, which
    // holds the descriptor's number, is not called again.
    beast::error_code ec;
    Socket().close(ec);
    ExpireNever();
    // The last reference goes with this handler: the destructor closes.
  }

  static bool IsPeerGone(const beast::error_code& ec) {
    return ec == net::error::eof || ec == http::error::end_of_stream ||
           ec == http::error::partial_message || ec == ssl::error::stream_truncated ||
           ec == net::error::broken_pipe || ec == net::error::connection_reset;
  }

  // One journal line for a connection that ends other than by a graceful
  // close between requests; parse errors are answered first.
  void Fail(beast::error_code ec) {
    if (wait_.TimedOut()) ec = beast::error::timeout;
    if (closed_ || ec == net::error::operation_aborted) return Shut();
    if (ec == beast::error::timeout) {
      // Closing an idle connection is ordinary; the other deadlines are not.
      if (phase_ != TPhase::Idle) server_.ReportDeadline(phase_, peer_, DeadlineText(phase_, opt_));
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

  THttpServer::Impl& server_;
  const THttpServerOptions& opt_;
  TSocket socket_;
  ssl::context* tlsContext_;  // with kTls
  TSocketWait wait_;
  std::conditional_t<kTls, std::optional<TTlsStream>, std::monostate> tls_;
  THttpServer::TPeer peer_;
  beast::basic_flat_buffer<TReadBufferAllocator<char>> buffer_;
  TRequestReading reading_{opt_, &server_};
  TBodyWindow bodyWindow_;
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
  std::optional<TTimer> delay_;  // a reply held back (DelayMs)
  THttpResponseInfo errorResponse_;
  std::string out_;
  const std::string* text_ = nullptr;
  size_t textLeft_ = 0;
  TStream* stream_body_ = nullptr;
  int64_t streamLeft_ = 0;
};

}  // namespace

std::shared_ptr<TSessionBase> NewSession(THttpServer::Impl& server, TSocket socket,
                                         const THttpServer::TPeer& peer, ssl::context* tls) {
  if (tls) {
    return std::make_shared<TSession<true>>(server, std::move(socket), peer, tls);
  }
  return std::make_shared<TSession<false>>(server, std::move(socket), peer, nullptr);
}

}  // namespace morvanta::httpd
