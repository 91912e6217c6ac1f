// The request road of both servers: the request journal line, the client's
// zone, ACME answers, location resolution (path refusals, the access token,
// fixed paths, the application registry and the entry's checks) and the
// answer: the start page, sign-in and sign-out, static files, or a web
// service queued or run by its handler. Every failure becomes an error reply.
//
// Runs on the servers' worker threads, several at once; it takes no lock of
// its own except the one that shares cached files as reply bodies.
#pragma once

#include <string>

#include "foundation/IpFilters.h"
#include "server/AccessList.h"
#include "server/SignIn.h"

namespace morvanta {

struct THttpRequestInfo;
struct THttpResponseInfo;
class TWebServiceEntry;

enum TLocationType {
  ltUnknown = 0,
  ltRoot = 1,
  ltAuthRegion = 2,
  ltAuth = 3,
  ltAuth2 = 4,
  ltAuthError = 5,
  ltLogin = 6,
  ltLogout = 7,
  ltAppMenu = 8,
  ltStaticFile = 9,
  ltApplicationFile = 10,
  ltApplicationMethod = 11,
  ltHandler = 12,
};

// What location resolution found for one request.
struct TResolvedLocation {
  TLocationType Type = ltUnknown;
  TTokenUser User;
  TAccessList AccessList;
  const TWebServiceEntry* Entry = nullptr;
};

// Resolves the request's path. False: nothing to serve; the response holds
// the refusal when resolution answered it (401/403), else it is untouched.
// Token errors raise the text the client is answered with.
[[nodiscard]] bool ResolveLocation(const THttpRequestInfo& request, THttpResponseInfo& response,
                                   int serverKind, TIpZoneType zone, TResolvedLocation& location);

// Answers one GET/POST/HEAD request of the server of that kind.
void HandleHttpRequest(THttpRequestInfo& request, THttpResponseInfo& response, int serverKind);

// The content type of a static file by its extension.
std::string MimeTypeOf(const std::string& path);

}  // namespace morvanta
