// The OAuth authorization-code peer of the tests.
#include "testkit/OAuthPeer.h"

#include <cctype>
#include <cstdlib>
#include <utility>

namespace morvanta::testkit {
namespace {

// Decodes URL query text: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after
// it is kept as it stands.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Returns the decoded value of the first pair whose decoded name matches. A missing name, a name
// without "=" and an empty value all give "".
std::string QueryParam(const std::string& query, const std::string& name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair as the name.
    if (PercentDecode(pair.substr(0, eq)) == name)
      return eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
    at = end + 1;
  }
  return "";
}

// Quotes text as a JSON string, putting a backslash before quotes and backslashes; JsonMember
// takes them off again.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

HttpReply JsonReply(int status, const std::string& body) {
  return {status, {{"Content-Type", "application/json"}}, body};
}

}  // namespace

OAuthPeer::OAuthPeer() {
  // The handlers run on HttpPeer's connection threads and hold this, which is why the state they
  // touch is guarded by mutex_.
  http_.OnCall("GET", "/authorize", [this](const HttpRequest& r) { return Authorize(r); });
  http_.OnCall("POST", "/token", [this](const HttpRequest& r) { return Token(r); });
  http_.OnCall("GET", "/userinfo", [this](const HttpRequest& r) { return UserInfo(r); });
}

OAuthPeer::~OAuthPeer() = default;

std::string OAuthPeer::BaseUrl() const {
  return http_.BaseUrl();
}

std::string OAuthPeer::TokenUrl() const {
  return http_.BaseUrl() + "/token";
}

void OAuthPeer::AddClient(const std::string& id, const std::string& secret) {
  std::lock_guard<std::mutex> guard(mutex_);
  clients_[id] = secret;
}

void OAuthPeer::SignInAs(std::vector<std::string> objUuids, std::string esiaId) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Affects later codes only: IssueCode copies the person into each grant, so codes already handed
  // out keep theirs.
  uuids_ = std::move(objUuids);
  esiaId_ = std::move(esiaId);
}

// Takes mutex_ itself, so a caller must not hold it. The counter makes each code distinct:
// Kq7code1, then Kq7code2.
std::string OAuthPeer::IssueCode() {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::string code = "Kq7code" + std::to_string(++issued_);
  codes_[code] = Grant{uuids_, esiaId_, false};
  return code;
}

void OAuthPeer::SetTokenFault(Fault fault) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Stays in force for every later token request until set back to None.
  fault_ = fault;
}

std::vector<HttpRequest> OAuthPeer::TokenRequests() const {
  std::vector<HttpRequest> result;
  // Requests() returns a copy, so moving entries out leaves the peer's log intact. Requests
  // answered with a fault or an error are listed too.
  for (HttpRequest& r : http_.Requests())
    if (r.path == "/token") result.push_back(std::move(r));
  return result;
}

// Finds the first quoted occurrence of the name, then the colon after it. From
// {"code":"x","n":12}, "code" gives x and "n" gives 12.
std::string OAuthPeer::JsonMember(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at = json.find(':', at + key.size());
  if (at == std::string::npos) return "";
  ++at;
  while (at < json.size() && std::isspace(static_cast<unsigned char>(json[at]))) ++at;
  std::string value;
  if (at < json.size() && json[at] == '"') {
    for (++at; at < json.size() && json[at] != '"'; ++at) {
      // Steps over the backslash so that an escaped quote joins the value instead of ending it.
      if (json[at] == '\\' && at + 1 < json.size()) ++at;
      value += json[at];
    }
    return value;
  }
  while (at < json.size() && json[at] != ',' && json[at] != '}') value += json[at++];
  return value;
}

HttpReply OAuthPeer::Authorize(const HttpRequest& request) {
  const std::string client = QueryParam(request.query, "client_id");
  const std::string redirect = QueryParam(request.query, "redirect_uri");
  {
    // The lock ends with this block because IssueCode below locks the same non-recursive mutex;
    // holding it any longer would deadlock.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!clients_.count(client) || QueryParam(request.query, "response_type") != "code" ||
        redirect.empty())
      return JsonReply(400, "{\"error\":\"invalid_request\"}");
  }
  // A redirect that already has a query is extended: "/cb?x=1" becomes "/cb?x=1&code=Kq7code1",
  // while "/cb" gets "?code=Kq7code1".
  std::string location =
      redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + IssueCode();
  const std::string state = QueryParam(request.query, "state");
  if (!state.empty()) location += "&state=" + state;
  return {302, {{"Location", location}}, ""};
}

// Builds members without the enclosing braces, so Token can append them to its own and UserInfo
// can wrap them alone. No uuids give "data":[].
std::string OAuthPeer::PersonJson(const Grant& grant) const {
  std::string data;
  for (const std::string& uuid : grant.uuids) {
    if (!data.empty()) data += ',';
    data += "{\"obj_uuid\":" + JsonText(uuid) + "}";
  }
  std::string json = "\"data\":[" + data + "]";
  if (!grant.esiaId.empty()) json = "\"esia_id\":" + JsonText(grant.esiaId) + "," + json;
  return json;
}

HttpReply OAuthPeer::Token(const HttpRequest& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Faults come before any check, so a faulted request does not use up its code, and the same code
  // can be exchanged once the fault is cleared.
  switch (fault_) {
    case Fault::ErrorStatus:
      return {500, {{"Content-Type", "text/plain"}}, "token service unavailable"};
    case Fault::ErrorJson:
      return JsonReply(200, "{\"error\":\"invalid_grant\",\"error_description\":\"expired\"}");
    case Fault::NotJson:
      return {200, {{"Content-Type", "text/html"}}, "<html>maintenance</html>"};
    case Fault::Hang:
      // The fifth value is neverAnswer, and the sixth, in the next case, closeWithoutReply.
      // HttpPeer acts on them after this handler has returned and released mutex_, so a hanging
      // request does not block the other endpoints.
      return {200, {}, "", 0, true};
    case Fault::HangUp:
      return {200, {}, "", 0, false, true};
    case Fault::NoData:
      return JsonReply(200, "{\"access_token\":\"at\",\"token_type\":\"Bearer\"}");
    case Fault::None:
      break;
  }
  const std::string& body = request.body;
  // The body is read as JSON. A form-encoded one yields "" for each member and ends as an unknown
  // client, unless a client with an empty id was added.
  const auto client = clients_.find(JsonMember(body, "client_id"));
  if (client == clients_.end() || client->second != JsonMember(body, "client_secret"))
    return JsonReply(401, "{\"error\":\"invalid_client\"}");
  // Percent-decoding lets a client send the code still escaped, as it may have copied it from the
  // redirect.
  auto grant = codes_.find(PercentDecode(JsonMember(body, "code")));
  if (JsonMember(body, "grant_type") != "authorization_code" || grant == codes_.end() ||
      grant->second.used)
    return JsonReply(400, "{\"error\":\"invalid_grant\"}");
  // Set only after the client and grant checks pass, so a refused request leaves the code usable.
  // The entry stays in the map, and a second exchange gets invalid_grant.
  grant->second.used = true;
  const std::string accessToken = "at-" + grant->first;
  // Stores a copy of the grant under the token: Kq7code1 yields at-Kq7code1, which UserInfo looks
  // up.
  accessTokens_[accessToken] = grant->second;
  return JsonReply(200, "{\"access_token\":" + JsonText(accessToken) +
                            ",\"token_type\":\"Bearer\",\"expires_in\":3600," +
                            PersonJson(grant->second) + "}");
}

HttpReply OAuthPeer::UserInfo(const HttpRequest& request) {
  const std::string authorization = request.Header("Authorization");
  const std::string prefix = "Bearer ";
  std::lock_guard<std::mutex> guard(mutex_);
  // The prefix must match exactly, letter case included. A missing header reads as "" and gets the
  // same 401 as an unknown token; a known token may be used repeatedly.
  auto it = authorization.starts_with(prefix)
                ? accessTokens_.find(authorization.substr(prefix.size()))
                : accessTokens_.end();
  if (it == accessTokens_.end()) return JsonReply(401, "{\"error\":\"invalid_token\"}");
  return JsonReply(200, "{" + PersonJson(it->second) + "}");
}

}  // namespace morvanta::testkit
