// A school database with the sign-in procedures, shared by the tests of a
// suite (the connection pool keeps its connections to one database), the
// installation's key pair "7", a settings file and a journal per test, and
// a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Morvanta.JSON.h"
#include "foundation/Morvanta.JWT.h"
#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "foundation/Streebog.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/http/HttpServer.h"
#include "server/ContentCache.h"
#include "server/DatabasePreparation.h"
#include "server/ServerDispatcherUnit.h"
#include "server/ServerSettings.h"
#include "server/SignIn.h"
#include "server/SignInSupport.h"
#include "server/qvDataConnections.h"
#include "server/qvSessionControl.h"
#include "server/testing/FixtureSettings.h"
#include "testkit/BuildCache.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta {

// Both sides of a sign-in use this constant: SetUp stores its hash in DC_USERS and tests post it
// through SignInRequest. The Cyrillic letters also take non-ASCII text through the JSON body and
// the hash.
inline constexpr const char* kUserPassword = "Пароль-2026!";
inline constexpr const char* kAdminPassword = "Admin-Secret-9";

// Gives each test a known starting state on top of expensive shared state. The database and the
// key folder are made once and live on in static members, while the folder, the clock and the
// table rows are renewed per test. Settings, content cache, journal and session control are
// process globals, so SetUp puts them back rather than trusting what the last test left. A derived
// fixture that changes the shared database outside the three tables emptied in SetUp has to undo
// it itself.
class SignInFixture : public ::testing::Test {
 protected:
  // One database and key pair for the whole process: the connection pool
  // keeps its connections to the database it first saw. Made by the first
  // SetUp, not in SetUpTestSuite: a failure there only skips the tests. A
  // failure here throws, which fails the test with its cause and stops the
  // SetUp of a derived fixture too.
  static void SetUpProcess() {
    // db_ doubles as the "done" mark. It is set only at the end, so a throw halfway leaves it null
    // and the next test starts the preparation over.
    if (db_) return;
    auto db = std::make_unique<testkit::FirebirdFixture>();
    auto keys = std::make_unique<testkit::TempDir>();
    testkit::CopyRsaKeyPair(keys->File("7.private"), keys->File("7.public"));
    UseFixtureDatabase(*db);
    auto c = db->Connect();
    // Run with an explicit connection, because Exec goes through db_, which is still null here.
    Run(*c, "CREATE TABLE GEN (GEN BIGINT NOT NULL, MULTIPLIER BIGINT NOT NULL)");
    // The 7 matches the names of the key files above. SetUp does not write this row again, so a
    // test that deletes it must put it back.
    Run(*c, "insert into GEN values (7, 1000000)");
    c->StartTransaction();
    TZReadOnlyQuery q;
    q.SetConnection(c.get());
    EnsureTaskTableObjects(q);
    q.Close();
    c->Commit();
    db_ = std::move(db);
    keys_ = std::move(keys);
  }

  void SetUp() override {
    SetUpProcess();
    // Comes first so that anything the steps below log lands in this test's own folder.
    TEST_ResetLog(dir_.Path() + "/");
    dir_.Write("settings.ini", std::string("[System]\nAuthPassword=") + kAdminPassword + "\n");
    TEST_ResetContentCache();
    // Must stay after the cache is emptied and before a derived SetUp adds keys of its own, since
    // LoadKeys empties the cache again.
    LoadKeys(true, true);
    TEST_ResetDatabasePreparation();
    TEST_ResetSignIn();
    TEST_SetTokenRequestTimeout(0);
    InitializeSessionControl();
    DatabaseOff = false;
    // A reference to the process-wide settings: a value changed by one test would reach the next
    // if it were not assigned again here.
    TServerSettings& s = MutableSettings();
    s.WebAdminName = "admin";
    s.LegacyAdminPassword.clear();
    s.MaxFailAttempts = 3;
    s.FailAttempsPeriod = 15;
    // In seconds. A token issued now has exp = now + 1800, so moving the clock by 3600 * 1000 ms
    // takes it well past its expiry.
    s.SessionLifetime = 1800;
    s.CookiesClearOnClose = false;
    // The database outlives the test, so rows of the previous one are removed before the same ids
    // are inserted again.
    for (const char* table : {"DC_USER_TOKENS", "DC_USER_MODULES", "DC_USERS"})
      Exec(std::string("delete from ") + table);
    // Ivan gets two module rows, which is why tests expect two entries in his access list. The
    // third row below belongs to user id -1 and must not show up there.
    AddUser(5, "ivan", StreebogCommonHex(kUserPassword, true));
    Exec("insert into DC_USER_MODULES values (5, 'app.x(205)', 2)");
    Exec("insert into DC_USER_MODULES values (5, 'app.y', 1)");
    Exec("insert into DC_USER_MODULES values (-1, 'app.admin', 1)");
  }

  // The cache is global and outlives this object, so keys loaded from the test's folder are
  // dropped with it.
  void TearDown() override { TEST_ResetContentCache(); }

  // Empties the whole cache first, so the two flags state exactly which keys are there afterwards:
  // (false, true) leaves the public key alone. Keys a test added with AddKeyFile are lost as well.
  static void LoadKeys(bool privateKey, bool publicKey) {
    TEST_ResetContentCache();
    if (privateKey) AddKeyFile(keys_->File("7.private"));
    if (publicKey) AddKeyFile(keys_->File("7.public"));
  }

  static void Run(TZConnection& c, const std::string& sql) {
    TZQuery q;
    q.SetConnection(&c);
    q.SetSQL(sql);
    q.ExecSQL();
  }

  // Opens a new connection for each call and needs db_, so it works only after SetUpProcess.
  static void Exec(const std::string& sql) {
    auto c = db_->Connect();
    Run(*c, sql);
  }

  // The first column of every row as text, in the order the query gives; no rows make an empty
  // vector. A count comes back as one element, such as {"1"}.
  static std::vector<std::string> Column(const std::string& sql) {
    auto c = db_->Connect();
    TZQuery q;
    q.SetConnection(c.get());
    q.SetSQL(sql);
    q.Open();
    std::vector<std::string> values;
    for (; !q.Eof(); q.Next()) values.push_back(q.Fields(0).AsString());
    return values;
  }

  // The hash is stored as given, so the caller hashes the password. Level 3, organisation 77 and
  // the user name are fixed here, and tests compare against them.
  static void AddUser(int64_t id, const std::string& login, const std::string& hash) {
    auto c = db_->Connect();
    TZQuery q;
    q.SetConnection(c.get());
    q.SetSQL(
        "insert into DC_USERS (USER_ID, LOGIN, USER_NAME, PWD_HASH, USER_LEVEL, REF_ID, REF_NAME) "
        "values (:ID, :LOGIN, :NAME, :HASH, 3, '77', 'Школа № 1')");
    q.ParamByName("ID").SetAsInt64(id);
    q.ParamByName("LOGIN").SetAsString(login);
    q.ParamByName("NAME").SetAsString("Иванова М. П.");
    q.ParamByName("HASH").SetAsString(hash);
    q.ExecSQL();
  }

  // The path goes unchanged into both Document and URI. Cookies and Params stay empty for the
  // caller to fill.
  static THttpRequestInfo Request(const std::string& command, const std::string& path,
                                  const std::string& body = "",
                                  const std::string& ip = "10.0.0.5") {
    THttpRequestInfo r;
    r.Command = command;
    r.Document = path;
    r.URI = path;
    r.Body = body;
    r.RemoteIP = ip;
    return r;
  }

  // Both values are escaped, so a quote or backslash in a tested name or password still gives
  // valid JSON.
  static THttpRequestInfo SignInRequest(const std::string& name, const std::string& password,
                                        const std::string& ip = "10.0.0.5") {
    return Request(
        "POST", "/login",
        "{\"name\":\"" + EscapeJson(name) + "\",\"password\":\"" + EscapeJson(password) + "\"}",
        ip);
  }

  // The pointer leads into r.Cookies, so it is good only while the response lives and its cookies
  // stay unchanged. The name must match exactly, and a missing cookie gives nullptr.
  static const THttpCookie* FindCookie(const THttpResponseInfo& r, const std::string& name) {
    for (const THttpCookie& c : r.Cookies)
      if (c.name == name) return &c;
    return nullptr;
  }

  // The claims of a token that the installation's public key verifies.
  static std::unique_ptr<TXmlDocument> Claims(const std::string& token) {
    std::string header, payload, signature;
    TMorvantaJWT::Decode(token, header, payload, signature);
    std::string pem;
    EXPECT_TRUE(TryGetKeyText("7.public", pem));
    // The signature covers the two encoded parts as they were sent, so they are joined again
    // before decoding. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(TMorvantaJWT::Verify(header + "." + payload, signature, pem));
    auto doc = std::make_unique<TXmlDocument>();
    DecodeJson(DecodeBase64(Base64UrlToBase64(payload)), doc->Root());
    EXPECT_EQ(DecodeBase64(Base64UrlToBase64(header)), "{\"typ\":\"JWT\",\"alg\":\"RS512\"}");
    return doc;
  }

  // A missing claim gives "<missing>", which keeps it apart from a claim with an empty value.
  static std::string Claim(const TXmlDocument& doc, const std::string& name) {
    const TXmlNode* node = doc.Root()->FindNode(name);
    return node ? std::string(node->Value()) : "<missing>";
  }

  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  void ResetJournal() const {
    std::filesystem::remove_all(dir_.File("logs"));
    TEST_ResetLog(dir_.Path() + "/");
  }

  // Joins every file of the folder. The iterator promises no order, so search the result for texts
  // and don't rely on which file comes first.
  std::string AuthLog() const {
    std::string all;
    const std::string folder = dir_.File("logs-auth");
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      all += dir_.Read("logs-auth/" + e.path().filename().string());
    return all;
  }

  // Moves on by one byte after a hit, so overlapping hits count too: "aa" is found twice in "aaa".
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static std::unique_ptr<testkit::FirebirdFixture> db_;
  static std::unique_ptr<testkit::TempDir> keys_;
  testkit::TempDir dir_;
  testkit::FakeClock clock_{EncodeDateTime(2026, 12, 17, 9, 0, 0, 0)};
  // Must stay below clock_: members are built in this order and destroyed in reverse, so the clock
  // exists for as long as this object refers to it.
  testkit::ScopedClock scopedClock_{clock_};
};

// Inline, so that all sources including this header share one database and one key folder.
inline std::unique_ptr<testkit::FirebirdFixture> SignInFixture::db_;
inline std::unique_ptr<testkit::TempDir> SignInFixture::keys_;

}  // namespace morvanta
