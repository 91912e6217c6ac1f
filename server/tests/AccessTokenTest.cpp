// The access token of a request: this installation's own tokens, tokens of
// another issuer, expiry with and without renewal, and forged tokens.
#include <map>
#include <thread>

#include "platform/http/HttpClient.h"
#include "platform/rtl/TextUtils.h"
#include "server/testing/SignInFixture.h"

namespace morvanta {
namespace {

// The same header text that Claims expects of the server's own tokens, so a token signed with it
// differs from a real one only in its claims.
constexpr const char* kHeader = "{\"typ\":\"JWT\",\"alg\":\"RS512\"}";

// Passes tokens to ReadAccessToken and checks the user, the access list and the cookies that come
// back. The cookie "_ctx" carries the access token and "_crt" the refresh token. One key pair is
// loaded under two names, "this" and "7", so Sign makes a valid signature for either issuer. The
// issuer claim alone then decides whether a token counts as the installation's own. Expiry is
// reached by moving the fixture's clock, never by waiting.
class AccessTokenTest : public SignInFixture {
 protected:
  void SetUp() override {
    // The base must run first: it creates keys_ and empties the content cache, which would drop
    // the keys added below.
    SignInFixture::SetUp();
    // Without an installation number the procedures name the key "this",
    // the server's own key id before preparation.
    Exec("delete from GEN");
    dir_.Write("this.private", keys_->Read("7.private"));
    dir_.Write("this.public", keys_->Read("7.public"));
    AddKeyFile(dir_.File("this.private"));
    AddKeyFile(dir_.File("this.public"));
  }
  void TearDown() override {
    // The base writes this row once per process only, so later tests of the same process would
    // miss it.
    Exec("insert into GEN values (7, 1000000)");
    SignInFixture::TearDown();
  }

  // Signs in ivan and returns the response with the session cookies.
  THttpResponseInfo SignIn() {
    THttpResponseInfo response;
    AnswerLogin(SignInRequest("ivan", kUserPassword), response, kServerKindHttp, ztWhite);
    EXPECT_EQ(response.ContentText, "{\"result\":true}");
    return response;
  }

  // Signs whatever header and claims it is given with the real private key. A refusal of such a
  // token therefore comes from its content, not from a bad signature.
  static std::string Sign(const std::string& header, const std::string& payload) {
    return TMorvantaJWT::Encode(header, payload, keys_->Read("7.private"));
  }

  // Claims of a token valid for another hour unless told otherwise.
  std::string Payload(const std::string& issuer, const std::string& rest,
                      int64_t expiresIn = 3600) {
    // Reads the same clock that the tests move. `rest` is appended as raw JSON, so it must be
    // empty or begin with a comma. A negative expiresIn makes a token that is already expired: -10
    // puts exp ten seconds before iat.
    const int64_t now = LocalDateTimeToUnix(Now());
    return "{\"iss\":\"" + issuer + "\",\"iat\":" + std::to_string(now) +
           ",\"exp\":" + std::to_string(now + expiresIn) + rest + "}";
  }

  // Sends no "_crt" cookie, so an expired token passed this way has no refresh token to be renewed
  // with.
  THttpRequestInfo WithToken(const std::string& token, const std::string& path = "/") {
    THttpRequestInfo request = Request("GET", path);
    request.Cookies = {{"_ctx", token}};
    return request;
  }

  // A cleared cookie is still sent, with the value "*". The ASSERT leaves only this helper; the
  // calling test goes on.
  static void ExpectCleared(const THttpResponseInfo& response) {
    for (const char* name : {"_ctx", "_crt"}) {
      const THttpCookie* cookie = FindCookie(response, name);
      ASSERT_NE(cookie, nullptr) << name;
      EXPECT_EQ(cookie->value, "*") << name;
    }
  }

  // Both are reused by the calls of one test on purpose: an anonymous result also proves that
  // ReadAccessToken wiped what the call before had filled in.
  TTokenUser user_;
  TAccessList access_;
};

TEST_F(AccessTokenTest, OwnTokenNamesTheRegisteredUser) {
  // The response is a temporary, so the cookie's value has to be copied within this same
  // statement.
  const std::string token = FindCookie(SignIn(), "_ctx")->value;
  EXPECT_EQ(Claim(*Claims(token), "iss"), "this");
  for (bool asParameter : {false, true}) {
    SCOPED_TRACE(asParameter);
    THttpRequestInfo request = WithToken(token);
    if (asParameter) {
      // "*" is what a cleared cookie holds. It must not hide the token that comes as a parameter.
      request.Cookies = {{"_ctx", "*"}};
      request.Params = {{"_ctx", token}};
    }
    THttpResponseInfo response;
    ReadAccessToken(request, response, kServerKindHttp, ztWhite, "/", user_, access_);
    EXPECT_EQ(user_.UserId, "5");
    EXPECT_EQ(user_.UserName, "Иванова М. П.");
    EXPECT_EQ(user_.Level, 3);
    EXPECT_EQ(user_.UserLinkedOrgID, "77");
    EXPECT_TRUE(user_.OwnIssuer);
    EXPECT_FALSE(user_.OriginAt.empty());
    EXPECT_EQ(access_.size(), 2u);
    // A token that is still valid is not issued anew, so the reply sets no cookies.
    EXPECT_TRUE(response.Cookies.empty());
  }
  // No token: anonymous, nothing touched.
  THttpResponseInfo response;
  // user_ and access_ still hold ivan from the loop above, so the empty id, level -9999 and empty
  // list are the work of this call.
  ReadAccessToken(Request("GET", "/"), response, kServerKindHttp, ztWhite, "/", user_, access_);
  EXPECT_EQ(user_.UserId, "");
  EXPECT_EQ(user_.Level, -9999);
  EXPECT_TRUE(access_.empty());
  EXPECT_TRUE(response.Cookies.empty());
}

TEST_F(AccessTokenTest, ExpiredOwnTokenIsRenewedOnPagesAndServicesOnly) {
  const THttpResponseInfo session = SignIn();
  const std::string token = FindCookie(session, "_ctx")->value;
  // One hour against a session lifetime of 1800 s: the token has been expired for 30 minutes.
  clock_.Advance(3600 * 1000);
  THttpRequestInfo request = WithToken(token);
  request.Cookies.emplace_back("_crt", FindCookie(session, "_crt")->value);

  THttpResponseInfo staticFile;
  // A static file takes the expired token as it is and sets no cookies. The refresh token stays
  // unspent, which the service request below depends on.
  ReadAccessToken(request, staticFile, kServerKindHttp, ztWhite, "/js/app.js", user_, access_);
  EXPECT_EQ(user_.UserId, "5");
  EXPECT_TRUE(staticFile.Cookies.empty());

  THttpResponseInfo service;
  ReadAccessToken(request, service, kServerKindHttp, ztWhite, "/webservice/app.x/execute", user_,
                  access_);
  EXPECT_EQ(user_.UserId, "5");
  EXPECT_EQ(access_.size(), 2u);
  const THttpCookie* renewed = FindCookie(service, "_ctx");
  ASSERT_NE(renewed, nullptr);
  // The new lifetime counts from the moment of renewal, not from the old expiry.
  EXPECT_EQ(Claim(*Claims(renewed->value), "exp"),
            std::to_string(LocalDateTimeToUnix(Now()) + 1800));

  // The refresh token is used up (after the grace for parallel requests):
  // the next expired request goes on anonymous.
  clock_.Advance(31 * 1000);
  THttpResponseInfo again;
  // The request still carries the first pair, not the renewed one, as a browser that missed the
  // new cookies would.
  ReadAccessToken(request, again, kServerKindHttp, ztWhite, "/", user_, access_);
  EXPECT_EQ(user_.UserId, "");
  EXPECT_EQ(user_.Level, -9999);
  EXPECT_TRUE(access_.empty());
  ExpectCleared(again);
  EXPECT_NE(Journal().find("Токен доступа истек для 10.0.0.5"), std::string::npos);
}

// A service path in any letter case acts on expiry: a blocked user whose
// modules were taken away keeps nothing of the old session.
TEST_F(AccessTokenTest, ExpiryAppliesToServicePathsInAnyLetterCase) {
  for (const char* path : {"/webservice/app.admin/EXECUTE", "/webservice/app.admin/Execute",
                           "/webservice/app.admin/execute", "/"}) {
    SCOPED_TRACE(path);
    // Lifts the block of the round before; otherwise SignIn could not succeed.
    Exec("update DC_USERS set IS_BLOCKED = 0 where USER_ID = 5");
    const THttpResponseInfo session = SignIn();
    // Blocked only after signing in, so the session itself is genuine and the block can be noticed
    // only when the expired token is handled.
    Exec("update DC_USERS set IS_BLOCKED = 1 where USER_ID = 5");
    clock_.Advance(3600 * 1000);
    THttpRequestInfo request = WithToken(FindCookie(session, "_ctx")->value, path);
    request.Cookies.emplace_back("_crt", FindCookie(session, "_crt")->value);
    THttpResponseInfo response;
    // The "_crt" cookie is present, so the session ends because the renewal is refused, not
    // because the refresh token is absent.
    ReadAccessToken(request, response, kServerKindHttp, ztWhite, path, user_, access_);
    EXPECT_EQ(user_.UserId, "");
    EXPECT_EQ(user_.Level, -9999);
    EXPECT_TRUE(access_.empty());
    ExpectCleared(response);
  }
}

// Five requests of one page carry the same expired token at once: all keep
// the session, with one new pair between them.
TEST_F(AccessTokenTest, ParallelRequestsAtExpiryShareOneRenewal) {
  THttpResponseInfo signedIn;
  AnswerLogin(SignInRequest("ivan", kUserPassword), signedIn, kServerKindHttp, ztWhite);
  // Moved before the threads start and left alone while they run, so all five see the same moment
  // and the same expired token.
  clock_.Advance(3600 * 1000);
  THttpRequestInfo request = Request("GET", "/webservice/app.x/execute");
  request.Cookies = {{"_ctx", FindCookie(signedIn, "_ctx")->value},
                     {"_crt", FindCookie(signedIn, "_crt")->value}};
  struct Result {
    THttpResponseInfo response;
    TTokenUser user;
    TAccessList access;
    std::string error;
  };
  // Sized in full before the threads start, since each keeps a reference to its own element and
  // growing the vector would move them. The request is shared, but every thread writes only to its
  // own Result.
  std::vector<Result> results(5);
  std::vector<std::thread> threads;
  for (Result& r : results)
    threads.emplace_back([&request, &r] {
      // An exception that leaves a thread's function ends the whole process. It is kept as text
      // here and checked after the join.
      try {
        ReadAccessToken(request, r.response, kServerKindHttp, ztWhite, request.Document, r.user,
                        r.access);
      } catch (const std::exception& e) {
        r.error = e.what();
      }
    });
  for (std::thread& t : threads) t.join();
  for (const Result& r : results) {
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.user.UserId, "5");
    EXPECT_EQ(r.access.size(), 2u);
    const THttpCookie* access = FindCookie(r.response, "_ctx");
    const THttpCookie* refresh = FindCookie(r.response, "_crt");
    ASSERT_NE(access, nullptr);
    ASSERT_NE(refresh, nullptr);
    // Comparing with the first result is enough to show that all five replies carry the same pair.
    EXPECT_EQ(access->value, FindCookie(results[0].response, "_ctx")->value);
    EXPECT_EQ(refresh->value, FindCookie(results[0].response, "_crt")->value);
    EXPECT_NE(refresh->value, "*");
  }
  // SetUp emptied the table, so the count covers this test alone: five requests leave one row
  // behind, not five.
  EXPECT_EQ(Column("select count(*) from DC_USER_TOKENS"), std::vector<std::string>{"1"});
}

// A renewal reads the user again: rights taken away and a blocked account
// take effect when the access token expires.
TEST_F(AccessTokenTest, RenewalReadsTheUserAgain) {
  THttpResponseInfo signedIn;
  AnswerLogin(SignInRequest("ivan", kUserPassword), signedIn, kServerKindHttp, ztWhite);
  // A second, independent session. The first one's refresh token is spent by the renewal below, so
  // the blocked case needs a pair that has not been used.
  THttpResponseInfo second;
  AnswerLogin(SignInRequest("ivan", kUserPassword), second, kServerKindHttp, ztWhite);
  // Taken away after both sign-ins, so the tokens were issued while ivan still had two modules.
  // The renewed list of one shows that the rights were read from the database again.
  Exec("delete from DC_USER_MODULES where USER_ID = 5 and MODULE_NAME = 'app.y'");
  clock_.Advance(3600 * 1000);
  THttpRequestInfo request = Request("GET", "/webservice/app.x/execute");
  request.Cookies = {{"_ctx", FindCookie(signedIn, "_ctx")->value},
                     {"_crt", FindCookie(signedIn, "_crt")->value}};
  THttpResponseInfo response;
  TTokenUser user;
  TAccessList access;
  ReadAccessToken(request, response, kServerKindHttp, ztWhite, request.Document, user, access);
  EXPECT_EQ(user.UserId, "5");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0].Name, "app.x(205)");

  // Blocked: the other session ends at its own expiry.
  Exec("update DC_USERS set IS_BLOCKED = 1 where USER_ID = 5");
  request.Cookies = {{"_ctx", FindCookie(second, "_ctx")->value},
                     {"_crt", FindCookie(second, "_crt")->value}};
  THttpResponseInfo blocked;
  // The same user and access objects as in the successful renewal, so the call has to clear ivan's
  // data as well as refuse him.
  ReadAccessToken(request, blocked, kServerKindHttp, ztWhite, request.Document, user, access);
  EXPECT_EQ(user.UserId, "");
  EXPECT_TRUE(access.empty());
}

// With the GEN row gone the installation calls itself "this", so a token from "7" is foreign
// although its key is loaded. The user u-1 has no row in DC_USERS; what is known of him comes from
// the claims.
TEST_F(AccessTokenTest, TokenOfAnotherIssuerKeepsItsClaims) {
  const std::string rest =
      ",\"userid\":\"u-1\",\"username\":\"Гость\",\"level\":\"\",\"ref_id\":\"9\","
      "\"ref_name\":\"Район\",\"org_at\":\"123\"";
  THttpResponseInfo response;
  ReadAccessToken(WithToken(Sign(kHeader, Payload("7", rest))), response, kServerKindHttp, ztWhite,
                  "/", user_, access_);
  EXPECT_FALSE(user_.OwnIssuer);
  EXPECT_EQ(user_.UserId, "u-1");
  EXPECT_EQ(user_.UserName, "Гость");
  // An empty level reads as -9999, the level of an anonymous visitor, while the user id is kept.
  EXPECT_EQ(user_.Level, -9999);
  EXPECT_EQ(user_.UserLinkedOrgID, "9");
  EXPECT_EQ(user_.OriginAt, "123");
  EXPECT_TRUE(access_.empty());
  EXPECT_NE(Journal().find("* авторизуем пользователя как внешнего"), std::string::npos);

  // Expired, it is dropped rather than renewed.
  THttpResponseInfo expired;
  ReadAccessToken(WithToken(Sign(kHeader, Payload("7", rest, -10))), expired, kServerKindHttp,
                  ztWhite, "/", user_, access_);
  EXPECT_EQ(user_.UserId, "");
  ExpectCleared(expired);
}

// A token read before is not decoded again, but every check still runs:
// its claims come back the same, and its expiry is judged at each request.
TEST_F(AccessTokenTest, TokenReadAgainIsCheckedAgain) {
  // Level is "4" here, a number in quotes, and is expected back as the number 4.
  const std::string rest =
      ",\"userid\":\"u-2\",\"username\":\"Гость\",\"level\":\"4\",\"ref_id\":\"9\","
      "\"ref_name\":\"Район\",\"org_at\":\"123\"";
  const std::string token = Sign(kHeader, Payload("7", rest, 60));
  // The clock stands still during the three rounds, so the token stays 60 s from its expiry in
  // each of them.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    THttpResponseInfo response;
    ReadAccessToken(WithToken(token), response, kServerKindHttp, ztWhite, "/", user_, access_);
    EXPECT_FALSE(user_.OwnIssuer);
    EXPECT_EQ(user_.UserId, "u-2");
    EXPECT_EQ(user_.UserName, "Гость");
    EXPECT_EQ(user_.Level, 4);
    EXPECT_EQ(user_.RefName, "Район");
    EXPECT_EQ(user_.OriginAt, "123");
    EXPECT_TRUE(response.Cookies.empty());
  }
  // One second past the 60 s the token was given. A remembered token must now be refused although
  // it was accepted three times.
  clock_.Advance(61 * 1000);
  THttpResponseInfo expired;
  ReadAccessToken(WithToken(token), expired, kServerKindHttp, ztWhite, "/", user_, access_);
  EXPECT_EQ(user_.UserId, "");
  EXPECT_EQ(user_.Level, -9999);
  ExpectCleared(expired);
  // Off the guarded paths an expired token still names its user.
  THttpResponseInfo file;
  ReadAccessToken(WithToken(token), file, kServerKindHttp, ztWhite, "/a.js", user_, access_);
  EXPECT_EQ(user_.UserId, "u-2");
}

TEST_F(AccessTokenTest, ForgedTokensAreRefusedAndEndTheSession) {
  // Complete claims of the real user 5, so that a case built on them fails for the one thing it
  // changes.
  const std::string user = ",\"userid\":\"5\",\"username\":\"x\",\"level\":3";
  struct Case {
    const char* what;
    std::string token;
    std::string error;
  };
  // Apart from the first, each token has a genuine signature and one defect. The texts are
  // compared in full with the exception's message, so rewording a message in the server means
  // changing it here too.
  const std::vector<Case> cases = {
      {"not a token", "abc", "Invalid JWT value"},
      {"other algorithm", Sign("{\"typ\":\"JWT\",\"alg\":\"HS512\"}", Payload("this", user)),
       "Поддельный токен доступа (недопустимый алгоритм подписи)"},
      {"no algorithm", Sign("{\"typ\":\"JWT\"}", Payload("this", user)),
       "Недопустимый заголовок токена"},
      {"no expiry", Sign(kHeader, "{\"iss\":\"this\",\"iat\":1" + user + "}"),
       "Поддельный токен доступа (не указан срок действия токена)"},
      {"no issuer", Sign(kHeader, Payload("", user)),
       "Поддельный токен доступа (не указан издатель)"},
      {"issuer as a path", Sign(kHeader, Payload("../7", user)),
       "Поддельный токен доступа (недопустимый издатель)"},
      {"issuer without a key", Sign(kHeader, Payload("elsewhere", user)),
       "Не загружен сертификат(ы) для elsewhere"},
      {"no user id", Sign(kHeader, Payload("this", ",\"username\":\"x\",\"level\":3")),
       "Поддельный токен доступа (нет поля userid)"},
      {"no level", Sign(kHeader, Payload("this", ",\"userid\":\"5\",\"username\":\"x\"")),
       "Поддельный токен доступа (нет поля level)"},
      {"unknown user",
       Sign(kHeader, Payload("this",
                             ",\"userid\":\"404\",\"username\":\"x\","
                             "\"level\":3")),
       "Указанный в реквизитах пользователь не найден"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    THttpResponseInfo response;
    try {
      ReadAccessToken(WithToken(c.token), response, kServerKindHttp, ztWhite, "/", user_, access_);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // Stands after the try block because it holds for every case: the cookies are cleared before
    // the exception leaves ReadAccessToken.
    ExpectCleared(response);
  }

  // A token whose claims were changed after signing: anonymous, no error.
  const std::string good = Sign(kHeader, Payload("this", user));
  const std::string forgedClaims =
      Base64ToBase64Url(EncodeBase64(Payload("this",
                                             ",\"userid\":\"1\",\"username\":\"root\","
                                             "\"level\":0")));
  const size_t firstDot = good.find('.'), secondDot = good.rfind('.');
  // Keeps the header and the signature and swaps the claims between them. For "h.p.s" the dots are
  // at 1 and 3, so "h." + "q" + ".s" gives "h.q.s", whose signature belongs to the old claims.
  const std::string tampered = good.substr(0, firstDot + 1) + forgedClaims + good.substr(secondDot);
  THttpResponseInfo response;
  ReadAccessToken(WithToken(tampered), response, kServerKindHttp, ztWhite, "/", user_, access_);
  EXPECT_EQ(user_.UserId, "");
  EXPECT_EQ(user_.Level, -9999);
  ExpectCleared(response);
  EXPECT_NE(Journal().find("Поддельный токен доступа (некорректная подпись)"), std::string::npos);
}

// The session through a real server: the cookies it sets come back and
// name the user, renew the session, and sign-out ends it.
TEST_F(AccessTokenTest, SessionCookiesMakeTheRoundTripThroughTheServer) {
  // Sets no port; the address is built from server.Port() once the server has started.
  THttpServerOptions options;
  options.name = "ServerHttp";
  options.bindAddress = "127.0.0.1";
  THttpServer server(options);
  server.OnCommandGet = [](const THttpServer::TPeer&, THttpRequestInfo& request,
                           THttpResponseInfo& response) {
    // Sign-in is answered before a token is read, so it works whatever cookies the client still
    // holds.
    if (request.Document == "/login") {
      AnswerLogin(request, response, kServerKindHttp, ztWhite);
      return;
    }
    TTokenUser user;
    TAccessList access;
    // Runs before sign-out too, because AnswerLogout is given the id of the user found here.
    ReadAccessToken(request, response, kServerKindHttp, ztWhite, request.Document, user, access);
    if (request.Document == "/logout")
      AnswerLogout(request, response, kServerKindHttp, user.UserId);
    else
      response.ContentText = user.UserId + " " + std::to_string(access.size());
  };
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // Keyed by cookie name, so a renewed cookie replaces the old one, as in a browser.
  std::map<std::string, std::string> jar;
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    THttpRequest request;
    request.method = method;
    request.url = base + path;
    request.body = body;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    std::string cookies;
    for (const auto& [name, value] : jar) cookies += name + "=" + value + "; ";
    if (!cookies.empty()) request.headers.emplace_back("Cookie", cookies);
    THttpResponse reply = HttpSend(request);
    for (const auto& [name, value] : reply.headers) {
      if (!SameTextAscii(name, "Set-Cookie")) continue;
      // Cuts name and value out of the header: in "_ctx=abc; Path=/" eq is 4 and semi is 8, so the
      // value is the 3 characters from position 5. Without a semicolon the length becomes huge and
      // substr stops at the end of the text. The attributes after it are ignored.
      const size_t eq = value.find('='), semi = value.find(';');
      jar[value.substr(0, eq)] = value.substr(eq + 1, semi - eq - 1);
    }
    return reply;
  };

  EXPECT_EQ(send("POST", "/login",
                 "{\"name\":\"ivan\",\"password\":\"" + std::string(kUserPassword) + "\"}")
                .body,
            "{\"result\":true}");
  ASSERT_EQ(jar.size(), 2u);
  // The reply is the user id, a space and the number of access entries: user 5 with two modules.
  EXPECT_EQ(send("GET", "/whoami", "").body, "5 2");
  const std::string before = jar["_ctx"];
  clock_.Advance(3600 * 1000);
  // The expired pair is renewed within this one request, so the page still sees ivan with his
  // modules while the jar gets the new cookies.
  EXPECT_EQ(send("GET", "/webservice/app.x/execute", "").body, "5 2");
  EXPECT_NE(jar["_ctx"], before);
  EXPECT_EQ(send("GET", "/logout", "").body, "{\"result\":true}");
  // The jar stores "*" like any other value and sends it back, so the next request shows that
  // cleared cookies lead to an anonymous user.
  EXPECT_EQ(jar["_ctx"], "*");
  EXPECT_EQ(jar["_crt"], "*");
  // An empty user id, the space and no access entries.
  EXPECT_EQ(send("GET", "/whoami", "").body, " 0");
  server.Stop();
}

}  // namespace
}  // namespace morvanta
