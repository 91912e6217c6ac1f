// The HTTP server's face: its start and stop, and the request events,
// each with its one catch point.
#include "platform/http/HttpServer.h"

#include "platform/http/HttpServerInternal.h"
#include "platform/rtl/Streams.h"

namespace morvanta {

using httpd::kUnknownException;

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

THttpServer::THttpServer(THttpServerOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {}

THttpServer::~THttpServer() {
  Stop();
}

void THttpServer::Start() {
  impl_->Start();
}

void THttpServer::StopAccepting() {
  impl_->StopAccepting();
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
