// Tests that talk HTTP to a server program they started: one request with
// the session's cookies, and the cookies a reply sets.
#pragma once

#include <string>

#include "platform/http/HttpClient.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta::testing {

// The session cookies a reply sets, as one Cookie header value.
inline std::string Cookies(const THttpResponse& reply) {
  std::string cookies;
  for (const auto& [name, value] : reply.headers) {
    if (!SameTextAscii(name, "Set-Cookie")) continue;
    if (!cookies.empty()) cookies += "; ";
    cookies += value.substr(0, value.find(';'));
  }
  return cookies;
}

// One request, waiting at most 10 s for its answer.
inline THttpResponse Ask(const std::string& method, const std::string& url,
                         const std::string& cookies, const std::string& body = "",
                         const std::string& type = "") {
  THttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.readTimeoutMs = 10000;
  if (!cookies.empty()) SetHeader(request.headers, "Cookie", cookies);
  if (!type.empty()) SetHeader(request.headers, "Content-Type", type);
  return HttpSend(request);
}

}  // namespace morvanta::testing
