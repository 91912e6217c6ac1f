// The HTTP server's listener: start and stop, the listening socket, and
// accepting connections within the descriptors the process has.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/http/HttpServerInternal.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Threads.h"

namespace morvanta {

using httpd::ESocketError;
using httpd::NewSession;
using httpd::TDescriptorBudget;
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

// The processors the process may run on (an administrator may have narrowed
// them): one I/O thread each.
unsigned Processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return unsigned(CPU_COUNT(&set));
  }
  return std::thread::hardware_concurrency();
}

// Sockets a context may hold beyond another's before it stops coming first
// to new connections: more than the connections in flight of a busy server
// that closes them, far fewer than a flood of slow clients.
constexpr int kMoreThanAnother = 64;

// Records made ahead at a time, at least.
constexpr int kRecordBatch = 64;

}  // namespace

void THttpServer::Impl::TListen::Open(net::io_context& ioc, int listener,
                                      boost::system::error_code& ec) {
  ioc_ = &ioc;
  // A descriptor of its own, which the context closes when it stops: the
  // number is never another file's while the context may still use it.
  fd_ = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
  const int poll = fd_ < 0 ? -1 : ::epoll_create1(EPOLL_CLOEXEC);
  if (poll < 0) {
    ec.assign(errno, boost::system::system_category());
    Close();
    return;
  }
  poll_.Open(ioc, poll, ec);
  if (ec || !Requeue(ec)) {
    Close();
    return;
  }
  const int bell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bell < 0) {
    ec.assign(errno, boost::system::system_category());
    Close();
    return;
  }
  bell_.Open(ioc, bell, ec);
  if (ec) {
    Close();
    return;
  }
  retry_.emplace(ioc);
}

bool THttpServer::Impl::TListen::Requeue(boost::system::error_code& ec) {
  // Level-triggered: the epoll instance is readable while a connection
  // waits, once the socket has woken it.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  const int poll = poll_.Fd();
  ::epoll_ctl(poll, EPOLL_CTL_DEL, fd_, nullptr);  // not there the first time
  if (::epoll_ctl(poll, EPOLL_CTL_ADD, fd_, &event) != 0) {
    ec.assign(errno, boost::system::system_category());
    return false;
  }
  return true;
}

void THttpServer::Impl::TListen::Close() {
  retry_.reset();
  // What still waits ends as aborted; the listening socket's descriptor
  // leaves the epoll instance as that closes.
  poll_.Close();
  bell_.Close();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

template <class Handler>
void THttpServer::Impl::TListen::Wait(Handler handler) {
  // Connections that came before the wait may not have been accepted (the
  // context stopped for room, or one came as it was about to wait): when an
  // edge came since the last wait, it ends at once and Accept looks.
  poll_.WaitEdge([] { return true; }, std::move(handler));
}

template <class Handler>
void THttpServer::Impl::TListen::WaitBell(Handler handler) {
  // A ring that came before the wait was for an earlier one.
  bell_.WaitEdge([] { return false; }, std::move(handler));
}

void THttpServer::Impl::TListen::Ring() {
  const uint64_t one = 1;
  // Fails only when the counter is full, which takes 2^64 rings.
  [[maybe_unused]] const ssize_t n = ::write(bell_.Fd(), &one, sizeof one);
}

template <class Handler>
void THttpServer::Impl::TListen::Retry(int64_t ms, Handler handler) {
  retry_->expires_after(std::chrono::milliseconds(ms));
  retry_->async_wait(std::move(handler));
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
  int ioThreads = opt_.ioThreads > 0 ? opt_.ioThreads : int(std::clamp(Processors(), 1u, 16u));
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
    listens_.clear();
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
  // The contexts' accepts look, never wait.
  acceptor.non_blocking(true, ec);
  if (ec) fail("Cannot listen on", ec);
  listener_ = acceptor.release(ec);
  if (ec) fail("Cannot listen on", ec);
  for (size_t i = 0; i < iocs_.size(); ++i) {
    httpd::MakeStrandMutexes(*iocs_[i]);
    listens_.push_back(std::make_unique<TListen>());
    listens_.back()->roomCame = [this, i] { RoomCame(i); };
    listens_.back()->Open(*iocs_[i], listener_, ec);
    if (ec) fail("Cannot listen on", ec);
  }
  // What this server holds now counts as the process's.
  TDescriptorBudget::Process().Measure();

  stopping_ = false;
  acceptFailing_ = false;
  acceptedSinceFailure_ = false;
  peakSessions_ = 0;
  burst_ = false;
  deadlines_.Start(*choresIoc_, [this](const TPeer& peer, const std::string& text) {
    Report(peer, "ESocketError", text);
  });
  for (size_t i = 0; i < listens_.size(); ++i) Listen(i);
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
  // A listening socket shut down refuses connections and wakes every
  // context waiting on it (exclusive or not); each closes its descriptor,
  // and the last one frees the port. A context that waits for a descriptor
  // is called.
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  listener_ = -1;
  for (size_t i = 0; i < listens_.size(); ++i) {
    if (TDescriptorBudget::Process().Withdraw(*listens_[i])) RoomCame(i);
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
  choresIoc_->stop();
  if (choresThread_) JoinThread(choresThread_);
  choresThread_ = 0;
  deadlines_.Stop();
  for (auto& ioc : iocs_) ioc->stop();
  workers_.Stop();
  running_ = false;
  // The contexts' listening descriptors go before the contexts, and the
  // budget calls none of them once they have gone.
  for (auto& listen : listens_) TDescriptorBudget::Process().Withdraw(*listen);
  listens_.clear();
  choresIoc_.reset();
  iocs_.clear();
  tls_.clear();
  active_ = false;
  TDescriptorBudget::Process().Measure();
}

// An accepted connection holds the descriptor it was given until Removed,
// or until Added refuses it.
bool THttpServer::Impl::Added(TSessionBase* session) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      sessions_.insert(session);
      peakSessions_ = std::max(peakSessions_, sessions_.size());
      return true;
    }
  } catch (...) {
    TDescriptorBudget::Process().Give();
    throw;
  }
  TDescriptorBudget::Process().Give();
  return false;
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
  // Stop waits for the last one.
  changed_.notify_all();
  TDescriptorBudget::Process().Give();
  if (trim) net::post(*choresIoc_, [] { malloc_trim(0); });
}

bool THttpServer::Impl::TakeSpool() {
  return TDescriptorBudget::Process().Take();
}

void THttpServer::Impl::GiveSpool() {
  TDescriptorBudget::Process().Give();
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

void THttpServer::Impl::RoomCame(size_t i) {
  net::post(listens_[i]->Context(), [this, i] { Accept(i); });
}

void THttpServer::Impl::Listen(size_t i) {
  listens_[i]->Wait([this, i](const boost::system::error_code& ec) {
    if (!ec) Accept(i);
  });
}

// One connection a call: the doorbell calls the next before the connection
// starts, so that a request event it runs here holds no other connection
// up (a helper takes the call). The context waits again once none is left.
void THttpServer::Impl::Accept(size_t i) {
  TListen& listen = *listens_[i];
  for (;;) {
    if (!listen.IsOpen()) return;
    if (stopping_) {
      listen.Close();
      return;
    }
    auto& budget = TDescriptorBudget::Process();
    if (!budget.Take(&listen)) {
      // Connections wait in the listening queue until a descriptor is
      // given back, or the rest of the process holds fewer (looked for now
      // and then). Whichever comes first withdraws the wait.
      if (stopping_ && budget.Withdraw(listen)) {
        listen.Close();
        return;
      }
      listen.Retry(kAcceptRetryMs, [this, i](const boost::system::error_code& e) {
        if (!e && TDescriptorBudget::Process().Withdraw(*listens_[i])) Accept(i);
      });
      return;
    }
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    const int fd = ::accept4(listen.Fd(), reinterpret_cast<sockaddr*>(&from), &size,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    boost::system::error_code ec;
    if (fd < 0) ec.assign(errno, boost::system::system_category());
    std::optional<httpd::TSocket> socket;
    if (!ec) {
      socket.emplace(net::make_strand(listen.Context().get_executor()));
      socket->AssignAccepted(fd, listen.Reactor(), listen.sockets, ec);
      if (ec) ::close(fd);
    }
    if (!ec) {
      if (acceptFailing_.load(std::memory_order_relaxed)) acceptedSinceFailure_ = true;
      if (listen.sockets.load(std::memory_order_relaxed) * 2 >
              listen.records.load(std::memory_order_relaxed) &&
          !listen.making.exchange(true)) {
        net::post(*choresIoc_, [this, i] { MakeRecords(i); });
      }
      // The socket wakes the first of its waiters that waits, so that a
      // busy context takes most connections and its threads wake less. A
      // context that holds many more than another (a flood of slow
      // clients) goes to the back: they would all wait on one thread.
      boost::system::error_code requeued;
      if (listen.sockets.load(std::memory_order_relaxed) > FewestSockets() + kMoreThanAnother &&
          !listen.Requeue(requeued)) {
        ReportListener("ESocketError", "Cannot listen on " + opt_.bindAddress + ":" +
                                           std::to_string(port_) + ": " + requeued.message());
      }
      listen.WaitBell([this, i](const boost::system::error_code& e) {
        if (!e) Accept(i);
      });
      listen.Ring();
      StartSession(i, std::move(*socket), from);
      return;
    }
    budget.Give();
    if (ec == net::error::would_block || ec == net::error::try_again) {
      // Every connection that waited has been taken: an episode of failed
      // accepts is over.
      if (acceptedSinceFailure_.load(std::memory_order_relaxed) &&
          acceptedSinceFailure_.exchange(false)) {
        acceptFailing_ = false;
      }
      Listen(i);
      return;
    }
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory || ec.value() == ENFILE) {
      // Out of descriptors or memory: one line an episode; tried again
      // while connections end. The rest of the process holds more than
      // counted: counted again.
      acceptedSinceFailure_ = false;
      if (!acceptFailing_.exchange(true)) {
        ReportListener("ESocketError", "Accept failed: " + ec.message());
      }
      budget.Measure();
      listen.Retry(kAcceptRetryMs, [this, i](const boost::system::error_code& e) {
        if (!e) Accept(i);
      });
      return;
    }
    if (ec.value() == EBADF || ec.value() == EINVAL || ec.value() == ENOTSOCK) {
      listen.Close();  // the listening socket is shut down
      return;
    }
    // This connection failed (reset before it was accepted, ...): the next.
  }
}

int THttpServer::Impl::FewestSockets() const {
  int fewest = std::numeric_limits<int>::max();
  for (const auto& listen : listens_) {
    fewest = std::min(fewest, listen->sockets.load(std::memory_order_relaxed));
  }
  return fewest;
}

void THttpServer::Impl::MakeRecords(size_t i) {
  TListen& listen = *listens_[i];
  // Twice as many each time, as a burst goes on. Else the context makes
  // its own.
  const int n = std::max(kRecordBatch, listen.records.load());
  if (httpd::MakeRecordsAhead(listen.Context(), n)) listen.records += n;
  listen.making = false;
}

void THttpServer::Impl::StartSession(size_t i, httpd::TSocket socket,
                                     const sockaddr_storage& from) {
  std::shared_ptr<TSessionBase> session;
  try {
    TPeer peer;
    peer.ip = AddressText(from);
    peer.port = PortOf(from);
    session =
        NewSession(*this, std::move(socket), peer, tls_.empty() ? nullptr : &*tls_[i]->context);
  } catch (const std::exception& x) {
    TDescriptorBudget::Process().Give();
    ReportListener(ExceptionClassName(x), x.what());
    return;
  }
  try {
    session->Begin();  // from here the session gives its descriptor back
  } catch (const std::exception& x) {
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
