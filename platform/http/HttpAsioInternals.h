// Where the HTTP server leans on Asio's internals, and why: the only file
// that names them. Asio's public interface cannot
// - wait for a descriptor to become readable without a system call each
//   time: its wait asks epoll to look at the descriptor again, in case what
//   it waits for came before the wait (StartEdgeWait below, on the reactor's
//   operation interface);
// - take a descriptor from accept4 as what it is, non-blocking and never
//   duplicated: it would switch it to non-blocking before the first wait
//   and take it out of epoll before closing it, a system call each for
//   every connection (TSocket::AssignAccepted).
// Two more lean on how Asio keeps its memory, through its public interface:
// the reactor's records of descriptors and the mutexes its strands share
// (MakeRecordsAhead, MakeStrandMutexes).
// Each assumption is tested in tests/HttpAsioInternalsTest.cpp; they were
// checked against Boost 1.74 (Debian 12), and another version does not
// compile until they have been checked against it. Only platform/http
// includes it.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

static_assert(BOOST_VERSION / 100 == 1074,
              "Asio's internals used here were checked against Boost 1.74 only: check them "
              "(platform/http/HttpAsioInternals.h) and their tests against this version");

namespace morvanta::httpd {

namespace net = boost::asio;

// A context's reactor: epoll, registering every descriptor edge-triggered.
using TReactor = net::detail::reactor;

namespace edge_wait_detail {

// The wait this thread is queuing: the reactor asks it for a look only on
// the way in.
inline thread_local const net::detail::reactor_op* tQueuing = nullptr;

// Ready() is the look: whether the descriptor may be read at once.
template <class Ready, class Handler, class IoExecutor>
class TOp : public net::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(TOp);

  TOp(Ready ready, Handler& handler, const IoExecutor& ex)
      : reactor_op(boost::system::error_code(), &TOp::Perform, &TOp::Complete),
        ready_(std::move(ready)),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

  // A wait that ends stands for every edge before it ("exhausted"): the
  // next one is queued without a look until the reactor sees another.
  static status Perform(reactor_op* base) {
    if (base != tQueuing) return done_and_exhausted;
    return static_cast<TOp*>(base)->ready_() ? done_and_exhausted : not_done;
  }

  // As Asio completes its own wait.
  static void Complete(void* owner, net::detail::operation* base,
                       const boost::system::error_code& /*ec*/, std::size_t /*bytes*/) {
    auto* o = static_cast<TOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    net::detail::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    net::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      net::detail::fenced_block b(net::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  Ready ready_;
  Handler handler_;
  net::detail::handler_work<Handler, IoExecutor> work_;
};

// Waiting for a descriptor to become readable without the system call of
// Asio's own wait. The reactor hands each new edge to the read operation
// it finds queued, and otherwise keeps note that one came. A wait queued
// after such an edge looks for itself whether the descriptor is ready; a
// wait queued after none needs no look, provided the caller read all the
// descriptor had since its last wait ended.
//
// Calls handler(error_code) through ex once descriptor fd (registered with
// reactor as data) is readable, or with an error when the wait is
// cancelled or the descriptor closed. ready() is asked at most once, now,
// when an edge came since the last wait ended.
template <class Ready, class Handler, class IoExecutor>
void StartEdgeWait(TReactor& reactor, int fd, TReactor::per_descriptor_data& data,
                   const IoExecutor& ex, Ready ready, Handler handler) {
  using Op = TOp<Ready, Handler, IoExecutor>;
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(std::move(ready), handler, ex);
  tQueuing = p.p;
  reactor.start_op(TReactor::read_op, fd, data, p.p, false, true);
  tQueuing = nullptr;
  p.v = p.p = nullptr;
}

}  // namespace edge_wait_detail

// A descriptor of ours (an epoll instance, an eventfd) in a context's
// reactor, with the edge wait. (Asio's descriptor types keep their record
// in the reactor private, and their wait is the one with the system call.)
// The context's threads only, but for Open and Close while it does not run.
class TEdgeDescriptor {
 public:
  TEdgeDescriptor() = default;
  TEdgeDescriptor(const TEdgeDescriptor&) = delete;
  TEdgeDescriptor& operator=(const TEdgeDescriptor&) = delete;
  ~TEdgeDescriptor() { Close(); }
  // Takes fd (closed on an error). Requires: no other descriptor refers to
  // its file; ioc outlives this.
  void Open(net::io_context& ioc, int fd, boost::system::error_code& ec) {
    reactor_ = &net::use_service<TReactor>(ioc);
    // The context runs the reactor once a service that uses it asks.
    reactor_->init_task();
    if (const int e = reactor_->register_descriptor(fd, data_)) {
      reactor_->cleanup_descriptor_data(data_);
      ::close(fd);
      ec.assign(e, boost::system::system_category());
      return;
    }
    fd_ = fd;
    ioc_ = &ioc;
  }
  // What still waits ends as aborted.
  void Close() {
    if (fd_ < 0) return;
    reactor_->deregister_descriptor(fd_, data_, true);
    ::close(fd_);
    reactor_->cleanup_descriptor_data(data_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }
  TReactor& Reactor() const { return *reactor_; }
  // Calls handler(error_code) on the context once the descriptor is
  // readable (see StartEdgeWait): ready() is asked at most once, now.
  template <class Ready, class Handler>
  void WaitEdge(Ready ready, Handler handler) {
    edge_wait_detail::StartEdgeWait(*reactor_, fd_, data_, ioc_->get_executor(), std::move(ready),
                                    std::move(handler));
  }

 private:
  int fd_ = -1;
  net::io_context* ioc_ = nullptr;
  TReactor* reactor_ = nullptr;
  TReactor::per_descriptor_data data_ = nullptr;
};

// A connection's strand, and its socket and timers on it: a concrete
// executor type (Asio's type-erased one allocates when it is copied, and it
// is copied for every operation).
using TStrand = net::strand<net::io_context::executor_type>;

// A connection's socket. Its descriptor comes from the accept, already
// non-blocking and never duplicated, which Asio cannot know of a
// descriptor it is handed: told so, it does not switch the socket to
// non-blocking before the first wait (a system call) and leaves taking it
// out of epoll to the close (one more call for every connection otherwise).
class TSocket : public net::ip::tcp::socket::rebind_executor<TStrand>::other {
 public:
  using Base = net::ip::tcp::socket::rebind_executor<TStrand>::other;
  using Base::Base;
  TSocket(TSocket&& other) noexcept
      : Base(std::move(other)),
        reactor_(other.reactor_),
        count_(std::exchange(other.count_, nullptr)) {}
  TSocket& operator=(TSocket&&) = delete;
  ~TSocket() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }
  // Requires: fd is non-blocking, and no other descriptor refers to its
  // socket; reactor is its context's. Takes fd; on an error it stays the
  // caller's. count (the context's sockets) is raised, and lowered when the
  // socket goes.
  void AssignAccepted(int fd, TReactor& reactor, std::atomic<int>& count,
                      boost::system::error_code& ec) {
    assign(net::ip::tcp::v4(), fd, ec);
    if (ec) return;
    reactor_ = &reactor;
    count_ = &count;
    count.fetch_add(1, std::memory_order_relaxed);
    namespace ops = net::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = ops::state_type((state & ~ops::possible_dup) | ops::internal_non_blocking);
  }
  // Calls handler(error_code) on the strand once the socket is readable.
  // Requires: since the last wait ended (or the socket came), every read
  // took all the socket had (fewer bytes than asked, or none); else only
  // async_wait is sure to see what is there (see StartEdgeWait).
  template <class Handler>
  void WaitReadable(Handler handler) {
    auto& impl = impl_.get_implementation();
    const int fd = impl.socket_;
    // After an edge the reactor kept, a look: a byte there, an error or the
    // end of the stream each end the wait at once.
    auto ready = [fd] {
      char byte;
      return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 ||
             (errno != EAGAIN && errno != EWOULDBLOCK);
    };
    edge_wait_detail::StartEdgeWait(*reactor_, fd, impl.reactor_data_, get_executor(), ready,
                                    std::move(handler));
  }

 private:
  TReactor* reactor_ = nullptr;
  std::atomic<int>* count_ = nullptr;
};

// The reactor keeps the record it makes for each descriptor it registers,
// once the descriptor goes, for the next one. n new records, in the keeping
// of ioc's reactor: made on the calling thread, they lie among its memory,
// not among the connections' that later take them. Registering a
// descriptor epoll refuses (/dev/null) makes a record as any other.
// False when none could be made (no descriptor, no memory).
inline bool MakeRecordsAhead(net::io_context& ioc, int n) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  try {
    // Made first and then given back, so that each is a new one.
    std::vector<net::posix::stream_descriptor> made;
    made.reserve(size_t(n));
    boost::system::error_code ec;
    while (made.size() < size_t(n)) {
      made.emplace_back(ioc);
      made.back().assign(fd, ec);
      if (ec) {
        made.pop_back();
        break;
      }
    }
    for (auto& d : made) d.release();
    ::close(fd);
    return !made.empty();
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return false;
  }
}

// A strand takes one of a fixed set of mutexes that the strands of a
// context share, made the first time one is picked (by the strand's
// address and a count). Made by a context's thread during a burst, they
// would stay among the connections' memory and keep it from going back to
// the system: strands are made and dropped here until every one has been
// picked, all but surely.
inline void MakeStrandMutexes(net::io_context& ioc) {
  // 193 of them: after 4,000 picks each has been picked but for odds of
  // one in five million.
  for (int i = 0; i < 4000; ++i) TStrand strand(ioc.get_executor());
}

}  // namespace morvanta::httpd
