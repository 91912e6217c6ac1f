// Waiting for a descriptor to become readable through a context's reactor
// without the system call Asio's own wait makes each time (it asks epoll to
// look at the descriptor again, in case what it waits for came before the
// wait). The reactor registers every descriptor edge-triggered: it hands
// each new edge to the read operation it finds queued, and otherwise keeps
// note that one came. A wait queued after such an edge looks for itself
// whether the descriptor is ready; a wait queued after none needs no look,
// provided the caller read all the descriptor had since its last wait
// ended. Uses Asio's reactor interface (Boost 1.74, epoll). Only
// platform/http includes it.
#pragma once

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <memory>
#include <utility>

namespace morvanta::httpd {

namespace edge_wait_detail {

// The wait this thread is queuing: the reactor asks it for a look only on
// the way in.
inline thread_local const boost::asio::detail::reactor_op* tQueuing = nullptr;

// Ready() is the look: whether the descriptor may be read at once.
template <class Ready, class Handler, class IoExecutor>
class TOp : public boost::asio::detail::reactor_op {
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
  static void Complete(void* owner, boost::asio::detail::operation* base,
                       const boost::system::error_code& /*ec*/, std::size_t /*bytes*/) {
    auto* o = static_cast<TOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    boost::asio::detail::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    boost::asio::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      boost::asio::detail::fenced_block b(boost::asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  Ready ready_;
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace edge_wait_detail

// Calls handler(error_code) through ex once descriptor fd (registered with
// reactor as data) is readable, or with an error when the wait is
// cancelled or the descriptor closed. ready() is asked at most once, now,
// when an edge came since the last wait ended.
template <class Ready, class Handler, class IoExecutor>
void StartEdgeWait(boost::asio::detail::reactor& reactor, int fd,
                   boost::asio::detail::reactor::per_descriptor_data& data, const IoExecutor& ex,
                   Ready ready, Handler handler) {
  using Op = edge_wait_detail::TOp<Ready, Handler, IoExecutor>;
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(std::move(ready), handler, ex);
  edge_wait_detail::tQueuing = p.p;
  reactor.start_op(boost::asio::detail::reactor::read_op, fd, data, p.p, false, true);
  edge_wait_detail::tQueuing = nullptr;
  p.v = p.p = nullptr;
}

}  // namespace morvanta::httpd
