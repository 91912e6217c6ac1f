// The deadlines of a connection: the body's pace, what each deadline means
// in the journal, and how often it is written there.
#include <string>

#include "platform/http/HttpServerInternal.h"

namespace morvanta {
namespace httpd {

// Words the time-outs of a connection and limits how often they reach the journal, and works out
// when a request body is too slow. A body window sets a byte quota, counts what arrives and moves
// its deadline on once the quota is met. Each kind of journal line has its own mutex, timer and
// held count, shared by the reporting threads and the timer.
std::string DeadlineText(TPhase phase, const THttpServerOptions& opt) {
  auto seconds = [](int64_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  };
  switch (phase) {
    case TPhase::Idle:
      return "Connection closed: no request within " + seconds(opt.idleTimeoutMs);
    case TPhase::Header:
      return "Connection closed: request header not complete within " +
             seconds(opt.headerTimeoutMs);
    case TPhase::Body:
      return "Connection closed: request body slower than " + std::to_string(opt.minBodyRate) +
             " bytes/s over " + seconds(opt.bodyTimeoutMs);
    case TPhase::Reply:
      return "Connection closed: reply not read by the client for " + seconds(opt.sendTimeoutMs);
    case TPhase::Handler:
    case TPhase::Closing:
      break;
  }
  return "Connection closed: time-out while closing";
}

void TBodyWindow::Start(int64_t windowMs, int64_t minRate) {
  window_ = Ms(windowMs);
  // A rate of 500 over 10000 ms asks for 5000 bytes; a negative rate counts as 0, a quota that is
  // met from the start.
  quota_ =
      uint64_t(std::max<int64_t>(minRate, 0)) * uint64_t(std::max<int64_t>(windowMs, 1)) / 1000;
  end_ = TClock::now() + window_;
  bytes_ = 0;
}

void TBodyWindow::Received(size_t n) {
  // Still here after the end of a window: it brought its quota.
  for (const auto now = TClock::now(); now >= end_;) {
    end_ += window_;
    bytes_ = 0;
  }
  bytes_ += n;
}

// Meeting the quota early earns the next window too: with 10 s windows and the quota in by second
// 3, the deadline is second 20, otherwise second 10.
TBodyWindow::TClock::time_point TBodyWindow::Deadline() const {
  return bytes_ >= quota_ ? end_ + window_ : end_;
}

namespace {

constexpr auto kLineInterval = std::chrono::seconds(1);

std::string WithCount(const std::string& text, size_t others) {
  return others == 0 ? text : text + " (and " + std::to_string(others) + " more)";
}

}  // namespace

void TDeadlineJournal::Start(net::io_context& ioc, TWrite write) {
  write_ = std::move(write);
  for (TKind& kind : kinds_) {
    std::lock_guard<std::mutex> lock(kind.mutex);
    kind.last = {};
    kind.held = 0;
    kind.timer.emplace(ioc);
  }
}

void TDeadlineJournal::Stop() {
  for (TKind& kind : kinds_) {
    // Flush takes the same mutex, so it runs before the lock.
    Flush(kind);
    std::lock_guard<std::mutex> lock(kind.mutex);
    kind.timer.reset();
  }
}

void TDeadlineJournal::Note(TPhase phase, const THttpServer::TPeer& peer, const std::string& text) {
  TKind& kind = kinds_[phase == TPhase::Header ? 0 : phase == TPhase::Body ? 1 : 2];
  size_t others;
  {
    std::lock_guard<std::mutex> lock(kind.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - kind.last < kLineInterval && kind.timer) {
      // Only the latest held line keeps its text: of reports at 0, 0.2, 0.5 and 0.9 s, the first
      // is written at once and the fourth at 1 s with "(and 2 more)".
      kind.text = text;
      kind.peer = peer;
      if (kind.held++ == 0) {
        kind.timer->expires_at(kind.last + kLineInterval);
        kind.timer->async_wait([this, &kind](const boost::system::error_code& ec) {
          if (!ec) Flush(kind);
        });
      }
      return;
    }
    // The new line is not among the held ones, so all of them count; Flush writes one of them and
    // subtracts it.
    others = kind.held;
    kind.held = 0;
    kind.last = now;
    if (others > 0 && kind.timer) kind.timer->cancel();  // its count goes with this line
  }
  write_(peer, WithCount(text, others));
}

void TDeadlineJournal::Flush(TKind& kind) {
  std::string text;
  THttpServer::TPeer peer;
  size_t held;
  {
    std::lock_guard<std::mutex> lock(kind.mutex);
    held = kind.held;
    // A timer already expired when Note cancelled it can still get here, with nothing left to
    // write.
    if (held == 0) return;
    kind.held = 0;
    kind.last = std::chrono::steady_clock::now();
    text = std::move(kind.text);
    peer = kind.peer;
  }
  if (write_) write_(peer, WithCount(text, held - 1));
}

}  // namespace httpd

void THttpServer::Impl::ReportDeadline(httpd::TPhase phase, const TPeer& peer,
                                       const std::string& message) {
  deadlines_.Note(phase, peer, message);
}

}  // namespace morvanta
