// Password sign-in, the web administrator, sign-out and token refresh
// against a real database with the server's sign-in procedures.
#include "server/testing/SignInFixture.h"
#include "testkit/Ports.h"

namespace morvanta {
namespace {

class SignInTest : public SignInFixture {
 protected:
  // Puts the name and password into the request parameters as they are, so bytes that are not
  // valid UTF-8 can be sent without first going into a JSON body.
  static THttpRequestInfo FormSignIn(const std::string& name, const std::string& password) {
    THttpRequestInfo request = Request("POST", "/login");
    request.Params = {{"user-name", name}, {"user-password", password}};
    return request;
  }
};

TEST_F(SignInTest, PasswordSignInSetsBothCookiesAndKeepsOnlyTheTokenDigest) {
  THttpResponseInfo response;
  // The space and the tab around the name must be trimmed: the user is found, and the journal line
  // checked below has the bare name.
  AnswerLogin(SignInRequest(" ivan\t", kUserPassword), response, kServerKindHttp, ztWhite);
  EXPECT_EQ(response.ResponseNo, 200);
  EXPECT_EQ(response.ContentType, "application/json");
  EXPECT_EQ(response.ContentText, "{\"result\":true}");

  const THttpCookie* access = FindCookie(response, "_ctx");
  const THttpCookie* refresh = FindCookie(response, "_crt");
  ASSERT_NE(access, nullptr);
  ASSERT_NE(refresh, nullptr);
  // The cookie outlives the token inside it: three days are 259200 seconds, while the token's exp
  // is only 1800 seconds after iat.
  EXPECT_EQ(access->maxAgeSeconds, 3 * 86400);
  EXPECT_EQ(refresh->maxAgeSeconds, 180 * 86400);
  // Scripts on the page may read the access token. The refresh token is hidden from them.
  EXPECT_FALSE(access->httpOnly);
  EXPECT_TRUE(refresh->httpOnly);
  EXPECT_EQ(access->sameSite, "Lax");
  EXPECT_EQ(refresh->sameSite, "Lax");
  EXPECT_FALSE(access->secure);
  EXPECT_EQ(access->path, "/");
  // 64 characters of 6 bits each carry 48 bytes. That divides evenly by three, so Base64 needs no
  // padding and the alphabet below has no equals sign.
  ASSERT_EQ(refresh->value.size(), 64u);
  EXPECT_EQ(refresh->value.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);

  auto claims = Claims(access->value);
  // The claims are compared with this second exactly, which works because the test clock stands
  // still until a test advances it.
  const int64_t now = LocalDateTimeToUnix(Now());
  EXPECT_EQ(Claim(*claims, "iss"), "7");
  EXPECT_EQ(Claim(*claims, "iat"), std::to_string(now));
  EXPECT_EQ(Claim(*claims, "exp"), std::to_string(now + 1800));
  EXPECT_EQ(Claim(*claims, "userid"), "5");
  EXPECT_EQ(Claim(*claims, "username"), "Иванова М. П.");
  EXPECT_EQ(Claim(*claims, "level"), "3");
  EXPECT_EQ(Claim(*claims, "ref_id"), "77");
  EXPECT_EQ(Claim(*claims, "ref_name"), "Школа № 1");
  // At sign-in org_at equals iat. A renewal is given the old value and carries it over, so it
  // keeps the time of the original sign-in.
  EXPECT_EQ(Claim(*claims, "org_at"), std::to_string(now));
  EXPECT_EQ(InstallationId(), "7");

  // The database holds the digest of the refresh token, never the token.
  const auto stored = Column("select RT from DC_USER_TOKENS");
  ASSERT_EQ(stored.size(), 1u);
  // Since only the digest is stored, a renewal has to hash the token it receives before the
  // database can find it.
  EXPECT_EQ(stored[0], RefreshTokenDigest(refresh->value));
  EXPECT_NE(stored[0], refresh->value);

  // The user is registered with the modules as the database has them.
  Exec("delete from DC_USER_MODULES");
  // The module rows were deleted just before, so the two modules found here can only come from
  // what sign-in had already registered.
  const std::optional<TUserInfo> user = FindUser("5");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Name, "Иванова М. П.");
  EXPECT_FALSE(user->MustChangePassword);
  ASSERT_EQ(user->Modules.size(), 2u);
  EXPECT_EQ(user->Modules[0].Name, "app.x(205)");
  EXPECT_EQ(user->Modules[0].Role, 2);

  const std::string journal = Journal();
  EXPECT_NE(journal.find("Авторизация \"ivan\" (id 5) успешно, с адреса 10.0.0.5"),
            std::string::npos);
  // Neither the password nor either token may appear in the journal, which is why the success line
  // names just the login, the id and the address.
  for (const std::string& secret : {std::string(kUserPassword), access->value, refresh->value})
    EXPECT_EQ(journal.find(secret), std::string::npos);
  EXPECT_NE(AuthLog().find("10.0.0.5 | 5 | Авторизация успешно"), std::string::npos);
}

TEST_F(SignInTest, FormFieldsOverHttpsAndSessionCookiesWhenAsked) {
  // With this setting a sign-in gives its cookies no lifetime, seen below as -1, so they last as
  // long as the browser session.
  MutableSettings().CookiesClearOnClose = true;
  THttpRequestInfo request = Request("POST", "/login");
  request.Params = {{"user-name", "ivan"}, {"user-password", kUserPassword}};
  THttpResponseInfo response;
  std::string user;
  // Login returns the outcome and hands the user id back through its last argument. AnswerLogin,
  // used by most tests here, is the form that also writes the JSON reply.
  EXPECT_EQ(Login(request, response, kServerKindHttps, ztWhite, user), lrSignedIn);
  EXPECT_EQ(user, "5");
  // Over HTTPS both cookie names end in an additional s and are marked secure, so they do not mix
  // with those set over plain HTTP.
  const THttpCookie* access = FindCookie(response, "_ctxs");
  const THttpCookie* refresh = FindCookie(response, "_crts");
  ASSERT_NE(access, nullptr);
  ASSERT_NE(refresh, nullptr);
  EXPECT_TRUE(access->secure);
  EXPECT_EQ(access->maxAgeSeconds, -1);
  EXPECT_EQ(refresh->maxAgeSeconds, -1);
}

TEST_F(SignInTest, RefusalsAnswerWithTheirReasonAndOnlyPostsWait) {
  // The bodies are compared whole. Reason 1 stands for a request that could not be tried, 2 for a
  // refused name or password, and 3 comes with an error text. The delayed flag says whether the
  // reply must be held back.
  struct Case {
    const char* what;
    THttpRequestInfo request;
    bool databaseOff;
    int status;
    std::string body;
    bool delayed;
  };
  const std::string at = "Имя пользователя не может начинаться с символа @";
  // A body of 12 characters gets reason 1, while one of 25 that merely lacks the password member
  // gets 2. In the UTF-8 cases ff and fe never occur in valid text, and c3 must be followed by a
  // continuation byte, which 28 is not. The literal is split because the a after fe would
  // otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"wrong password", SignInRequest("ivan", "не тот"), false, 401,
       "{\"result\":false,\"reason\":2}", true},
      {"unknown user", SignInRequest("petr", kUserPassword), false, 401,
       "{\"result\":false,\"reason\":2}", true},
      {"not JSON", Request("POST", "/login", "name=ivan;password=secret!"), false, 401,
       "{\"result\":false,\"reason\":2}", true},
      {"no password member", Request("POST", "/login", "{\"name\":\"ivan\",\"pwd\":\"x\"}"), false,
       401, "{\"result\":false,\"reason\":2}", true},
      {"name with @", SignInRequest("@person@snils", kUserPassword), false, 401,
       "{\"result\":false,\"reason\":3,\"error\":\"" + at + "\"}", true},
      {"short body", Request("POST", "/login", "{\"name\":\"a\"}"), false, 401,
       "{\"result\":false,\"reason\":1}", true},
      {"database off", SignInRequest("ivan", kUserPassword), true, 401,
       "{\"result\":false,\"reason\":1}", true},
      {"a GET", Request("GET", "/login"), false, 302, "", false},
      // A name or password the database cannot take is refused before it
      // gets there: no database error reaches the caller.
      {"a name longer than the database takes", SignInRequest(std::string(150, 'n'), kUserPassword),
       false, 401, "{\"result\":false,\"reason\":2}", true},
      {"a name of 400 digits", SignInRequest(std::string(400, '7'), kUserPassword), false, 401,
       "{\"result\":false,\"reason\":2}", true},
      {"a name that is not UTF-8",
       FormSignIn("iv\xff\xfe"
                  "an",
                  kUserPassword),
       false, 401, "{\"result\":false,\"reason\":2}", true},
      {"a password that is not UTF-8", FormSignIn("ivan", "\xc3\x28"), false, 401,
       "{\"result\":false,\"reason\":2}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for each case from the table, so the one case that turns the database off does not
    // affect the next.
    DatabaseOff = c.databaseOff;
    THttpResponseInfo response;
    // Measured on the same clock the server code reads. A reply that waited by itself would show
    // here, while the intended delay is only a number in the response.
    const int64_t before = MonotonicMs();
    AnswerLogin(c.request, response, kServerKindHttp, ztWhite);
    const int64_t waited = MonotonicMs() - before;
    EXPECT_EQ(response.ResponseNo, c.status);
    EXPECT_EQ(response.ContentText, c.body);
    EXPECT_TRUE(response.Cookies.empty());
    // The reply is held back by the server; no thread waits for it.
    EXPECT_EQ(waited, 0);
    if (c.delayed) {
      EXPECT_GE(response.DelayMs, 3000);
      EXPECT_LT(response.DelayMs, 5000);
    } else {
      // A GET is no sign-in attempt: it is sent to the start page at once and has no delay.
      EXPECT_EQ(response.DelayMs, 0);
      EXPECT_EQ(response.Location, "/");
    }
  }
  DatabaseOff = false;
  const std::string journal = Journal();
  // The id in the journal line is empty because a refused sign-in learns no user id.
  EXPECT_NE(journal.find("Авторизация \"ivan\" (id ), отказ, с адреса 10.0.0.5"),
            std::string::npos);
  EXPECT_NE(journal.find("База отключена, авторизация невозможна"), std::string::npos);
  EXPECT_NE(journal.find("Ошибка при авторизации: " + at), std::string::npos);
  EXPECT_EQ(journal.find(kUserPassword), std::string::npos);
  // The mistyped password is kept out of the journal too, since it may be close to the right one.
  EXPECT_EQ(journal.find("не тот"), std::string::npos);
  EXPECT_NE(AuthLog().find("| ivan | Отказано в доступе: "), std::string::npos);
}

// The limit of a name counts characters: the longest name the database takes
// signs in, one character more is refused without asking it.
TEST_F(SignInTest, TheLongestNameTheDatabaseTakesSignsIn) {
  std::string longest;
  // Each of these letters takes two bytes in UTF-8, so the name is 100 characters but 200 bytes. A
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 100; ++i) longest += "я";
  AddUser(6, longest, StreebogCommonHex(kUserPassword, true));
  THttpResponseInfo response;
  AnswerLogin(SignInRequest(longest, kUserPassword), response, kServerKindHttp, ztWhite);
  EXPECT_EQ(response.ContentText, "{\"result\":true}");
  THttpResponseInfo longer;
  AnswerLogin(SignInRequest(longest + "я", kUserPassword), longer, kServerKindHttp, ztWhite);
  EXPECT_EQ(longer.ContentText, "{\"result\":false,\"reason\":2}");
  // Had the name of 101 characters reached the database, its error would have been journaled with
  // this text. Its absence shows that the name was refused before.
  EXPECT_EQ(Journal().find("Ошибка при авторизации"), std::string::npos) << Journal();
}

// Whatever the database's error says, the caller gets the replacement text
// and the journal keeps the database's own words.
TEST_F(SignInTest, DatabaseErrorsReachOnlyTheJournal) {
  // The wrong password makes the procedure update the failure count, which fires this trigger and
  // its division by zero. The condition on the login leaves other users' rows alone.
  Exec(
      "create trigger DC_USERS_FAIL for DC_USERS before update as begin "
      "if (new.LOGIN = 'ivan') then new.FAIL_COUNT = 1 / 0; end");
  THttpResponseInfo response;
  AnswerLogin(SignInRequest("ivan", "не тот"), response, kServerKindHttp, ztWhite);
  Exec("drop trigger DC_USERS_FAIL");
  EXPECT_EQ(response.ContentText,
            "{\"result\":false,\"reason\":3,\"error\":\"Внутренняя ошибка СУБД, обратитесь к "
            "администратору. Детализация выведена в лог\"}");
  EXPECT_NE(Journal().find("Ошибка при авторизации: arithmetic exception"), std::string::npos)
      << Journal();
}

TEST(RefreshTokenDigest, IsTheSha256OfTheToken) {
  // The well-known SHA-256 test value for abc, in lower-case hex. The digest is what the token
  // table is searched by, so any change to its form would leave the tokens already stored without
  // a match.
  EXPECT_EQ(RefreshTokenDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LoginFailureJson, ErrorTextStaysOnOneLineWithoutDoubleQuotes) {
  // An empty error text leaves the error member out altogether.
  EXPECT_EQ(LoginFailureJson(2, ""), "{\"result\":false,\"reason\":2}");
  // Double quotes turn into backquotes, and CR and LF into one space each, hence the two spaces
  // after X. The tab and the backslash become the escapes for code points 9 and 5c.
  EXPECT_EQ(LoginFailureJson(3, "Ошибка \"X\"\r\nстрока\tи \\ слэш"),
            "{\"result\":false,\"reason\":3,\"error\":\"Ошибка `X`  строка\\u0009и \\u005c "
            "слэш\"}");
}

TEST_F(SignInTest, WrongPasswordsLockTheAccountUntilThePeriodHasPassed) {
  // Three failures use up the limit, yet each of them is still answered as a plain refusal with
  // reason 2. The lock shows from the fourth attempt on, even with the right password.
  for (int i = 0; i < 3; ++i) {
    THttpResponseInfo response;
    AnswerLogin(SignInRequest("ivan", "wrong"), response, kServerKindHttp, ztWhite);
    EXPECT_EQ(response.ContentText, "{\"result\":false,\"reason\":2}");
  }
  THttpResponseInfo locked;
  AnswerLogin(SignInRequest("ivan", kUserPassword), locked, kServerKindHttp, ztWhite);
  EXPECT_EQ(locked.ResponseNo, 401);
  EXPECT_EQ(locked.ContentText,
            "{\"result\":false,\"reason\":3,\"error\":\"Исчерпано количество ошибочных "
            "авторизаций, блокировка на некоторое время\"}");
  EXPECT_TRUE(locked.Cookies.empty());

  // The database counts in its own time: move the last failure back.
  Exec("update DC_USERS set FAIL_LAST = dateadd(-16 minute to current_timestamp)");
  // The last failure now lies 16 minutes back, one more than the period, so the right password is
  // admitted although the count had reached the limit.
  THttpResponseInfo again;
  AnswerLogin(SignInRequest("ivan", kUserPassword), again, kServerKindHttp, ztWhite);
  EXPECT_EQ(again.ContentText, "{\"result\":true}");
}

// A database that accepts connections and never answers costs a sign-in
// one connect deadline: the preparation's connect runs it out, and the
// pooled connect after it is refused at once instead of waiting again.
TEST_F(SignInTest, ADatabaseThatNeverAnswersCostsASignInOneDeadline) {
  testkit::SilentPeer hung;
  TServerSettings& s = MutableSettings();
  // The settings are changed in place through the reference, so the real host and port are kept
  // here to be put back for the second half of the test.
  const std::string host = s.DatabaseHost;
  const int32_t port = s.DatabasePort;
  // Drops the connections already pooled. One of them would reach the real database and the silent
  // peer would never be asked.
  TEST_ResetDatabasePool();
  s.DatabaseHost = "127.0.0.1";
  s.DatabasePort = hung.Port();
  // One second keeps the wait for the deadline short; the journal line checked below repeats this
  // value.
  s.DatabaseCallTimeout = 1;
  THttpResponseInfo response;
  AnswerLogin(SignInRequest("ivan", kUserPassword), response, kServerKindHttp, ztWhite);
  EXPECT_EQ(response.ResponseNo, 401);
  // The caller learns the host but not the cause. That the deadline ran out is said only in the
  // journal.
  EXPECT_EQ(response.ContentText,
            "{\"result\":false,\"reason\":3,\"error\":\"Database connection error 127.0.0.1\"}");
  EXPECT_EQ(hung.Accepted(), 1) << "one connect, one deadline";
  EXPECT_NE(Journal().find("The database did not answer within 1 s; the connection was dropped"),
            std::string::npos)
      << Journal();

  // Past the pause the database, back again, signs the user in.
  TEST_ResetDatabasePool();
  s.DatabaseHost = host;
  s.DatabasePort = port;
  s.DatabaseCallTimeout = 60;
  // After a failed connect the pool refuses further ones for a while without trying. The test
  // clock does not move by itself, so that pause has to be stepped over.
  clock_.Advance(1000);
  THttpResponseInfo again;
  AnswerLogin(SignInRequest("ivan", kUserPassword), again, kServerKindHttp, ztWhite);
  EXPECT_EQ(again.ContentText, "{\"result\":true}");
}

TEST_F(SignInTest, MissingKeysRefuseOrFailTheSignIn) {
  // The first flag loads the key that signs tokens, the second the public key that checks them.
  // Here signing is impossible, so a correct password still ends in a refusal without cookies.
  LoadKeys(false, true);
  std::string user;
  THttpResponseInfo response;
  EXPECT_EQ(Login(SignInRequest("ivan", kUserPassword), response, kServerKindHttp, ztWhite, user),
            lrRefused);
  EXPECT_TRUE(response.Cookies.empty());
  EXPECT_NE(Journal().find("Невозможно подписать токен, файл ключа 7 отсутствует"),
            std::string::npos);

  // Now the token can be signed but not checked. The sign-in fails with reason 3, and no cookie
  // may be left in the reply.
  LoadKeys(true, false);
  THttpResponseInfo reply;
  AnswerLogin(SignInRequest("ivan", kUserPassword), reply, kServerKindHttp, ztWhite);
  EXPECT_EQ(reply.ContentText,
            "{\"result\":false,\"reason\":3,\"error\":\"Не найден public ключ для проверки "
            "токена\"}");
  EXPECT_TRUE(reply.Cookies.empty());
}

TEST_F(SignInTest, WebAdministratorSignsInWithTheSettingsPassword) {
  THttpResponseInfo response;
  AnswerLogin(SignInRequest("admin", kAdminPassword), response, kServerKindHttp, ztWhite);
  EXPECT_EQ(response.ContentText, "{\"result\":true}");
  const THttpCookie* access = FindCookie(response, "_ctx");
  ASSERT_NE(access, nullptr);
  auto claims = Claims(access->value);
  // The administrator is no row in the user table, so the id in the token is the fixed one from
  // GetWebAdminId, and the level is 0.
  EXPECT_EQ(Claim(*claims, "userid"), GetWebAdminId());
  EXPECT_EQ(Claim(*claims, "level"), "0");

  // From the black zone the name is an ordinary user's, who does not exist.
  THttpResponseInfo black;
  AnswerLogin(SignInRequest("admin", kAdminPassword), black, kServerKindHttp, ztBlack);
  EXPECT_EQ(black.ContentText, "{\"result\":false,\"reason\":2}");

  // The legacy password wins over the file's.
  MutableSettings().LegacyAdminPassword = "Legacy-Pass-1";
  // While a legacy password is set, the one from the file is refused and not accepted beside it.
  // Clearing the setting brings the file's password back at once.
  EXPECT_TRUE(CheckAdminPassword("Legacy-Pass-1"));
  EXPECT_FALSE(CheckAdminPassword(kAdminPassword));
  MutableSettings().LegacyAdminPassword.clear();
  EXPECT_TRUE(CheckAdminPassword(kAdminPassword));
  // Factory defaults and passwords under four characters never admit.
  for (const char* weak : {"admin", "velistra", "abc", ""}) {
    SCOPED_TRACE(weak);
    // The value is written as the configured password before it is tried, so the two match and the
    // refusal comes from the rule, not from a wrong guess. The file is evidently read again for
    // each check.
    dir_.Write("settings.ini", std::string("[System]\nAuthPassword=") + weak + "\n");
    EXPECT_FALSE(CheckAdminPassword(weak));
  }
  EXPECT_EQ(Journal().find(kAdminPassword), std::string::npos);
}

TEST_F(SignInTest, WebAdministratorFailuresLockOneAddressForThePeriod) {
  // Only the password and the address vary. The reply text is enough to tell success, refusal and
  // lock apart.
  auto signIn = [&](const std::string& password, const std::string& ip) {
    THttpResponseInfo response;
    AnswerLogin(SignInRequest("admin", password, ip), response, kServerKindHttp, ztWhite);
    return response.ContentText;
  };
  const std::string ok = "{\"result\":true}";
  const std::string refused = "{\"result\":false,\"reason\":2}";
  // A success before the limit starts the count again.
  EXPECT_EQ(signIn("wrong-1", "10.0.0.1"), refused);
  EXPECT_EQ(signIn("wrong-2", "10.0.0.1"), refused);
  // If this success did not clear the two failures, the loop below would meet the lock before its
  // third round and its expected refusals would fail.
  EXPECT_EQ(signIn(kAdminPassword, "10.0.0.1"), ok);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signIn("wrong", "10.0.0.1"), refused) << i;
  EXPECT_NE(signIn(kAdminPassword, "10.0.0.1").find("Исчерпано количество"), std::string::npos);
  // The other address signs in while the first is still locked, so failures are counted per
  // address and not for the administrator as a whole.
  EXPECT_EQ(signIn(kAdminPassword, "10.0.0.2"), ok);
  // A password that does not fit does not end the attempt: it goes on as an ordinary user named
  // admin, who does not exist, and that gives the reason 2 seen above.
  EXPECT_NE(Journal().find(
                "Авторизация суперадмином, пароль не подходит, продолжаем типовую авторизацию"),
            std::string::npos);
  // One second past 15 minutes. Moving the test clock is enough here, because the server counts
  // these failures in its own time, unlike a user's, which the database dates.
  clock_.Advance(15 * 60 * 1000 + 1000);
  EXPECT_EQ(signIn(kAdminPassword, "10.0.0.1"), ok);
}

TEST_F(SignInTest, SignOutClearsTheCookiesAndAnswersJsonOrRedirects) {
  // JSON is returned only when the Accept header is application/json alone. A list that merely
  // contains it, as well as a missing header, gets the redirect. An empty user id means no session
  // was open.
  struct Case {
    const char* userId;
    const char* accept;
    int status;
    const char* body;
    const char* journal;
  };
  for (const Case& c :
       {Case{"5", "application/json", 200, "{\"result\":true}", ", успешно"},
        Case{"", "application/json", 200, "{\"result\":false}", ", сессия не была открыта"},
        Case{"5", "text/html, application/json", 302, "", ", успешно"},
        Case{"5", "", 302, "", ", успешно"}}) {
    SCOPED_TRACE(std::string(c.userId) + " " + c.accept);
    // The journal is emptied for each case, so a line left by an earlier one cannot satisfy the
    // check at the end.
    ResetJournal();
    THttpRequestInfo request = Request("GET", "/logout");
    if (*c.accept) request.RawHeaders = {{"Accept", c.accept}};
    THttpResponseInfo response;
    AnswerLogout(request, response, kServerKindHttps, c.userId);
    EXPECT_EQ(response.ResponseNo, c.status);
    EXPECT_EQ(response.ContentText, c.body);
    if (c.status == 302) {
      // The parameter is the current time in milliseconds, days multiplied by kMsPerDay, so the
      // address differs from one sign-out to the next.
      EXPECT_EQ(response.Location,
                "/?t=" + std::to_string(static_cast<int64_t>(Now() * kMsPerDay)));
    }
    const THttpCookie* access = FindCookie(response, "_ctxs");
    const THttpCookie* refresh = FindCookie(response, "_crts");
    // An open session has both cookies overwritten with an asterisk, a value RefreshToken refuses.
    // Without a session there is nothing to clear and no cookie is set.
    if (*c.userId) {
      ASSERT_NE(access, nullptr);
      ASSERT_NE(refresh, nullptr);
      EXPECT_EQ(access->value, "*");
      EXPECT_EQ(refresh->value, "*");
      EXPECT_TRUE(access->secure);
    } else {
      EXPECT_EQ(access, nullptr);
    }
    EXPECT_NE(Journal().find("Logout 10.0.0.5" + std::string(c.journal)), std::string::npos);
  }
  EXPECT_NE(AuthLog().find("10.0.0.5 | 5 | Выход из системы"), std::string::npos);
}

TEST_F(SignInTest, RefreshRenewsAnExpiredSessionOnceWithItsRefreshToken) {
  THttpResponseInfo signedIn;
  AnswerLogin(SignInRequest("ivan", kUserPassword), signedIn, kServerKindHttp, ztWhite);
  // Both values are copied out because the later checks compare them with the renewed pair.
  const std::string oldRefresh = FindCookie(signedIn, "_crt")->value;
  const std::string oldOrigin = Claim(*Claims(FindCookie(signedIn, "_ctx")->value), "org_at");

  clock_.Advance(3600 * 1000);  // the access token has expired
  MutableSettings().CookiesClearOnClose = true;
  THttpRequestInfo request = Request("GET", "/");
  request.Cookies = {{"_crt", oldRefresh}};
  THttpResponseInfo renewed;
  TAccessList modules;
  // The user id comes from the caller and must fit the token's owner. The origin is written into
  // the new access token as org_at, and the module list is filled for the request being served.
  ASSERT_TRUE(RefreshToken(request, renewed, kServerKindHttp, ztWhite, "5", oldOrigin, &modules));
  EXPECT_EQ(modules.size(), 2u);
  const THttpCookie* access = FindCookie(renewed, "_ctx");
  const THttpCookie* refresh = FindCookie(renewed, "_crt");
  ASSERT_NE(access, nullptr);
  ASSERT_NE(refresh, nullptr);
  EXPECT_NE(refresh->value, oldRefresh);
  EXPECT_EQ(access->maxAgeSeconds, 3 * 86400);  // a refresh always sets the lifetimes
  EXPECT_EQ(refresh->maxAgeSeconds, 180 * 86400);
  auto claims = Claims(access->value);
  EXPECT_EQ(Claim(*claims, "exp"), std::to_string(LocalDateTimeToUnix(Now()) + 1800));
  EXPECT_EQ(Claim(*claims, "org_at"), oldOrigin);
  // Exactly one row with the new digest: the renewal replaces the stored token and does not add
  // another.
  EXPECT_EQ(Column("select RT from DC_USER_TOKENS"),
            std::vector<std::string>{RefreshTokenDigest(refresh->value)});
  EXPECT_NE(Journal().find("Продление токена доступа \"Иванова М. П.\" (id 5) успешно"),
            std::string::npos);

  // For a short while the same client gets the same pair again (requests of
  // one page in parallel); another client gets nothing, and after the grace
  // the old token is used up.
  THttpResponseInfo again;
  // An empty origin and a null module list are accepted. The access token still equals the earlier
  // one, origin included, so the pair is handed out again as it was issued and not built anew.
  ASSERT_TRUE(RefreshToken(request, again, kServerKindHttp, ztWhite, "5", "", nullptr));
  EXPECT_EQ(FindCookie(again, "_ctx")->value, access->value);
  EXPECT_EQ(FindCookie(again, "_crt")->value, refresh->value);
  // The same token from a different address gets nothing even within the grace, so the repeated
  // answer is bound to the client's address.
  THttpRequestInfo elsewhere = request;
  elsewhere.RemoteIP = "10.0.0.6";
  THttpResponseInfo other;
  EXPECT_FALSE(RefreshToken(elsewhere, other, kServerKindHttp, ztWhite, "5", "", nullptr));
  clock_.Advance(31 * 1000);
  THttpResponseInfo reused;
  EXPECT_FALSE(RefreshToken(request, reused, kServerKindHttp, ztWhite, "5", "", nullptr));
  EXPECT_TRUE(reused.Cookies.empty());
  EXPECT_NE(Journal().find("Продление токена (id 5), отказ, с адреса 10.0.0.5"), std::string::npos);
  // The asterisk is what sign-out leaves in the cookie, so a signed-out browser must not be able
  // to renew.
  request.Cookies = {{"_crt", "*"}};
  EXPECT_FALSE(RefreshToken(request, reused, kServerKindHttp, ztWhite, "5", "", nullptr));
  // The token as a request parameter, with the origin left out when empty.
  request.Params = {{"_crt", refresh->value}};
  // The cookie still holds the asterisk at this point, so the token that works can only have come
  // from the parameter.
  THttpResponseInfo byParam;
  ASSERT_TRUE(RefreshToken(request, byParam, kServerKindHttp, ztWhite, "5", "", nullptr));
  // An empty origin must leave the claim out, not write it as empty text.
  EXPECT_EQ(Claim(*Claims(FindCookie(byParam, "_ctx")->value), "org_at"), "<missing>");

  // Another user's id does not take the session over.
  AddUser(6, "petr", "");
  // This token was just issued to user 5 and has not been used yet, so the refusal can only come
  // from the different user id.
  request.Params = {{"_crt", FindCookie(byParam, "_crt")->value}};
  THttpResponseInfo foreign;
  EXPECT_FALSE(RefreshToken(request, foreign, kServerKindHttp, ztWhite, "6", "", nullptr));

  DatabaseOff = true;
  // The id is now the right one for this token. The renewal fails solely because the database is
  // turned off.
  EXPECT_FALSE(RefreshToken(request, foreign, kServerKindHttp, ztWhite, "5", "", nullptr));
  DatabaseOff = false;
  for (const std::string& secret : {oldRefresh, refresh->value, access->value})
    EXPECT_EQ(Journal().find(secret), std::string::npos);
}

// Sign-out revokes the refresh token it was given: a copy of the old cookies
// renews nothing afterwards.
TEST_F(SignInTest, SignOutRevokesTheRefreshToken) {
  THttpResponseInfo signedIn;
  AnswerLogin(SignInRequest("ivan", kUserPassword), signedIn, kServerKindHttp, ztWhite);
  THttpRequestInfo request = Request("GET", "/logout");
  // The renewal below sends this same request, so it stands for a copy of the cookies made before
  // the sign-out.
  request.Cookies = {{"_ctx", FindCookie(signedIn, "_ctx")->value},
                     {"_crt", FindCookie(signedIn, "_crt")->value}};
  THttpResponseInfo signedOut;
  AnswerLogout(request, signedOut, kServerKindHttp, "5");
  EXPECT_EQ(Column("select count(*) from DC_USER_TOKENS"), std::vector<std::string>{"0"});
  // An hour is well past the 1800 seconds of the access token, so only the refresh token could
  // still continue the session.
  clock_.Advance(3600 * 1000);
  THttpResponseInfo renewed;
  EXPECT_FALSE(RefreshToken(request, renewed, kServerKindHttp, ztWhite, "5", "", nullptr));
}

// A long X-Forwarded-For is cut to what the procedures take, so sign-in and
// renewal still work behind a chain of proxies.
TEST_F(SignInTest, ALongForwardedForDoesNotBreakSignIn) {
  // Each piece is 17 characters long, so the loop stops after 118 of them, at 2006 characters.
  std::string chain;
  while (chain.size() < 2000) chain += "192.168.100.200, ";
  THttpRequestInfo request = SignInRequest("ivan", kUserPassword);
  request.RawHeaders = {{"X-Forwarded-For", chain}};
  THttpResponseInfo response;
  AnswerLogin(request, response, kServerKindHttp, ztWhite);
  EXPECT_EQ(response.ContentText, "{\"result\":true}");
  // The renewal passes the address to the database as well, so the same long header is sent a
  // second time with it.
  clock_.Advance(3600 * 1000);
  THttpRequestInfo renew = Request("GET", "/");
  renew.RawHeaders = request.RawHeaders;
  renew.Cookies = {{"_crt", FindCookie(response, "_crt")->value}};
  THttpResponseInfo renewed;
  EXPECT_TRUE(RefreshToken(renew, renewed, kServerKindHttp, ztWhite, "5", "", nullptr));
}

TEST_F(SignInTest, WebAdministratorSessionIsRenewed) {
  THttpResponseInfo signedIn;
  AnswerLogin(SignInRequest("admin", kAdminPassword), signedIn, kServerKindHttp, ztWhite);
  THttpRequestInfo request = Request("GET", "/");
  request.Cookies = {{"_crt", FindCookie(signedIn, "_crt")->value}};
  THttpResponseInfo renewed;
  TAccessList modules;
  // The administrator's id is passed like any user's, and the renewal has to recognise it, since
  // there is no such row in the user table. The modules still come from the database.
  ASSERT_TRUE(
      RefreshToken(request, renewed, kServerKindHttp, ztWhite, GetWebAdminId(), "", &modules));
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].Name, "app.admin");
}

TEST_F(SignInTest, UserRegistryAsksTheDatabaseOncePerUser) {
  Exec("update DC_USERS set MUST_CHANGE_PWD = 1, AUTOLOAD = 'app.x' where USER_ID = 5");
  // Nobody has signed in yet, so this first lookup has to load the user from the database, and it
  // writes the journal line counted below.
  std::optional<TUserInfo> user = FindUser("5");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Name, "Иванова М. П.");
  EXPECT_EQ(user->Level, 3);
  EXPECT_EQ(user->RefId, "77");
  EXPECT_EQ(user->RefName, "Школа № 1");
  EXPECT_EQ(user->Autoload, "app.x");
  EXPECT_TRUE(user->MustChangePassword);
  ASSERT_EQ(user->Modules.size(), 2u);
  const std::string loaded =
      "Данные по пользователю \"Иванова М. П.\" (id 5) успешно подгружены в кэш";
  EXPECT_EQ(Occurrences(Journal(), loaded), 1);

  // Later requests are answered from the registry, with a copy of the list.
  Exec("delete from DC_USERS where USER_ID = 5");
  // Changes the caller's copy only. The role read back after the next lookup is still 2, so
  // callers cannot alter the registry through what FindUser returns.
  user->Modules[0].Role = 99;
  user = FindUser("5");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Modules[0].Role, 2);
  EXPECT_EQ(Occurrences(Journal(), loaded), 1);

  // The user's row is already deleted, so the flag is cleared in the registry entry. An unknown id
  // is ignored and creates no entry, as the count of 1 below confirms.
  ClearMustChangePassword("5");
  ClearMustChangePassword("404");
  user = FindUser("5");
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->MustChangePassword);
  EXPECT_FALSE(FindUser("404"));
  EXPECT_EQ(RegisteredUserCount(), 1);

  user = FindUser(GetWebAdminId());
  ASSERT_TRUE(user);
  ASSERT_EQ(user->Modules.size(), 1u);
  EXPECT_EQ(user->Modules[0].Name, "app.admin");

  // Once dropped, the user has to be loaded again, and with the row gone from the database the
  // lookup finds nothing.
  DropUser("5");
  EXPECT_FALSE(FindUser("5"));
}

TEST(UsersDispatcher, IdlesUntilStopped) {
  // The clock is declared before the dispatcher, so it is destroyed after it and is still there
  // for as long as the dispatcher exists.
  testkit::FakeClock clock(EncodeDateTime(2026, 12, 17, 9, 0, 0, 0));
  testkit::ScopedClock scoped(clock);
  TUsersDispatcher dispatcher;
  dispatcher.Start();
  // Terminate only asks the thread to end; WaitFor then waits until it has, so Finished may be
  // checked only after both.
  dispatcher.Terminate();
  dispatcher.WaitFor();
  EXPECT_TRUE(dispatcher.Finished());
}

}  // namespace
}  // namespace morvanta
