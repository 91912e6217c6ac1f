// The HTTP server's listener: start and stop, the listening socket, and
// accepting connections within the descriptors the process has.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "platform/http/HttpEdgeWait.h"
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

// The address as text (the listener is IPv4's) without the formatted
// printing of the library's conversion.
std::string AddressText(const sockaddr_storage& from) {
  if (from.ss_family != AF_INET) return {};
  unsigned char bytes[4];
  std::memcpy(bytes, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, sizeof bytes);
  char text[16];
  char* at = text;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i > 0) *at++ = '.';
    const unsigned b = bytes[i];
    if (b >= 100) *at++ = char('0' + b / 100);
    if (b >= 10) *at++ = char('0' + b / 10 % 10);
    *at++ = char('0' + b % 10);
  }
  return std::string(text, size_t(at - text));
}

int PortOf(const sockaddr_storage& from) {
  return from.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port) : 0;
}

}  // namespace

THttpServer::Impl::TBell::~TBell() {
  if (fd_ < 0) return;
  // What still waits ends as aborted.
  reactor_->deregister_descriptor(fd_, data_, true);
  ::close(fd_);
  reactor_->cleanup_descriptor_data(data_);
}

void THttpServer::Impl::TBell::Open(net::io_context& ioc, boost::system::error_code& ec) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  auto& reactor = net::use_service<net::detail::reactor>(ioc);
  if (const int e = reactor.register_descriptor(fd, data_)) {
    reactor.cleanup_descriptor_data(data_);
    ::close(fd);
    ec.assign(e, boost::system::system_category());
    return;
  }
  fd_ = fd;
  ioc_ = &ioc;
  reactor_ = &reactor;
}

void THttpServer::Impl::TBell::Ring() {
  const uint64_t one = 1;
  // Fails only when the counter is full, which rings it all the same.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

template <class Handler>
void THttpServer::Impl::TBell::Wait(Handler handler) {
  // A ring that came before the wait was for an earlier one.
  httpd::StartEdgeWait(
      *reactor_, fd_, data_, ioc_->get_executor(), [] { return false; }, std::move(handler));
}

void httpd::TSocket::AssignAccepted(int fd, net::detail::reactor& reactor,
                                    boost::system::error_code& ec) {
  assign(tcp::v4(), fd, ec);
  if (ec) return;
  reactor_ = &reactor;
  namespace ops = net::detail::socket_ops;
  auto& state = impl_.get_implementation().state_;
  state = ops::state_type((state & ~ops::possible_dup) | ops::internal_non_blocking);
}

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
    inboxes_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    choresIoc_.reset();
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
  choresIoc_.emplace(1);
  // The socket is set up through a context of its own that it leaves then.
  net::io_context setup(1);
  tcp::acceptor acceptor(setup);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) fail("Cannot create socket for", ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  // Accepted sockets inherit it: a reply would otherwise wait 40 ms for
  // the client's delayed acknowledgement.
  acceptor.set_option(tcp::no_delay(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) fail("Cannot bind", ec);
  acceptor.listen(std::max(1, opt_.listenQueue), ec);
  if (ec) fail("Cannot listen on", ec);
  port_ = acceptor.local_endpoint().port();
  // The accepting thread takes the socket out of the reactor: there each new
  // connection would wake the chores' thread for nothing.
  listener_ = acceptor.release(ec);
  if (ec) fail("Cannot listen on", ec);
  for (auto& ioc : iocs_) {
    auto inbox = std::make_unique<TInbox>();
    inbox->bell.Open(*ioc, ec);
    if (ec) fail("Cannot create an event descriptor for", ec);
    inboxes_.push_back(std::move(inbox));
  }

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
  deadlines_.Start(*choresIoc_, [this](const TPeer& peer, const std::string& text) {
    Report(peer, "ESocketError", text);
  });
  for (size_t i = 0; i < iocs_.size(); ++i) WaitBell(i);
  for (auto& ioc : iocs_) works_.push_back(net::make_work_guard(*ioc));
  works_.push_back(net::make_work_guard(*choresIoc_));
  try {
    std::vector<net::io_context*> contexts;
    for (auto& ioc : iocs_) contexts.push_back(ioc.get());
    running_ = true;
    workers_.Start(
        contexts, std::max(1, opt_.maxConnections), opt_.threadPriority,
        [this](const std::string& text) { ReportListener("EOSError", text); },
        [this](const std::string& text) { ReportListener("Exception", text); });
    choresThread_ = StartThread([this] {
      for (;;) {
        try {
          choresIoc_->run();
          return;
        } catch (const std::exception& e) {
          ReportListener(ExceptionClassName(e), e.what());
        }
      }
    });
    acceptThread_ = StartThread([this] { AcceptLoop(); });
  } catch (...) {
    active_ = true;
    Stop();
    throw;
  }
  active_ = true;
}

void THttpServer::Impl::StopAccepting() {
  if (!active_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;  // no connection starts after this
  }
  changed_.notify_all();
  // A listening socket shut down wakes the accept waiting on it; closed
  // once nothing accepts from it, it frees the port.
  if (acceptThread_) {
    ::shutdown(listener_, SHUT_RDWR);
    JoinThread(acceptThread_);
    acceptThread_ = 0;
  }
  ::close(listener_);
  listener_ = -1;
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
  choresIoc_->stop();
  if (choresThread_) JoinThread(choresThread_);
  choresThread_ = 0;
  deadlines_.Stop();
  for (auto& ioc : iocs_) ioc->stop();
  workers_.Stop();
  running_ = false;
  // Connections handed over but never taken close with their inbox, before
  // the contexts their sockets belong to.
  inboxes_.clear();
  choresIoc_.reset();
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
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session);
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
  // Stop waits for the last one; accepting paused for want of room goes on.
  changed_.notify_all();
  if (trim) net::post(*choresIoc_, [] { malloc_trim(0); });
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
    if (!paused_ || !HasRoom()) return;
  }
  changed_.notify_all();
}

// Each connection goes to the next I/O context in turn; its socket (and
// strand) belongs to that context from the start, so only the hand-over
// crosses threads.
void THttpServer::Impl::AcceptLoop() {
  for (;;) {
    TAccepted accepted;
    socklen_t size = sizeof accepted.from;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&accepted.from), &size,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    boost::system::error_code ec;
    const size_t target = nextContext_;
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
    } else {
      accepted.socket.emplace(net::make_strand(iocs_[target]->get_executor()));
      accepted.socket->AssignAccepted(fd, inboxes_[target]->bell.Reactor(), ec);
      if (ec) ::close(fd);
    }
    if (stopping_) return;
    if (ec) {
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory || ec.value() == ENFILE) {
        // Out of descriptors or memory: one line, then retry while connections end.
        if (!acceptFailing_) {
          acceptFailing_ = true;
          ReportListener("ESocketError", "Accept failed: " + ec.message());
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(kAcceptRetryMs),
                          [this] { return stopping_.load(); });
      } else if (ec.value() == EBADF || ec.value() == EINVAL || ec.value() == ENOTSOCK) {
        return;  // the listening socket itself is gone
      }
      continue;  // this connection failed (reset before it was accepted, ...)
    }
    acceptFailing_ = false;
    nextContext_ = (nextContext_ + 1) % iocs_.size();
    bool full;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++handedOver_;
      full = !HasRoom();
      if (full) paused_ = true;
    }
    Hand(target, std::move(accepted));
    if (full) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || HasRoom(); });
      paused_ = false;
    }
  }
}

// The doorbell rings once for what the context has not taken yet.
void THttpServer::Impl::Hand(size_t target, TAccepted accepted) {
  TInbox& inbox = *inboxes_[target];
  bool ring;
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    inbox.waiting.push_back(std::move(accepted));
    ring = !inbox.rung;
    inbox.rung = true;
  }
  if (ring) inbox.bell.Ring();
}

void THttpServer::Impl::WaitBell(size_t target) {
  inboxes_[target]->bell.Wait([this, target](const boost::system::error_code& ec) {
    if (!ec) TakeAccepted(target);
  });
}

// One connection a ring: the others ring again before it starts, so that a
// request event it runs here holds none of them up (a helper takes them).
// The bell is waited for again first: it rings only for what comes after
// the wait (the accepting thread rings once it finds rung cleared here).
void THttpServer::Impl::TakeAccepted(size_t target) {
  TInbox& inbox = *inboxes_[target];
  WaitBell(target);
  TAccepted accepted;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    if (inbox.next < inbox.waiting.size()) {
      accepted = std::move(inbox.waiting[inbox.next++]);
      more = inbox.next < inbox.waiting.size();
      if (!more) {
        inbox.waiting.clear();
        inbox.next = 0;
      }
    }
    inbox.rung = more;
  }
  if (more) inbox.bell.Ring();
  if (accepted.socket) StartSession(target, std::move(*accepted.socket), accepted.from);
}

void THttpServer::Impl::StartSession(size_t target, httpd::TSocket socket,
                                     const sockaddr_storage& from) {
  try {
    TPeer peer;
    peer.ip = AddressText(from);
    peer.port = PortOf(from);
    NewSession(*this, std::move(socket), peer, tls_.empty() ? nullptr : &*tls_[target]->context)
        ->Begin();
  } catch (const std::exception& x) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (handedOver_ > 0) --handedOver_;
    }
    changed_.notify_all();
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
