// TLS of a server connection with OpenSSL reading and writing the socket
// itself: nothing is buffered beyond OpenSSL's own record buffers, which it
// gives back while the connection waits (a TLS stream of Asio keeps four of
// 17 KiB for the connection's life). Only platform/http includes it.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>

#include "platform/http/HttpServerInternal.h"

namespace morvanta::httpd {

// The deadline of a connection and its waits for the socket: when the
// deadline passes, the socket is closed and what waited on it ends with
// beast::error::timeout. The timer is armed lazily: only when the
// connection waits (a request read and answered at once costs no timer
// operation), and a deadline that moves later (as each request of a busy
// connection moves it) costs none either; when the timer goes off early it
// is armed again for the deadline then in force. One connection's: its
// strand only.
class TSocketWait {
 public:
  using TClock = std::chrono::steady_clock;
  explicit TSocketWait(TSocket& socket) : socket_(socket), timer_(socket.get_executor()) {}

  // The connection's owner: the timer acts only while it lives. Set before
  // the first deadline.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  void ExpiresAt(TClock::time_point deadline) { deadline_ = deadline; }
  void ExpiresNever() { deadline_ = TClock::time_point::max(); }
  // Whether a deadline closed the socket.
  bool TimedOut() const { return timedOut_; }

  // Before every operation on the socket that waits: the deadline in force
  // then holds for it.
  void Arm() {
    if (deadline_ < armedFor_) ArmAt(deadline_);
  }

  template <class Handler>
  void Wait(tcp::socket::wait_type type, Handler&& handler) {
    Arm();
    auto done = [this,
                 handler = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
      drained_ = false;
      if (ec && timedOut_) ec = boost::beast::error::timeout;
      handler(ec);
    };
    if (type == tcp::socket::wait_read && drained_) {
      socket_.WaitReadable(std::move(done));
    } else {
      socket_.async_wait(type, std::move(done));
    }
  }

  // Every read of the socket, with its result (errno set when negative):
  // whether it took all the socket had decides how the next wait is made.
  // The socket is read only this way, never by Asio's reads: a wait that
  // ends leaves the reactor taking the socket for drained until the next
  // edge, which Asio's reads would believe.
  void Read(size_t asked, ssize_t got) {
    drained_ = got >= 0 ? size_t(got) < asked : errno == EAGAIN || errno == EWOULDBLOCK;
  }
  int Fd() { return socket_.native_handle(); }

 private:
  void ArmAt(TClock::time_point at) {
    armedFor_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this, owner = owner_](const boost::system::error_code& ec) {
      if (ec) return;  // armed anew, or the connection went (this may be gone)
      const std::shared_ptr<void> alive = owner.lock();
      if (!alive) return;
      armedFor_ = TClock::time_point::max();
      if (deadline_ == TClock::time_point::max()) return;
      if (TClock::now() < deadline_) return ArmAt(deadline_);
      timedOut_ = true;
      boost::system::error_code ignored;
      socket_.close(ignored);
    });
  }

  TSocket& socket_;
  TTimer timer_;
  std::weak_ptr<void> owner_;
  TClock::time_point deadline_ = TClock::time_point::max();
  TClock::time_point armedFor_ = TClock::time_point::max();  // of the pending timer wait
  bool timedOut_ = false;
  // Since the last wait ended (or the socket came: nothing was read yet),
  // every read took all the socket had.
  bool drained_ = true;
};

// One connection's TLS; its strand only. Reads and writes go through
// async_read_some and async_write_some like any Asio stream.
class TTlsStream {
 public:
  using executor_type = TSocket::executor_type;

  // Throws ETlsError when OpenSSL cannot make the connection's state.
  TTlsStream(TSocket& socket, TSocketWait& wait, SSL_CTX* context);
  ~TTlsStream();
  TTlsStream(const TTlsStream&) = delete;
  TTlsStream& operator=(const TTlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  // Whether OpenSSL holds data already read from the socket.
  bool HasPending() const { return SSL_has_pending(ssl_) == 1; }

  // One step without waiting: false when OpenSSL must wait for the socket
  // (nothing done that the asynchronous call would not do again); else
  // true, with n bytes moved or the error in ec. WriteNow writes all of
  // data or nothing: after a false, the rest goes by an asynchronous write
  // of the same data.
  bool ReadNow(void* data, size_t size, size_t& n, boost::beast::error_code& ec) {
    n = 0;
    Before();
    const int outcome = Outcome(SSL_read_ex(ssl_, data, size, &n), ec);
    wantsWrite_ = outcome == 2;
    return outcome <= 0;
  }
  // After a ReadNow that must wait: whether it waits to write (OpenSSL has
  // a record of its own to send first), not to read.
  bool WantsWrite() const { return wantsWrite_; }
  bool WriteNow(const void* data, size_t size, boost::beast::error_code& ec) {
    size_t n = 0;
    Before();
    return Outcome(SSL_write_ex(ssl_, data, size, &n), ec) <= 0;
  }

  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return Run([this](size_t&) { return SSL_do_handshake(ssl_); }, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    net::mutable_buffer b = *net::buffer_sequence_begin(buffers);
    return Run([this, b](size_t& n) { return SSL_read_ex(ssl_, b.data(), b.size(), &n); },
               std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    net::const_buffer b = *net::buffer_sequence_begin(buffers);
    return Run([this, b](size_t& n) { return SSL_write_ex(ssl_, b.data(), b.size(), &n); },
               std::forward<Handler>(handler));
  }

  // close_notify without waiting: true when it went out and the socket has
  // nothing unread (closing now would not reset the connection); else the
  // asynchronous shutdown goes on from where this left off.
  bool CloseNotifyNow();

  // close_notify, then the client's answer.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return Run(
        [this](size_t&) {
          int r = SSL_shutdown(ssl_);
          return r == 0 ? SSL_shutdown(ssl_) : r;
        },
        std::forward<Handler>(handler));
  }

 private:
  // Clears what an earlier call left for SSL_get_error to find.
  void Before();
  // What an OpenSSL call's result r means: 0 done, 1 wait to read, 2 wait
  // to write, else the error in ec.
  int Outcome(int r, boost::beast::error_code& ec);

  // One OpenSSL step (call) tried until it succeeds or fails, waiting for
  // the socket between tries; completes with (error_code, bytes).
  template <class Call>
  struct TOp {
    TTlsStream& stream;
    Call call;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
      if (ec) return self.complete(ec, 0);
      size_t n = 0;
      stream.Before();
      const int r = call(n);
      switch (stream.Outcome(r, ec)) {
        case 1:
          waited = true;
          return stream.wait_.Wait(tcp::socket::wait_read, std::move(self));
        case 2:
          waited = true;
          return stream.wait_.Wait(tcp::socket::wait_write, std::move(self));
        default:
          break;
      }
      if (waited) return self.complete(ec, n);
      // Done at once: the handler must not run inside its initiation.
      net::post(stream.get_executor(),
                [self = std::move(self), ec, n]() mutable { self.complete(ec, n); });
    }
  };

  template <class Call, class Handler>
  auto Run(Call call, Handler&& handler) {
    return net::async_compose<Handler, void(boost::beast::error_code, size_t)>(
        TOp<Call>{*this, std::move(call)}, handler, socket_);
  }

  TSocket& socket_;
  TSocketWait& wait_;
  SSL* ssl_ = nullptr;
  bool wantsWrite_ = false;
};

}  // namespace morvanta::httpd
