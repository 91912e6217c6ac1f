// Password and authorization-code sign-in, token refresh, sign-out and their replies.
#include "server/SignIn.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "foundation/AddressFailureCounter.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/Morvanta.JWT.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/ServerUtils.h"
#include "foundation/Streebog.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/db/ZSqlException.h"
#include "platform/http/HttpServer.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ContentCache.h"
#include "server/DatabasePreparation.h"
#include "server/ServerSettings.h"
#include "server/SignInSupport.h"
#include "server/qvDataConnections.h"
#include "server/qvSessionControl.h"

namespace morvanta {
namespace {

// Three days, 259200 seconds, for the access cookie against 180 days for the refresh cookie. The
// token inside expires by its own "exp", so the cookie's age does not decide whether the token is
// still good.
constexpr int64_t kAccessCookieSeconds = 3 * 86400;
constexpr int64_t kRefreshCookieSeconds = 180 * 86400;
// A failed sign-in is answered after this delay plus a random 0 to 1999 ms, so between 3000 and
// 4999 ms.
constexpr int64_t kFailedSignInDelayMs = 3000;
constexpr int kFailedSignInJitterMs = 2000;
constexpr size_t kRefreshTokenLength = 64;
// A refresh token from a request is cut to this many bytes before its digest is taken.
// RefreshToken and RevokeRefreshToken must cut alike, or they would look for different digests.
// Tokens made here have 64 characters and are not affected.
constexpr size_t kOldTokenLimit = 100;
// The sign-in procedures take a name of at most this many characters.
constexpr size_t kNameLimit = 100;
// Parallel requests of one page carry the same expired token: a refresh
// token just replaced still gives the pair it was replaced by, to the same
// client, for this long.
constexpr double kRenewalGraceDays = 30.0 / 86400.0;

constexpr const char* kAccessCookie = "_ctx";
constexpr const char* kRefreshCookie = "_crt";
// The OAuth "state" handed to the browser with the redirect to the
// authorization server and expected back at "/auth2".
constexpr const char* kStateCookie = "_ost";

constexpr const char* kLockedText =
    "Исчерпано количество ошибочных авторизаций, блокировка на некоторое время";
constexpr const char* kBadRequestText = "Некорректный формат запроса";
constexpr const char* kExchangeFailedText =
    "Ошибка обмена авторизационной информацией. Возможны проблемы с сетью или подтверждением "
    "достоверности источника";
constexpr const char* kExchangePhase2Text =
    "Ошибка обмена авторизационной информацией (фаза 2). Возможно сессия авторизации истекла "
    "или уже была использована";
constexpr const char* kDatabaseOffRefreshText =
    "База отключена, проверка или продление токена отложено";
constexpr const char* kInternalClientId = "velistra:internal";
constexpr const char* kEsiaClientId = "esia:default";

std::mutex InstallationIdLock;
std::string InstallationIdText;  // guarded by InstallationIdLock

std::mutex TimeoutLock;
int TokenRequestTimeout = 0;  // guarded by TimeoutLock

// Failed sign-ins by the connection's address, for those without a row
// whose failures the database could count (the web administrator, the
// sign-in-record services). The policy is read at each call.
TAddressFailureCounter AddressFailures([] {
  const TServerSettings& s = Settings();
  return TFailurePolicy{s.MaxFailAttempts, s.FailAttempsPeriod};
});

// Called after each successful verification with the user's key id, and by LoadInstallationId with
// the value read from the database. Requests run in parallel, so the text is replaced and copied
// under its lock.
void SetInstallationId(const std::string& id) {
  std::lock_guard<std::mutex> guard(InstallationIdLock);
  InstallationIdText = id;
}

// The state cookie is set on either server and read by "/auth2", which the
// authorization server calls over plain HTTP: one name, never Secure.
bool ServerSpecificCookie(const std::string& baseName) {
  return baseName != kStateCookie;
}

// On the HTTPS server "_ctx" becomes "_ctxs", while "_ost" keeps its name on both. Browsers do not
// separate cookies by port, so the suffix keeps a plain and a secure session on one host from
// overwriting each other. Cookies must be read and written through this name.
std::string CookieName(int serverKind, const std::string& baseName) {
  return serverKind == kServerKindHttps && ServerSpecificCookie(baseName) ? baseName + "s"
                                                                          : baseName;
}

// Sets a cookie's value; a cookie already in the response keeps its
// attributes. maxAgeSeconds -1 makes a session cookie.
void SetCookie(THttpResponseInfo& response, int serverKind, const std::string& baseName,
               const std::string& value, int64_t maxAgeSeconds) {
  const std::string name = CookieName(serverKind, baseName);
  // Replacing just the value keeps a second cookie of the same name out of the reply. The given
  // maxAgeSeconds is then ignored, which is why SetSessionCookies removes earlier entries before
  // it calls here.
  for (THttpCookie& cookie : response.Cookies) {
    if (cookie.name == name) {
      cookie.value = value;
      return;
    }
  }
  THttpCookie cookie;
  cookie.name = name;
  cookie.value = value;
  cookie.path = "/";
  cookie.maxAgeSeconds = maxAgeSeconds;
  cookie.secure = serverKind == kServerKindHttps && ServerSpecificCookie(baseName);
  // Only the server reads the refresh token and the state.
  cookie.httpOnly = baseName != kAccessCookie;
  // Lax still sends the cookies when the browser follows a link or redirect from another site with
  // GET. The return to "/auth2" from the authorization server depends on that to bring the state
  // cookie along.
  cookie.sameSite = "Lax";
  response.Cookies.push_back(std::move(cookie));
}

// The token cookies of a new session: session cookies when the settings
// ask for them at sign-in; a refresh always gives both lifetimes.
void SetSessionCookies(THttpResponseInfo& response, int serverKind, const std::string& token,
                       const std::string& refreshToken, bool refresh) {
  // Only a sign-in can give session cookies. With CookiesClearOnClose set, Login passes -1 for
  // both ages, yet the first refresh afterwards sets 259200 and 15552000 seconds.
  const bool session = !refresh && Settings().CookiesClearOnClose;
  // Cookies cleared earlier in this reply ("/auth") take the new lifetimes too.
  for (const char* base : {kAccessCookie, kRefreshCookie}) {
    const std::string name = CookieName(serverKind, base);
    std::erase_if(response.Cookies, [&](const THttpCookie& c) { return c.name == name; });
  }
  SetCookie(response, serverKind, kAccessCookie, token, session ? -1 : kAccessCookieSeconds);
  SetCookie(response, serverKind, kRefreshCookie, refreshToken,
            session ? -1 : kRefreshCookieSeconds);
}

std::string RequestCookie(const THttpRequestInfo& request, int serverKind,
                          const std::string& baseName) {
  return request.Cookie(CookieName(serverKind, baseName));
}

// Takes the request's headers into account, not just the connection. The failure counter in Login
// is keyed by RemoteIP instead; mixing the two would let counting and forgetting refer to
// different keys.
std::string ClientAddress(const THttpRequestInfo& request) {
  return GetClientAddressText(request.RemoteIP, request.RawHeaders);
}

std::string ProcedureAddress(const THttpRequestInfo& request) {
  return ProcedureAddressText(ClientAddress(request));
}

// Empties the body because callers may have filled it already: AnswerLogout writes its JSON first
// and then redirects callers that did not ask for JSON.
void Redirect(THttpResponseInfo& response, const std::string& url) {
  response.ResponseNo = 302;
  response.Location = url;
  response.ContentText.clear();
}

// A day count scaled to milliseconds, without the conversion to Unix time that tokens get. It
// serves as the changing "t" in redirect addresses, so do not compare it with "iat" or "exp".
int64_t NowMilliseconds() {
  return static_cast<int64_t>(Now() * kMsPerDay);
}

std::string NewRefreshToken() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char bytes[kRefreshTokenLength];
  RandomBytes(bytes, sizeof bytes);
  std::string token(kRefreshTokenLength, ' ');
  // The alphabet has exactly 64 characters, so masking with 63 hits each one equally often: bytes
  // 8, 72, 136 and 200 all give "I". Changing the alphabet's length would need another way to
  // pick. The 64 characters carry 6 random bits each, 384 in all.
  for (size_t i = 0; i < kRefreshTokenLength; ++i) token[i] = kAlphabet[bytes[i] & 63];
  return token;
}

// Sixteen random bytes as hexadecimal text, which AnswerRegionAuth can append to its redirect
// address without percent-encoding.
std::string NewState() {
  char bytes[16];
  RandomBytes(bytes, sizeof bytes);
  return HexOf(std::string_view(bytes, sizeof bytes));
}

std::string JsonString(std::string_view text) {
  return "\"" + EscapeJson(text) + "\"";
}

// The signed access token of user under the key keyId ("" when its private
// key is not loaded). origin: the "org_at" claim, left out when empty.
std::string SignAccessToken(const TVerifiedUser& user, const std::string& origin,
                            const std::string& privateKey) {
  const int64_t now = LocalDateTimeToUnix(Now());
  // The issuer is the user's key id, and ReadAccessToken later finds the verifying key by that
  // same text. With a lifetime of 600 and "iat" 1000, "exp" is 1600. A level of -1 or more is
  // written as a number, a lower one as null.
  std::string payload =
      "{\"iss\":" + JsonString(user.KeyId) + ",\"iat\":" + std::to_string(now) +
      ",\"exp\":" + std::to_string(now + Settings().SessionLifetime) +
      ",\"userid\":" + JsonString(user.Id) + ",\"username\":" + JsonString(user.Name) +
      ",\"level\":" + (user.Level < -1 ? std::string("null") : std::to_string(user.Level)) +
      ",\"ref_id\":" + JsonString(user.RefId) + ",\"ref_name\":" + JsonString(user.RefName);
  // Carries the time of the first sign-in through renewals: Login passes the current time, while a
  // refresh passes on the claim of the token it replaces.
  if (!origin.empty()) payload += ",\"org_at\":" + JsonString(origin);
  payload += "}";
  return TMorvantaJWT::Encode("{\"typ\":\"JWT\",\"alg\":\"RS512\"}", payload, privateKey);
}

// A missing key is journalled here, so callers just stop. Each caller asks before it signs and
// before it sets cookies, so a failure leaves no half-made session.
bool TryPrivateKey(const std::string& keyId, std::string& pem) {
  if (TryGetKeyText(keyId + ".private", pem)) return true;
  LogMessage("Невозможно подписать токен, файл ключа " + keyId + " отсутствует");
  return false;
}

// Must run before a token of this user comes back: ReadAccessToken refuses a token of the server's
// own issuer when FindUser does not know the user. Login, the external sign-in and the renewal all
// call it.
void RegisterVerifiedUser(const TVerifiedUser& user) {
  RegisterUser(UserInfoOf(user));
}

// A first column named or valued "locked" refuses the account for a while.
bool IsLockedRow(TZReadOnlyQuery& query) {
  // Callers test for this row before ReadVerifiedUser, because a lock notice does not describe a
  // user. A result without columns cannot be a notice, and the check keeps Fields(0) from being
  // asked for.
  if (query.FieldCount() == 0) return false;
  TField& first = query.Fields(0);
  return SameTextAscii(first.FieldName(), "locked") || first.AsString() == "locked";
}

[[noreturn]] void RaiseLocked(TZReadOnlyQuery& query) {
  query.Close();
  TZConnection* c = query.Connection();
  // Commits before throwing, so what the procedure wrote in this transaction is kept although the
  // sign-in ends in an exception.
  if (c->InTransaction()) c->Commit();
  throw Exception(kLockedText);
}

// For statements that name both :FT and :FL. The verify_admin2 statements have neither, so the
// administrator's branches do not call this.
void SetFailureParams(TZReadOnlyQuery& query) {
  query.ParamByName("FT").SetAsInteger(Settings().FailAttempsPeriod);
  query.ParamByName("FL").SetAsInteger(Settings().MaxFailAttempts);
}

// A null node, a missing child and an empty child all give an empty string. Where the difference
// matters, as with the required claims in ParseToken, presence is recorded separately with
// FindNode.
std::string ChildValue(const TXmlNode* node, std::string_view name) {
  const TXmlNode* child = node ? node->FindNode(name) : nullptr;
  return child ? std::string(child->Value()) : std::string();
}

int RandomJitterMs() {
  uint32_t value = 0;
  RandomBytes(&value, sizeof value);
  // The remainder lies between 0 and 1999: a random 4005 gives 5.
  return static_cast<int>(value % kFailedSignInJitterMs);
}

// The outside person id of the token reply: "esia_id" unless empty or "null".
std::string OutsidePersonId(const TXmlNode* root) {
  std::string id = ChildValue(root, "esia_id");
  return id == "null" ? std::string() : id;
}

// Remembers the outside person id with the local person.
void StoreOutsidePersonId(TZConnection* connection, const TVerifiedUser& user,
                          const std::string& outsideId) {
  TZReadOnlyQuery query;
  query.SetConnection(connection);
  query.SetSQL("select * from VAL_ADD(:PARAM_ID, :OBJ_ID, :V)");
  // The person id becomes a number here, so SignInFirstKnownPerson calls this only when the id is
  // not empty.
  query.ParamByName("OBJ_ID").SetAsInt64(StrToInt(user.PersonId));
  if (user.PersonType == "10")
    query.ParamByName("PARAM_ID").SetAsInteger(3060);
  else if (user.PersonType == "14")
    query.ParamByName("PARAM_ID").SetAsInteger(3061);
  else if (user.PersonType == "20")
    query.ParamByName("PARAM_ID").SetAsInteger(3141);
  query.ParamByName("V").SetAsString(outsideId);
  RunQueryWithReconnect(query, true);
  query.Close();
}

// Checks the state that "/region-auth" handed out; the cookie is used once.
bool StateMatches(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind) {
  const std::string expected = RequestCookie(request, serverKind, kStateCookie);
  // The cookie is cleared before the comparison, so a mismatch uses it up as well and the user has
  // to start again from "/region-auth".
  ClearCookie(response, serverKind, kStateCookie);
  const std::string state = request.Param("state");
  // "*" is what ClearCookie leaves in the browser. Without that test a request with state "*"
  // would match a cookie already used, and without the empty test a request with neither cookie
  // nor parameter would match.
  return !expected.empty() && expected != "*" && state == expected;
}

}  // namespace

// Takes name and password from form fields or a JSON body, lets the database or the administrator
// check decide, and sets both cookies as its last step. lrNothingToDo means no attempt was made,
// lrRefused a refusal; a lock or a database failure arrives as an exception. user holds the
// entered name until the person is verified and the database id afterwards, so AnswerLogin can
// journal either case.
int Login(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind,
          TIpZoneType zone, std::string& user) {
  const std::string paramName = request.Param("user-name");
  const std::string paramPassword = request.Param("user-password");
  // Both fields must be filled for the form to count. Otherwise the body is tried as JSON, and one
  // of 15 bytes or fewer is not looked at.
  const bool fromParams = !paramName.empty() && !paramPassword.empty();
  if (request.Command != "POST" || (!fromParams && request.Body.size() <= 15)) return lrNothingToDo;
  if (DatabaseOff) {
    LogMessage("База отключена, авторизация невозможна");
    return lrNothingToDo;
  }

  std::string name, password;
  if (fromParams) {
    name = paramName;
    password = paramPassword;
  } else {
    TXmlDocument body;
    try {
      DecodeJson(request.Body, body.Root());
    } catch (const std::exception&) {
      return lrRefused;  // neither form fields nor JSON
    }
    name = ChildValue(body.Root(), "name");
    password = ChildValue(body.Root(), "password");
    if (name.empty() || password.empty()) return lrRefused;
  }
  // Blanks around the name are dropped; the password is taken exactly as typed.
  name = std::string(TrimBlank(name));
  user = name;
  const std::string address = ClientAddress(request);
  // What the database cannot take is refused here, not answered with the
  // database's error.
  if (!IsValidUtf8(name) || Utf8Length(name) > kNameLimit || !IsValidUtf8(password)) {
    LogMessageParts(
        {"Авторизация ", "\"", name, "\"", " (id ", "", "), отказ, с адреса ", address});
    return lrRefused;
  }

  // Needed before the pooled connection is taken, here and in RenewInDatabase. The new refresh
  // token exists before the query because the procedure receives its digest; the plain token goes
  // nowhere but into the cookie.
  PrepareDatabase(GetSettingsFileName());
  TPooledConnection connection;
  const std::string refreshToken = NewRefreshToken();
  TZReadOnlyQuery query;
  query.SetConnection(connection.get());

  const TServerSettings& s = Settings();
  bool asAdmin = false, adminAttempt = false;
  // The name must match exactly, including case, be longer than one character, and come from a
  // zone other than ztBlack. In any other case the name goes through verify_user2 like an ordinary
  // one.
  if (Utf8Length(s.WebAdminName) > 1 && s.WebAdminName == name && zone != ztBlack) {
    // The lock is tested before the password, so during a lock even the right password is refused
    // and the reply tells nothing about it.
    if (AddressFailures.IsLocked(request.RemoteIP)) throw Exception(kLockedText);
    if (CheckAdminPassword(password)) {
      asAdmin = true;
      query.SetSQL("select * from verify_admin2(:address, :rt, NULL)");
    } else {
      // A wrong administrator password is not yet a failure, since a database user may bear the
      // same name. It is counted below only when verify_user2 finds nobody either.
      adminAttempt = true;
      LogMessage("Авторизация суперадмином, пароль не подходит, продолжаем типовую авторизацию");
    }
  }
  if (!asAdmin) {
    // Names with "@" in front are the form "@uuid@snils" that SignInFirstKnownPerson looks up
    // without a password, so they may not be typed in here.
    if (name.starts_with('@')) throw Exception("Имя пользователя не может начинаться с символа @");
    query.SetSQL(
        "select * from verify_user2(:name, :password, :address, NULL, :rt, NULL, :password2, "
        ":FT, :FL, :password3)");
    query.ParamByName("name").SetAsString(name);
    BindPasswordForms(query, password);
    SetFailureParams(query);
  }
  query.ParamByName("address").SetAsString(ProcedureAddress(request));
  query.ParamByName("rt").SetAsString(RefreshTokenDigest(refreshToken));
  RunQueryWithReconnect(query, true);

  if (query.Eof()) {
    // Only the administrator's case is counted by address here. For other names the procedure gets
    // the limit and period through :FL and :FT.
    if (adminAttempt) AddressFailures.NoteFailure(request.RemoteIP);
    LogMessageParts(
        {"Авторизация ", "\"", name, "\"", " (id ", "", "), отказ, с адреса ", address});
    return lrRefused;
  }
  if (IsLockedRow(query)) RaiseLocked(query);
  // A success clears the count for this address, also when the administrator's name turned out to
  // belong to a database user.
  if (asAdmin || adminAttempt) AddressFailures.Forget(request.RemoteIP);
  const TVerifiedUser verified = ReadVerifiedUser(query);
  query.Close();
  SetInstallationId(verified.KeyId);
  LogMessage("Авторизация \"" + name + "\" (id " + verified.Id + ") успешно, с адреса " + address);
  user = verified.Id;
  RegisterVerifiedUser(verified);

  std::string privateKey, publicKey;
  // The person is verified by now, but without the private key no token can be issued, so the
  // caller still sees a refusal.
  if (!TryPrivateKey(verified.KeyId, privateKey)) return lrRefused;
  const std::string token =
      SignAccessToken(verified, std::to_string(LocalDateTimeToUnix(Now())), privateKey);
  // The text is not used, only its presence matters: the sign-in stops here, before any cookie is
  // set.
  if (!TryGetKeyText(verified.KeyId + ".public", publicKey))
    throw Exception("Не найден public ключ для проверки токена");
  SetSessionCookies(response, serverKind, token, refreshToken, false);
  return lrSignedIn;
}

namespace {

// Trades the authorization code for the person's data at the token endpoint.
// Returns the error text for the page ("" when the answer came).
std::string RequestToken(const std::string& address, const std::string& code, bool internalClient,
                         TXmlDocument& answer) {
  const TServerSettings& s = Settings();
  const std::string body = "{\"grant_type\":\"authorization_code\",\"client_id\":" +
                           JsonString(internalClient ? kInternalClientId : kEsiaClientId) +
                           ",\"redirect_uri\":\"/\",\"client_secret\":" +
                           JsonString(internalClient ? s.OAuthSecretInternal : s.OAuthSecretEsia) +
                           ",\"code\":" + JsonString(PercentEncode(code)) + "}";
  TStringList params;
  params.Add("URI=" + s.OAuthTokenUrl);
  {
    std::lock_guard<std::mutex> guard(TimeoutLock);
    // With 0 no timeout entries are added and the handler keeps its own. The lock covers the
    // reading alone and is released before the network call.
    if (TokenRequestTimeout > 0) {
      params.Add("connect_timeout=" + std::to_string(TokenRequestTimeout));
      params.Add("read_timeout=" + std::to_string(TokenRequestTimeout));
    }
  }
  std::string reply;
  bool sent = false;
  try {
    TJsonClientInterfaceHandler client;
    TStringStream data(body);
    sent = client.SendPackage(params, &data, reply);
  } catch (const std::exception& e) {
    reply = e.what();  // no token endpoint configured
  }
  // A failed exchange gives the first error text; a reply that is not JSON or carries an "error"
  // member gives the phase 2 text. The page gets these fixed texts, while the journal gets the
  // masked excerpt of what the endpoint sent.
  if (!sent) {
    LogMessage("Auth " + address + ", запрос /token завершился с ошибкой: " + MaskExcerpt(reply));
    return kExchangeFailedText;
  }
  LogMessage("Auth " + address + ", ответ");
  try {
    DecodeJson(reply, answer.Root());
  } catch (const std::exception& e) {
    LogMessage("Auth " + address + ", запрос /token завершился с ошибкой JSON: " + e.what());
    return kExchangePhase2Text;
  }
  if (const TXmlNode* failure = answer.Root()->FindNode("error")) {
    LogMessage("Auth " + address +
               ", запрос /token завершился с ошибкой JSON: " + MaskExcerpt(failure->Value()));
    return kExchangePhase2Text;
  }
  return {};
}

// Signs in the first person of the token's answer known here and sets the
// session cookies. Returns the error text for the page ("" when signed in).
std::string SignInFirstKnownPerson(const THttpRequestInfo& request, THttpResponseInfo& response,
                                   int serverKind, const std::string& address,
                                   const TXmlNode* root) {
  TPooledConnection connection;
  const std::string refreshToken = NewRefreshToken();
  TZReadOnlyQuery query;
  query.SetConnection(connection.get());
  // The password is NULL because the token endpoint has already vouched for the person. Address,
  // token digest and limits stay bound for the whole loop below, and just :name changes from
  // person to person.
  query.SetSQL(
      "select * from verify_user2(:name, NULL, :address, NULL, :rt, NULL, NULL, :FT, :FL)");
  query.ParamByName("address").SetAsString(ProcedureAddress(request));
  query.ParamByName("rt").SetAsString(RefreshTokenDigest(refreshToken));
  SetFailureParams(query);
  const std::string outsideId = OutsidePersonId(root);

  const TXmlNode* data = root->FindNode("data");
  if (!data || data->ChildCount() == 0) {
    LogMessage("Auth " + address + ", запрос /token вернулся без данных персоны");
    return "В запросе авторизации нет данных по персонам";
  }
  for (int i = 0; i < data->ChildCount(); ++i) {
    const std::string uuid = ChildValue(data->GetChild(i), "obj_uuid");
    LogMessage("Проверяем user " + uuid);
    // The id "7f" is looked up as "@7f@snils". The order of "data" decides: the first person with
    // a row is signed in and the rest are not tried.
    query.ParamByName("name").SetAsString("@" + uuid + "@snils");
    RunQueryWithReconnect(query, true);
    if (query.Eof()) {
      query.Close();
      continue;
    }
    // A locked person ends the whole sign-in with an exception instead of moving on to the next
    // one.
    if (IsLockedRow(query)) RaiseLocked(query);
    const TVerifiedUser verified = ReadVerifiedUser(query);
    query.Close();
    SetInstallationId(verified.KeyId);
    LogMessage("Авторизация \"" + verified.Name + "\" через единый сервер (id " + verified.Id +
               ") успешно, с адреса " + address);
    if (!outsideId.empty() && !verified.PersonId.empty())
      StoreOutsidePersonId(connection.get(), verified, outsideId);
    RegisterVerifiedUser(verified);
    // A missing key ends the search as well; the person was found, so trying others would sign in
    // someone else.
    std::string privateKey;
    if (!TryPrivateKey(verified.KeyId, privateKey))
      return "Не найден файл ключа для подписания токена";
    const std::string token =
        SignAccessToken(verified, std::to_string(LocalDateTimeToUnix(Now())), privateKey);
    SetSessionCookies(response, serverKind, token, refreshToken, false);
    return {};
  }
  LogMessage("Auth " + address + ", запрос /token вернулся, но данная персона не найдена локально");
  return "Невозможно авторизовать указанную персону локально. Персона не внесена в Велистра, "
         "либо не выполнена сихронизация Ostrevan";
}

}  // namespace

// The same text goes into error and the return value, and empty means signed in with the cookies
// set. The checks run from cheap to costly, and a lock or a database failure leaves as an
// exception.
std::string ExternalSignIn(std::string& error, const THttpRequestInfo& request,
                           THttpResponseInfo& response, int serverKind, TIpZoneType,
                           bool internalClient) {
  error.clear();
  const std::string address = ClientAddress(request);
  const std::string code = request.Param("code");
  if (code.empty()) {
    LogMessage("Auth " + address + ", не указан code");
    return error = kBadRequestText;
  }
  // Stands before RequestToken so that a code with the wrong state is not traded. The expected
  // state is the one AnswerRegionAuth put into the cookie.
  if (internalClient && !StateMatches(request, response, serverKind)) {
    LogMessage("Auth " + address + ", state не совпадает с выданным");
    return error = kBadRequestText;
  }
  if (DatabaseOff) {
    LogMessage(kDatabaseOffRefreshText);
    return error = "База отключена";
  }
  TXmlDocument answer;
  error = RequestToken(address, code, internalClient, answer);
  if (error.empty())
    error = SignInFirstKnownPerson(request, response, serverKind, address, answer.Root());
  return error;
}

namespace {

// One renewal of a refresh token: requests that carry the same token while
// it runs wait for it, and for a short while after it the same client gets
// the same new pair.
struct TRenewal {
  // An entry begins as running with the other fields empty. It is then either filled in with
  // running false or erased, so a finished entry always holds a usable pair.
  bool running = true;
  TDateTime at = 0;
  std::string client, userId, token, refreshToken;
  TAccessList modules;
};
// Guards the map only and is not held during the database work; otherwise one slow renewal would
// stop the renewals of all users.
std::mutex RenewalsLock;
std::condition_variable RenewalsChanged;
std::map<std::string, TRenewal> Renewals;  // by the old token's digest; guarded by RenewalsLock

// The new pair and the user of a renewal through the database.
struct TRenewedSession {
  std::string token, refreshToken;
  TAccessList modules;
};

// Renews the session with the old refresh token in the database; true with
// the new pair in renewed.
bool RenewInDatabase(const THttpRequestInfo& request, const std::string& userId,
                     const std::string& origin, const std::string& old, TRenewedSession& renewed) {
  PrepareDatabase(GetSettingsFileName());
  TPooledConnection connection;
  const std::string refreshToken = NewRefreshToken();
  const std::string address = ClientAddress(request);
  TZReadOnlyQuery query;
  query.SetConnection(connection.get());
  // The web administrator has no row to look up by id, so the renewal rests on the digests alone
  // and uses the procedure without failure limits.
  if (IsWebAdminId(userId)) {
    query.SetSQL("select * from verify_admin2(:address, :rt, :old_rt)");
  } else {
    query.SetSQL(
        "select * from verify_user2(NULL, NULL, :address, :id, :rt, :old_rt, NULL, :FT, :FL)");
    query.ParamByName("id").SetAsString(userId);
    SetFailureParams(query);
  }
  // The procedure gets the digest of the old token together with that of its replacement, so one
  // call both checks and exchanges them.
  query.ParamByName("old_rt").SetAsString(RefreshTokenDigest(old));
  query.ParamByName("address").SetAsString(ProcedureAddress(request));
  query.ParamByName("rt").SetAsString(RefreshTokenDigest(refreshToken));
  try {
    RunQueryWithReconnect(query, true);
  } catch (const std::exception& e) {
    LogMessage("Ошибка при продлении токена: " + DatabaseErrorText(e));
    // A database error whose text contains "refresh" is taken as a refusal of the token and gives
    // false. Anything else, such as a lost connection, goes on to the caller as an exception.
    if (std::string_view(e.what()).find("refresh") == std::string_view::npos) throw;
    return false;
  }
  if (query.Eof()) {
    LogMessage("Продление токена (id " + userId + "), отказ, с адреса " + address);
    return false;
  }
  if (IsLockedRow(query)) RaiseLocked(query);
  TVerifiedUser verified;
  try {
    verified = ReadVerifiedUser(query);
  } catch (const std::exception& e) {
    LogMessage(std::string("Ошибка при продлении токена (сериализация): ") + e.what());
    return false;
  }
  query.Close();
  SetInstallationId(verified.KeyId);
  LogMessage("Продление токена доступа \"" + verified.Name + "\" (id " + verified.Id +
             ") успешно, с адреса " + address);
  RegisterVerifiedUser(verified);
  std::string privateKey;
  if (!TryPrivateKey(verified.KeyId, privateKey)) return false;
  // The new token is signed with the user's data as the database returned it just now, so a
  // changed name or level enters the token. Only origin comes from the old one.
  renewed.token = SignAccessToken(verified, origin, privateKey);
  renewed.refreshToken = refreshToken;
  renewed.modules = verified.Modules;
  return true;
}

// Forgets renewals whose grace has passed; requires RenewalsLock.
void PruneRenewals(TDateTime now) {
  // A running entry stays whatever its age, because requests may be waiting for it. A renewal
  // finished at 12:00:00 is dropped by the first prune from about 12:00:30 on.
  std::erase_if(Renewals, [&](const auto& entry) {
    return !entry.second.running && now - entry.second.at >= kRenewalGraceDays;
  });
}

}  // namespace

// Gives the request a new token pair, from the database or from a renewal that just ended, and
// returns true once both cookies are set. False means the session cannot be renewed; a lock or an
// unexpected database error is thrown. accessList may be null and is changed only on success.
bool RefreshToken(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind,
                  TIpZoneType, const std::string& userId, const std::string& origin,
                  TAccessList* accessList) {
  if (DatabaseOff) {
    LogMessage(kDatabaseOffRefreshText);
    return false;
  }
  std::string old = RequestCookie(request, serverKind, kRefreshCookie);
  // A client without cookies may send the token as a parameter of the same name. "*" marks a
  // cleared cookie and counts as no token in both places.
  if (old.empty() || old == "*") old = request.Param(CookieName(serverKind, kRefreshCookie));
  if (old.empty() || old == "*") return false;
  LogMessage("Продляем токен " + userId);
  if (old.size() > kOldTokenLimit) old.resize(kOldTokenLimit);
  const std::string key = RefreshTokenDigest(old);
  const std::string client = ClientAddress(request);
  // Shared by the fresh and the remembered renewal, so both give the same cookies and access list.
  auto apply = [&](const TRenewedSession& renewed) {
    if (accessList) *accessList = renewed.modules;
    SetSessionCookies(response, serverKind, renewed.token, renewed.refreshToken, true);
    return true;
  };

  // True only for the request that put the entry into the map. A request from another client or
  // user, or one whose wait ran out, also goes to the database but must leave the entry as it is.
  bool owner = false;
  {
    std::unique_lock<std::mutex> lock(RenewalsLock);
    // A renewal of this token under way ends within the database's deadline.
    RenewalsChanged.wait_for(lock, std::chrono::seconds(30), [&] {
      // The entry is looked up anew at each wake-up, because the owner may have erased it or the
      // map may have changed while this thread slept. After 30 seconds the wait ends whether or
      // not the renewal did.
      auto it = Renewals.find(key);
      return it == Renewals.end() || !it->second.running;
    });
    // Pruning after the wait makes sure that a pair past its grace is not handed out below.
    PruneRenewals(Now());
    auto it = Renewals.find(key);
    if (it == Renewals.end()) {
      Renewals[key] = TRenewal();
      owner = true;
    } else if (!it->second.running && it->second.client == client && it->second.userId == userId) {
      LogMessage("Продление токена доступа (id " + userId + ") уже выполнено, с адреса " + client);
      return apply({it->second.token, it->second.refreshToken, it->second.modules});
    }
  }
  // Whatever happens below, the waiting requests are let go.
  TRenewedSession renewed;
  bool done = false;
  // The destructor settles the entry on every way out, exceptions included. It reads done and
  // renewed through references when it runs, so both must be declared before release and thus
  // outlive it.
  struct TRelease {
    bool owner;
    const std::string& key;
    const std::string& client;
    const std::string& userId;
    const TRenewedSession& renewed;
    const bool& done;
    ~TRelease() {
      if (!owner) return;
      {
        std::lock_guard<std::mutex> lock(RenewalsLock);
        if (done) {
          TRenewal& entry = Renewals[key];
          // Now() is taken here, at the end of the renewal, so the grace does not shrink by the
          // time the database needed.
          entry = TRenewal{
              false, Now(), client, userId, renewed.token, renewed.refreshToken, renewed.modules};
        } else {
          // After a failure the entry goes away; a waiting request then finds none, becomes the
          // owner and tries for itself.
          Renewals.erase(key);
        }
      }
      RenewalsChanged.notify_all();
    }
  } release{owner, key, client, userId, renewed, done};
  done = RenewInDatabase(request, userId, origin, old, renewed);
  return done && apply(renewed);
}

// The value from the settings goes first and the ini file is read only when that is empty. With
// neither set, no password is accepted. One of three characters or fewer, or one of the two plain
// words, is refused even when it is the configured one.
bool CheckAdminPassword(const std::string& password) {
  std::string expected = Settings().LegacyAdminPassword;
  if (expected.empty())
    expected = TIniFile(GetSettingsFileName()).ReadString("System", "AuthPassword", "");
  return !expected.empty() && password == expected && Utf8Length(password) > 3 &&
         password != "admin" && password != "velistra";
}

namespace {

// What a token's header and payload say, as the checks below read them.
struct TTokenText {
  std::string SignedText;  // header "." payload, as sent
  std::string Signature;
  // Starts as kBadHeader and changes only when the header has a plain "alg" value, so a missing
  // one and a nested one are refused alike.
  enum { kBadHeader, kBadAlgorithm, kRs512 } Algorithm = kBadHeader;
  bool HasTerm = false;  // both "iat" and "exp"
  bool HasUserId = false, HasUserName = false, HasLevel = false;
  std::string Issuer, UserId, UserName, Level, RefId, RefName, OriginAt, Expires;
};

// Decodes a token; throws as the decoders do for a malformed one.
std::shared_ptr<const TTokenText> ParseToken(const std::string& token) {
  auto text = std::make_shared<TTokenText>();
  std::string headerPart, payloadPart;
  TMorvantaJWT::Decode(token, headerPart, payloadPart, text->Signature);
  TXmlDocument header, payload;
  DecodeJson(DecodeBase64(Base64UrlToBase64(headerPart)), header.Root());
  DecodeJson(DecodeBase64(Base64UrlToBase64(payloadPart)), payload.Root());
  // The signature covers the encoded parts exactly as sent. Building this text again from the
  // decoded JSON could change a space or the member order, and verification would fail.
  text->SignedText = headerPart + "." + payloadPart;
  const TXmlNode* alg = header.Root()->FindNode("alg");
  if (alg && alg->ChildCount() == 0)
    text->Algorithm = alg->Value() == "RS512" ? TTokenText::kRs512 : TTokenText::kBadAlgorithm;
  const TXmlNode* claims = payload.Root();
  // Presence is noted apart from the values, since an empty "userid" and a missing one look the
  // same in the strings below.
  text->HasTerm = claims->FindNode("iat") && claims->FindNode("exp");
  text->HasUserId = claims->FindNode("userid") != nullptr;
  text->HasUserName = claims->FindNode("username") != nullptr;
  text->HasLevel = claims->FindNode("level") != nullptr;
  text->Issuer = ChildValue(claims, "iss");
  text->UserId = ChildValue(claims, "userid");
  text->UserName = ChildValue(claims, "username");
  text->Level = ChildValue(claims, "level");
  text->RefId = ChildValue(claims, "ref_id");
  text->RefName = ChildValue(claims, "ref_name");
  text->OriginAt = ChildValue(claims, "org_at");
  text->Expires = ChildValue(claims, "exp");
  return text;
}

// A signed-in client sends the same token with every request: the text of
// a token whose signature was found good is kept, by the token's whole
// text, so that the next request skips decoding it. Every check still runs
// on every request. Forged tokens never enter, and the set is emptied when
// full. Every request looks, from any worker: the look-ups share the lock.
std::shared_mutex ReadTokensLock;
std::unordered_map<std::string, std::shared_ptr<const TTokenText>> ReadTokens;
constexpr size_t kMaxReadTokens = 4096;

// Returns a shared pointer copied under the lock, so the text stays alive for this request even
// when KeepReadToken empties the map meanwhile.
std::shared_ptr<const TTokenText> FindReadToken(const std::string& token) {
  std::shared_lock guard(ReadTokensLock);
  auto found = ReadTokens.find(token);
  return found == ReadTokens.end() ? nullptr : found->second;
}

void KeepReadToken(const std::string& token, std::shared_ptr<const TTokenText> text) {
  std::unique_lock guard(ReadTokensLock);
  // At 4096 entries the whole map goes, which costs each active client one more decoding. When two
  // workers read the same new token together, emplace keeps the first entry.
  if (ReadTokens.size() >= kMaxReadTokens) ReadTokens.clear();
  ReadTokens.emplace(token, std::move(text));
}

}  // namespace

// Ends in one of three ways: user filled in, user empty for a request without a usable session, or
// an exception with both cookies cleared. The order is fixed: the claims are copied into user only
// after the signature has been verified, and expiry is judged last.
void ReadAccessToken(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind,
                     TIpZoneType zone, const std::string& path, TTokenUser& user,
                     TAccessList& accessList) {
  user = TTokenUser();
  accessList.clear();
  const std::string name = CookieName(serverKind, kAccessCookie);
  std::string token = request.Cookie(name);
  // The parameter named like the cookie serves clients without cookies, and also applies after a
  // sign-out has left "*" in the cookie.
  if (token.empty() || token == "*") token = request.Param(name);
  if (token.empty()) return;

  auto clearCookies = [&] {
    ClearCookie(response, serverKind, kAccessCookie);
    ClearCookie(response, serverKind, kRefreshCookie);
  };
  // A token that cannot be read or trusted ends the session it claims.
  auto refuse = [&](const std::string& text) {
    clearCookies();
    throw Exception(text);
  };
  std::shared_ptr<const TTokenText> text = FindReadToken(token);
  const bool known = text != nullptr;
  if (!known) {
    try {
      text = ParseToken(token);
    } catch (const std::exception&) {
      clearCookies();
      throw;
    }
  }
  const TTokenText& t = *text;
  // The algorithm is fixed to RS512 before a key is looked up, so the token cannot choose how it
  // is verified.
  if (t.Algorithm == TTokenText::kBadHeader) refuse("Недопустимый заголовок токена");
  if (t.Algorithm != TTokenText::kRs512)
    refuse("Поддельный токен доступа (недопустимый алгоритм подписи)");
  if (!t.HasTerm) refuse("Поддельный токен доступа (не указан срок действия токена)");
  const std::string& issuer = t.Issuer;
  if (issuer.empty()) refuse("Поддельный токен доступа (не указан издатель)");
  // The issuer becomes part of a key name, "north" giving "north.public". Dots and slashes are
  // refused so that it cannot point to another folder or carry a suffix of its own.
  if (issuer != "this" && issuer.find_first_of("./\\") != std::string::npos)
    refuse("Поддельный токен доступа (недопустимый издатель)");
  // Tokens of this server are completed from the registered user below. Those of another issuer
  // keep their claims as signed and get no access list.
  user.OwnIssuer = issuer == ServerKeyId();
  if (!user.OwnIssuer) LogMessage("* авторизуем пользователя как внешнего");
  std::string key;
  if (!TryGetKeyText(issuer + ".public", key) && !TryGetKeyText(issuer + ".private", key))
    refuse("Не загружен сертификат(ы) для " + issuer);
  // A wrong signature does not throw: the request goes on without a user. user is reset because
  // OwnIssuer has already been set above.
  if (!TMorvantaJWT::Verify(t.SignedText, t.Signature, key)) {
    clearCookies();
    LogMessage("Поддельный токен доступа (некорректная подпись)");
    user = TTokenUser();
    return;
  }
  // Must stay after Verify, since a remembered token is one whose signature was good. The
  // algorithm, issuer, signature and term are checked again on the next request all the same.
  if (!known) KeepReadToken(token, text);

  if (!t.HasUserId) refuse("Поддельный токен доступа (нет поля userid)");
  if (!t.HasUserName) refuse("Поддельный токен доступа (нет поля username)");
  if (!t.HasLevel) refuse("Поддельный токен доступа (нет поля level)");
  user.UserId = t.UserId;
  user.UserName = t.UserName;
  // An empty level becomes -9999.
  user.Level = t.Level.empty() ? -9999 : static_cast<int>(StrToInt(t.Level));
  user.UserLinkedOrgID = t.RefId;
  user.RefName = t.RefName;
  user.OriginAt = t.OriginAt;
  if (user.OwnIssuer && !user.UserId.empty()) {
    const std::optional<TUserInfo> stored = FindUser(user.UserId);
    if (!stored) refuse("Указанный в реквизитах пользователь не найден");
    // The stored values replace the claims, so a change of name, level or modules takes effect
    // while the old token is still in use.
    user.UserName = stored->Name;
    user.Level = stored->Level;
    user.UserLinkedOrgID = stored->RefId;
    user.RefName = stored->RefName;
    user.Autoload = stored->Autoload;
    user.MustChangePassword = stored->MustChangePassword;
    accessList = stored->Modules;
  }

  const TDateTime expires = UnixToLocalDateTime(StrToInt(t.Expires));
  // Services answer "/execute" in any letter case: so does their expiry.
  const bool guarded = path.ends_with('/') ||
                       (path.size() >= 8 &&
                        SameTextAscii(std::string_view(path).substr(path.size() - 8), "/execute"));
  // An expired token still names the user on other paths: "/app/EXECUTE" and "/app/" enforce the
  // term, "/img/a.png" does not. Pictures and scripts of a page therefore start no renewals.
  if (expires >= Now() || !guarded) return;
  // On success user keeps the values set above, while accessList is replaced by the one that came
  // with the renewal. Tokens of another issuer cannot be renewed here and go straight to the reset
  // below.
  if (user.OwnIssuer &&
      RefreshToken(request, response, serverKind, zone, user.UserId, user.OriginAt, &accessList))
    return;
  clearCookies();
  LogMessage("Токен доступа истек для " + ClientAddress(request));
  const bool own = user.OwnIssuer;
  user = TTokenUser();
  // OwnIssuer alone survives the reset, so it can still be seen whose token has run out.
  user.OwnIssuer = own;
  accessList.clear();
}

void ClearCookie(THttpResponseInfo& response, int serverKind, const std::string& baseName) {
  // The cookie is overwritten with "*" instead of being deleted, and the readers here treat that
  // value as no token. If the reply already holds the cookie, its earlier lifetime stays.
  SetCookie(response, serverKind, baseName, "*", -1);
}

void LoadInstallationId() {
  try {
    TPooledConnection connection;
    TZReadOnlyQuery query;
    query.SetConnection(connection.get());
    query.SetSQL("select GEN from GEN");
    query.Open();
    // An empty table or a failed query leaves the id as it was, so a later request for the
    // regional sign-in tries again.
    if (!query.Eof()) SetInstallationId(query.Fields(0).AsString());
  } catch (const std::exception&) {
    // Without an id the regional sign-in sends the browser to the server's start.
  }
}

std::string InstallationId() {
  std::lock_guard<std::mutex> guard(InstallationIdLock);
  return InstallationIdText;
}

// error is a copy, so it can be changed in place. The text a "b" with a line feed after it becomes
// a `b` and a space; an empty text leaves the "error" member out.
std::string LoginFailureJson(int result, std::string error) {
  std::string json = "{\"result\":false,\"reason\":" + std::to_string(result);
  if (!error.empty()) {
    for (char& ch : error) {
      if (ch == '"') ch = '`';
      if (ch == '\r' || ch == '\n') ch = ' ';
    }
    json += ",\"error\":" + JsonString(error);
  }
  return json + "}";
}

void AnswerLogin(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind,
                 TIpZoneType zone) {
  response.ContentType = "application/json";
  std::string user, error;
  int result;
  try {
    result = Login(request, response, serverKind, zone, user);
  } catch (const std::exception& e) {
    result = lrFailed;
    error = e.what();
    // Journalled before the text may be replaced below, so the log keeps the database's message
    // and the client gets the general one.
    LogMessage("Ошибка при авторизации: " + error);
    // The database's own words stay in the journal: whatever they say, an
    // anonymous caller learns nothing of the database from them.
    if (dynamic_cast<const EDatabaseError*>(&e) != nullptr ||
        error.find("SQL") != std::string::npos)
      error = "Внутренняя ошибка СУБД, обратитесь к администратору. Детализация выведена в лог";
  }
  const std::string address = ClientAddress(request);
  if (result == lrSignedIn) {
    LogSec("auth", address, user, "Авторизация успешно");
    response.ContentText = "{\"result\":true}";
    return;
  }
  LogSec("auth", address, user, "Отказано в доступе: " + error);
  // Login answers lrNothingToDo to anything but POST, so a browser that opens the address directly
  // is sent to the start page, without a 401 or a delay.
  if (request.Command != "POST") {
    Redirect(response, "/");
    return;
  }
  response.ResponseNo = 401;
  response.ContentText = LoginFailureJson(result, error);
  // Slows down password guessing; the server holds the reply back without
  // holding a thread.
  response.DelayMs = kFailedSignInDelayMs + RandomJitterMs();
}

namespace {

// Sign-out ends the session for good: the refresh token it was given can
// renew nothing afterwards. Only where the database has the server's token
// table; a failure is journalled and the sign-out goes on.
void RevokeRefreshToken(const THttpRequestInfo& request, int serverKind) {
  std::string old = RequestCookie(request, serverKind, kRefreshCookie);
  if (old.empty() || old == "*") old = request.Param(CookieName(serverKind, kRefreshCookie));
  if (old.empty() || old == "*" || DatabaseOff) return;
  if (old.size() > kOldTokenLimit) old.resize(kOldTokenLimit);
  {
    std::lock_guard<std::mutex> lock(RenewalsLock);
    // Within its grace a renewal would still hand out this very token for the one it replaced, so
    // it is forgotten here. Running entries have an empty refreshToken and are not matched.
    std::erase_if(Renewals, [&](const auto& entry) { return entry.second.refreshToken == old; });
  }
  try {
    TPooledConnection connection;
    TZReadOnlyQuery query;
    query.SetConnection(connection.get());
    // Firebird lists its tables in RDB$RELATIONS; asking there first avoids an error on a database
    // without this table.
    query.SetSQL("select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'DC_USER_TOKENS'");
    RunQueryWithReconnect(query, true);
    const bool table = !query.Eof() && query.Fields(0).AsInteger() > 0;
    query.Close();
    if (!table) return;
    TZQuery revoke;
    revoke.SetConnection(connection.get());
    revoke.SetSQL("delete from DC_USER_TOKENS where RT = :RT");
    // The table is searched by the digest, taken after the same cut as in RefreshToken.
    revoke.ParamByName("RT").SetAsString(RefreshTokenDigest(old));
    revoke.ExecSQL();
    if (connection.get()->InTransaction()) connection.get()->Commit();
  } catch (const std::exception& e) {
    LogMessage("Ошибка при отзыве токена обновления: " + DatabaseErrorText(e));
  }
}

}  // namespace

void AnswerLogout(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind,
                  const std::string& userId) {
  response.ContentType = "application/json";
  response.CharSet = "UTF-8";
  const std::string address = ClientAddress(request);
  // Comes before the test of userId, so a sign-out with an expired access token still ends the
  // refresh token.
  RevokeRefreshToken(request, serverKind);
  if (!userId.empty()) {
    LogMessage("Logout " + address + ", успешно");
    ClearCookie(response, serverKind, kAccessCookie);
    ClearCookie(response, serverKind, kRefreshCookie);
    response.ContentText = "{\"result\":true}";
  } else {
    LogMessage("Logout " + address + ", сессия не была открыта");
    response.ContentText = "{\"result\":false}";
  }
  // The header must be exactly this text. A browser's longer list does not match and gets the
  // redirect, which also drops the JSON written above.
  if (request.Accept() != "application/json")
    Redirect(response, "/?t=" + std::to_string(NowMilliseconds()));
  LogSec("auth", address, userId, "Выход из системы");
}

void AnswerAuth(const THttpRequestInfo& request, THttpResponseInfo& response, int serverKind,
                TIpZoneType zone, const std::string& userId, bool internalClient) {
  if (!userId.empty()) LogMessage("Logout.OnRemoteAuth " + ClientAddress(request) + ", успешно");
  // The old session ends before the new sign-in is tried, so a failure leaves the browser signed
  // out. On success SetSessionCookies removes these cleared entries and sets the new ones.
  ClearCookie(response, serverKind, kAccessCookie);
  ClearCookie(response, serverKind, kRefreshCookie);
  std::string error;
  ExternalSignIn(error, request, response, serverKind, zone, internalClient);
  if (!error.empty())
    Redirect(response, "/autherror?t=" + PercentEncode(error));
  else
    Redirect(response, "/?t=" + std::to_string(NowMilliseconds()));
}

void AnswerRegionAuth(const THttpRequestInfo& request, THttpResponseInfo& response,
                      int serverKind) {
  const std::string& base = Settings().OAuthServerUrl;
  const std::string host = request.Header("Host");
  // The return address is built from the Host header, so just a plain IPv4 host is accepted;
  // others go to the authorization server's start page.
  if (host.empty() || !IsIPv4Literal(host)) {
    Redirect(response, base);
    return;
  }
  // The id is normally known from an earlier sign-in; the database is asked only while there is
  // none.
  if (InstallationId().empty()) LoadInstallationId();
  const std::string id = InstallationId();
  if (id.empty()) {
    Redirect(response, base);
    return;
  }
  const std::string state = NewState();
  // Set only here, right before the redirect that carries the same state, so the other two
  // redirects leave no cookie waiting. The age of -1 lets it end with the browser session.
  SetCookie(response, serverKind, kStateCookie, state, -1);
  Redirect(response, base + "/authorize?client_id=" + PercentEncode(kInternalClientId) +
                         "&redirect_uri=" + PercentEncode("http://" + host + "/auth2") +
                         "&lcid=" + PercentEncode(id) + "&response_type=code&state=" + state);
}

void TEST_ResetSignIn() {
  // Clears the id, the renewals and the address failures; remembered tokens and the request
  // timeout stay as they are.
  SetInstallationId("");
  {
    std::lock_guard<std::mutex> lock(RenewalsLock);
    Renewals.clear();
  }
  AddressFailures.Clear();
}

// Seconds for connecting and reading alike; 0 or less gives the choice back to the handler.
void TEST_SetTokenRequestTimeout(int seconds) {
  std::lock_guard<std::mutex> guard(TimeoutLock);
  TokenRequestTimeout = seconds;
}

// These three functions share the counter that Login uses for the administrator, so failures from
// either side add up. Login counts by the connection's RemoteIP, and callers should pass the same
// kind of address.
bool IsAddressLocked(const std::string& address) {
  return AddressFailures.IsLocked(address);
}

void NoteAddressFailure(const std::string& address) {
  AddressFailures.NoteFailure(address);
}

void ForgetAddressFailures(const std::string& address) {
  AddressFailures.Forget(address);
}

}  // namespace morvanta
