// An OAuth 2.0 authorization server on 127.0.0.1 for tests of the
// authorization-code sign-in: "/authorize" hands out a code for the person
// the test chose and sends the browser back with it (and the state), the
// token endpoint "/token" exchanges a code once for the person's data, and
// "/userinfo" answers a bearer token. Faults of the token endpoint on
// demand. Built on HttpPeer; any thread may use it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/HttpPeer.h"

namespace morvanta::testkit {

class OAuthPeer {
 public:
  // How "/token" answers instead of exchanging the code.
  enum class Fault {
    None,
    ErrorStatus,  // 500 with a plain-text body
    ErrorJson,    // 200 with {"error":"invalid_grant",...}
    NotJson,      // 200 with a body that is not JSON
    NoData,       // 200 without the "data" member
    Hang,         // reads the request, never answers
    HangUp,       // reads the request, closes the connection
  };

  OAuthPeer();
  ~OAuthPeer();
  OAuthPeer(const OAuthPeer&) = delete;
  OAuthPeer& operator=(const OAuthPeer&) = delete;

  // "http://127.0.0.1:PORT": "/authorize", "/token" and "/userinfo" lie below.
  std::string BaseUrl() const;
  std::string TokenUrl() const;

  // A client that may ask for tokens.
  void AddClient(const std::string& id, const std::string& secret);
  // The person the next codes sign in: the obj_uuid of each element of
  // "data", and "esia_id" (left out when empty).
  void SignInAs(std::vector<std::string> objUuids, std::string esiaId = "");
  // A new code for that person, as "/authorize" hands them out.
  std::string IssueCode();
  void SetTokenFault(Fault fault);

  // The requests that reached "/token", in order.
  std::vector<HttpRequest> TokenRequests() const;
  HttpPeer& Http() { return http_; }

  // A member of a flat JSON object as text (strings unescaped), "" when missing.
  static std::string JsonMember(const std::string& json, const std::string& name);

 private:
  struct Grant {
    std::vector<std::string> uuids;
    std::string esiaId;
    bool used = false;
  };
  HttpReply Authorize(const HttpRequest& request);
  HttpReply Token(const HttpRequest& request);
  HttpReply UserInfo(const HttpRequest& request);
  std::string PersonJson(const Grant& grant) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> clients_;  // guarded by mutex_
  std::vector<std::string> uuids_;              // guarded by mutex_
  std::string esiaId_;                          // guarded by mutex_
  std::map<std::string, Grant> codes_;          // guarded by mutex_
  std::map<std::string, Grant> accessTokens_;   // guarded by mutex_
  Fault fault_ = Fault::None;                   // guarded by mutex_
  int issued_ = 0;                              // guarded by mutex_
  HttpPeer http_;  // last: its threads stop before the state above goes
};

}  // namespace morvanta::testkit
