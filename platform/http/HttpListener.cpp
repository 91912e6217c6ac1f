// The HTTP server's listener: start and stop, the listening socket, and
// accepting connections within the descriptors the process has.
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <future>
#include <thread>

#include "platform/http/HttpServerInternal.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Threads.h"

namespace morvanta {

using httpd::ESocketError;
using httpd::NewSession;
using httpd::TSessionBase;

namespace {

constexpr int64_t kAcceptRetryMs = 100;
// Connections at once that count as a burst.
constexpr size_t kTrimAfterBurst = 256;

// The address as text; IPv4 (every connection of an IPv4 listener) without
// the formatted printing of the library's conversion.
std::string AddressText(const net::ip::address& address) {
  if (!address.is_v4()) return address.to_string();
  const auto bytes = address.to_v4().to_bytes();
  char text[16];
  char* at = text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *at++ = '.';
    const unsigned b = bytes[i];
    if (b >= 100) *at++ = char('0' + b / 100);
    if (b >= 10) *at++ = char('0' + b / 10 % 10);
    *at++ = char('0' + b % 10);
  }
  return std::string(text, size_t(at - text));
}

}  // namespace

TOpenFileLimit RaiseOpenFileLimit() {
  TOpenFileLimit result;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  result.before = result.now = limit.rlim_cur;
  result.hard = limit.rlim_max;
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
  } else {
    result.now = limit.rlim_cur;
  }
  return result;
}

void THttpServer::Impl::Start() {
  if (active_) throw Exception("HTTP server " + opt_.name + " is already active");
  int ioThreads = opt_.ioThreads > 0
                      ? opt_.ioThreads
                      : int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  // Every I/O thread runs request events too: no more of them than workers.
  ioThreads = std::min(ioThreads, std::max(1, opt_.maxConnections));
  for (int i = 0; i < ioThreads; ++i) iocs_.push_back(std::make_unique<net::io_context>(1));
  if (opt_.tls) {
    try {
      StartTls();
    } catch (...) {
      iocs_.clear();
      throw;
    }
  }
  auto fail = [this](const std::string& what, const boost::system::error_code& ec) {
    std::string text =
        what + " " + opt_.bindAddress + ":" + std::to_string(opt_.port) + ": " + ec.message();
    retry_.reset();
    acceptor_.reset();
    acceptIoc_.reset();
    iocs_.clear();
    tls_.clear();
    throw ESocketError(text);
  };
  boost::system::error_code ec;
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
  // Accepted sockets inherit it: a reply would otherwise wait 40 ms for
  // the client's delayed acknowledgement.
  acceptor_->set_option(tcp::no_delay(true), ec);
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
  spools_ = 0;
  peakSessions_ = 0;
  burst_ = false;
  nextContext_ = 0;
  deadlines_.Start(*acceptIoc_, [this](const TPeer& peer, const std::string& text) {
    Report(peer, "ESocketError", text);
  });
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

void THttpServer::Impl::StopAccepting() {
  if (!active_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;  // no connection starts after this
  }
  if (acceptThread_) {
    std::promise<void> closed;
    net::post(*acceptIoc_, [this, &closed] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      retry_->cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
}

void THttpServer::Impl::Stop() {
  if (!active_) return;
  StopAccepting();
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
  deadlines_.Stop();
  for (auto& ioc : iocs_) ioc->stop();
  workers_.Stop();
  running_ = false;
  retry_.reset();
  acceptor_.reset();
  // The accept context first: its last, never-run accept holds a socket on
  // a strand of a session context, which must still exist when it goes.
  acceptIoc_.reset();
  iocs_.clear();
  tls_.clear();
  active_ = false;
}

bool THttpServer::Impl::Added(TSessionBase* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handedOver_ > 0) --handedOver_;
  if (stopping_) return false;
  sessions_.insert(session);
  peakSessions_ = std::max(peakSessions_, sessions_.size());
  return true;
}

void THttpServer::Impl::Removed(TSessionBase* session) {
  bool trim = false, resume = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session);
    // Accepting paused for want of room goes on (under the same lock: this
    // runs for every connection).
    resume = paused_ && !stopping_ && HasRoom();
    if (resume) paused_ = false;
    // A burst of connections is ending: the allocator keeps what they
    // freed unless asked to give it back, as they fall to a quarter, and
    // once more when the last is gone.
    if (peakSessions_ >= kTrimAfterBurst) burst_ = true;
    if (burst_ && !stopping_ && (sessions_.size() <= peakSessions_ / 4 || sessions_.empty())) {
      trim = true;
      peakSessions_ = sessions_.size();
      burst_ = !sessions_.empty();
    }
  }
  changed_.notify_all();
  if (trim) net::post(*acceptIoc_, [] { malloc_trim(0); });
  if (resume) net::post(*acceptIoc_, [this] { Accept(); });
}

bool THttpServer::Impl::TakeSpool() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!HasRoom()) return false;
  ++spools_;
  return true;
}

void THttpServer::Impl::GiveSpool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --spools_;
  }
  ResumeIfRoom();
}

bool THttpServer::Impl::TakeMemory(size_t bytes) {
  size_t held = bodyMemory_.load(std::memory_order_relaxed);
  do {
    if (held + bytes > opt_.memoryBodiesBytes) return false;
  } while (!bodyMemory_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void THttpServer::Impl::GiveMemory(size_t bytes) {
  bodyMemory_.fetch_sub(bytes, std::memory_order_relaxed);
}

// Each connection holds a descriptor, and a spooled body one more.
bool THttpServer::Impl::HasRoom() const {
  return sessions_.size() + handedOver_ + spools_ < connectionCap_;
}

void THttpServer::Impl::ResumeIfRoom() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!paused_ || !HasRoom() || stopping_) return;
    paused_ = false;
  }
  net::post(*acceptIoc_, [this] { Accept(); });
}

// Each connection goes to the next I/O context in turn; its socket belongs
// to that context from the start, so only the hand-over crosses threads.
void THttpServer::Impl::Accept() {
  if (stopping_) return;
  const size_t target = nextContext_;
  nextContext_ = (nextContext_ + 1) % iocs_.size();
  acceptor_->async_accept(net::make_strand(iocs_[target]->get_executor()), acceptedPeer_,
                          [this, target](boost::system::error_code ec, httpd::TSocket socket) {
                            OnAccept(target, ec, std::move(socket));
                          });
}

void THttpServer::Impl::OnAccept(size_t target, const boost::system::error_code& ec,
                                 httpd::TSocket socket) {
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
      retry_->async_wait([this](boost::system::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    return Accept();
  }
  acceptFailing_ = false;
  THttpServer::TPeer peer;
  peer.ip = AddressText(acceptedPeer_.address());
  peer.port = acceptedPeer_.port();
  bool full;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++handedOver_;
    full = !HasRoom();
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

void THttpServer::Impl::StartSession(size_t target, httpd::TSocket socket, const TPeer& peer) {
  try {
    NewSession(*this, std::move(socket), peer, tls_.empty() ? nullptr : &*tls_[target]->context)
        ->Begin();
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

}  // namespace morvanta
