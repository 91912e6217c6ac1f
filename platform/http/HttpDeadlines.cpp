// The deadlines of a connection: what each one means in the journal.
#include <string>

#include "platform/http/HttpServerInternal.h"

namespace morvanta::httpd {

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
      return "Connection closed: request body stalled for " + seconds(opt.bodyTimeoutMs);
    case TPhase::Reply:
      return "Connection closed: reply not read by the client for " + seconds(opt.sendTimeoutMs);
    case TPhase::Handler:
    case TPhase::Closing:
      break;
  }
  return "Connection closed: time-out while closing";
}

}  // namespace morvanta::httpd
