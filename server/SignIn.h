// Sign-in and the session cookies: password sign-in, sign-in through the
// outside authorization server (authorization code), reading a request's
// access token, renewal of an expired one with the refresh token, sign-out,
// and the replies of the
// paths "/login", "/logout", "/auth", "/auth2" and "/region-auth" that the
// request dispatcher calls.
//
// A session is two cookies: "_ctx", an RS512 access token signed with the
// installation's private key, and "_crt", a random refresh token whose
// SHA-256 alone the database keeps (both with "s" appended on HTTPS).
//
// Any thread (HTTP workers). Shared state: the installation id (replaced
// whole under its own lock) and the web administrator's failure counts
// (their own lock); the user registry and the pool lock their own data.
#pragma once

#include <string>

#include "foundation/IpFilters.h"
#include "server/AccessList.h"

namespace morvanta {

struct THttpRequestInfo;
struct THttpResponseInfo;

// The server a request came through: cookie names get "s" on HTTPS.
inline constexpr int kServerKindHttp = 1;
inline constexpr int kServerKindHttps = 2;

// Results of Login.
enum TLoginResult {
  lrSignedIn = 0,
  lrNothingToDo = 1,  // not a POST, no credentials, or the database is off
  lrRefused = 2,      // refused, or credentials that cannot be read
  lrFailed = 3,       // an exception (set by the "/login" reply)
};

// Password sign-in from the parameters "user-name"/"user-password" or a
// JSON body {"name","password"}. On success sets both cookies, registers
// the user and puts the user id in user (else the name given, if any).
// Raises for a locked account ("Исчерпано количество ошибочных авторизаций,
// блокировка на некоторое время"), a name beginning with "@", a missing
// public key and database errors.
[[nodiscard]] int Login(const THttpRequestInfo& request, THttpResponseInfo& response,
                        int serverKind, TIpZoneType zone, std::string& user);

// Sign-in with the request's authorization code through the token endpoint
// (client "velistra:internal" when internalClient, else "esia:default").
// Returns the user-facing error text, empty on success (both cookies set);
// error receives the same text. Raises for a locked account and database
// errors.
std::string ExternalSignIn(std::string& error, const THttpRequestInfo& request,
                           THttpResponseInfo& response, int serverKind, TIpZoneType zone,
                           bool internalClient);

// Renews the session of userId with the request's refresh token; origin is
// the "org_at" claim to carry over (left out when empty). True only when new
// cookies were set; userId's registry entry is refreshed then. Raises for a
// locked account and database errors other than those about the refresh.
[[nodiscard]] bool RefreshToken(const THttpRequestInfo& request, THttpResponseInfo& response,
                                int serverKind, TIpZoneType zone, const std::string& userId,
                                const std::string& origin, TAccessList* accessList = nullptr);

// Who a request's access token says is signed in.
struct TTokenUser {
  std::string UserId;
  std::string UserName;
  int Level = -9999;            // -9999: nobody
  std::string UserLinkedOrgID;  // claim "ref_id"
  std::string RefName;          // claim "ref_name"
  std::string Autoload;
  std::string OriginAt;  // claim "org_at"
  bool MustChangePassword = false;
  bool OwnIssuer = true;  // signed by this installation's key
};

// Reads the access token of the request (cookie "_ctx", else the parameter
// of that name) into user and, for this installation's own tokens, the
// user's modules into accessList. A bad signature leaves the request
// anonymous. An expired token on a path ending in "/" or "/execute" is
// renewed (own tokens) or dropped, whatever the path's letter case. A malformed or forged token
// raises the text the client is answered with (status 500); every refusal also clears both token
// cookies of the response, so the next request starts anonymous.
void ReadAccessToken(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind,
                     TIpZoneType zone, const std::string& path, TTokenUser& user,
                     TAccessList& accessList);

// Whether password is the web administrator's: LegacyAdminPassword, else
// System/AuthPassword of settings.ini read now; at least 4 characters and
// not a factory default.
[[nodiscard]] bool CheckAdminPassword(const std::string& password);

// Sets the cookie baseName (+ "s" on HTTPS) of the response to "*", the
// value that reads as no token.
void ClearCookie(THttpResponseInfo& response, int serverKind, const std::string& baseName);

// Reads the installation id from GEN (a row replaces it); errors are
// swallowed.
void LoadInstallationId();
// The installation id ("key_id" of the last sign-in, or GEN); "" when unknown.
std::string InstallationId();

// The body of a refused sign-in: {"result":false,"reason":N} and, with an
// error text, "error" with double quotes as backquotes and CR/LF as spaces.
std::string LoginFailureJson(int result, std::string error);

// The replies. userId: the user resolved from the request's token ("" when
// anonymous).
void AnswerLogin(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind,
                 TIpZoneType zone);
void AnswerLogout(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind,
                  const std::string& userId);
// "/auth" (internalClient false) and "/auth2" (true): ends a current session
// and signs in with the code; redirects to "/" or to "/autherror?t=...".
void AnswerAuth(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind,
                TIpZoneType zone, const std::string& userId, bool internalClient);
// "/region-auth": the redirect to the authorization server.
void AnswerRegionAuth(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind);

// Tests: forget the installation id and the failure counts; the token
// endpoint's read time-out in seconds (0: the client's default).
void TEST_ResetSignIn();
void TEST_SetTokenRequestTimeout(int seconds);

// Failed sign-ins by client address (the connection's own, never a
// forwarded header), under MaxFailAttempts within FailAttempsPeriod as they
// stand at each call: for sign-ins without a user row that counts them.
bool IsAddressLocked(const std::string& address);
void NoteAddressFailure(const std::string& address);
void ForgetAddressFailures(const std::string& address);

}  // namespace morvanta
