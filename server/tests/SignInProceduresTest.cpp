// The two sign-in procedures a new database gets, called the ways sign-in,
// token refresh, the user lookup and the password change call them.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/NeoXml.h"
#include "foundation/Streebog.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServerDispatcherUnit.h"
#include "server/testing/SchoolDatabase.h"

namespace morvanta {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Feeds rows that were already fetched to SerializeDataset, the first string as the path and the
// second as the value. It keeps a reference, so the Rows must outlive it; Document meets this by
// using both within one call.
class RowsSource : public TSerializeSource {
 public:
  explicit RowsSource(const Rows& rows) : rows_(rows) {}
  bool Eof() override { return at_ >= rows_.size(); }
  void Next() override { ++at_; }
  // Path and Value index the current row without a check, so Eof must have answered false first.
  // The views point into the row's own strings and stay valid as long as the rows do.
  std::optional<std::string_view> Path() override { return rows_[at_].first; }
  std::optional<std::string_view> Value() override { return rows_[at_].second; }

 private:
  const Rows& rows_;
  size_t at_ = 0;
};

// The password forms sign-in sends.
struct Forms {
  // FormsOf fills these by position. All three have the same type, so a changed order would still
  // compile and send each hash under the wrong parameter name.
  std::string md5, password2, password3;
};
// A stored hash can be any one of the three forms and the caller does not know which, so the
// callers compute them all and leave the match to the procedure.
Forms FormsOf(const std::string& password) {
  return {MD5Hex(password), StreebogHashHex(password, true), StreebogCommonHex(password, true)};
}

// Cyrillic letters make the hashes run over multi-byte text and not over ASCII alone.
constexpr const char* kPassword = "Пароль-2026!";

class SignInProceduresTest : public SchoolDatabaseTest {
 protected:
  // The base class goes first because db_ is used right after it. The 7 written to GEN is the
  // value the tests later expect as key_id.
  void SetUp() override {
    SchoolDatabaseTest::SetUp();
    Exec("CREATE TABLE GEN (GEN BIGINT NOT NULL, MULTIPLIER BIGINT NOT NULL)");
    Exec("insert into GEN values (7, 1000000)");
    auto c = db_.Connect();
    // The procedures are created in a transaction of their own and committed before conn_ is
    // opened, so the connection the tests use sees them from its start.
    c->StartTransaction();
    TZReadOnlyQuery q;
    q.SetConnection(c.get());
    EnsureTaskTableObjects(q);
    q.Close();
    c->Commit();
    conn_ = db_.Connect();
  }

  // Each user gets level 3, reference 77 and the same display name, which the element checks rely
  // on. The hash is stored as given: an empty one makes a user without a password.
  void AddUser(int64_t id, const std::string& login, const std::string& hash) {
    TZQuery q;
    q.SetConnection(conn_.get());
    q.SetSQL(
        "insert into DC_USERS (USER_ID, LOGIN, USER_NAME, PWD_HASH, USER_LEVEL, REF_ID) values "
        "(:ID, :LOGIN, :NAME, :HASH, 3, '77')");
    q.ParamByName("ID").SetAsInt64(id);
    q.ParamByName("LOGIN").SetAsString(login);
    q.ParamByName("NAME").SetAsString("Иванова М. П.");
    q.ParamByName("HASH").SetAsString(hash);
    q.ExecSQL();
  }

  // Binds FT and FL as integers, so their text must be a number that stoll accepts, and everything
  // else as text. That includes id, which lets a test send an id that is no number. A null via
  // means conn_.
  Rows Call(const std::string& sql, const std::vector<std::pair<std::string, std::string>>& args,
            TZConnection* via = nullptr) {
    TZQuery q;
    q.SetConnection(via ? via : conn_.get());
    q.SetSQL(sql);
    for (const auto& [name, value] : args) {
      if (name == "FT" || name == "FL")
        q.ParamByName(name).SetAsInt64(std::stoll(value));
      else
        q.ParamByName(name).SetAsString(value);
    }
    q.Open();
    Rows rows;
    // The columns are read by position, path then value, so the procedures have to return them in
    // that order.
    for (; !q.Eof(); q.Next()) rows.emplace_back(q.Fields(0).AsString(), q.Fields(1).AsString());
    return rows;
  }

  // Password sign-in as the server calls it.
  Rows SignIn(const std::string& name, const std::string& password, const std::string& rt = "RT",
              int failLimit = 5, TZConnection* via = nullptr) {
    // Only the hashes go on from here, not the password. The id and the old token are NULL, which
    // together with a name makes this a password sign-in. FT is the lock period in minutes, 15,
    // and FL the number of failures allowed.
    const Forms f = FormsOf(password);
    return Call(
        "select * from verify_user2(:name, :password, :address, NULL, :rt, NULL, :password2, "
        ":FT, :FL, :password3)",
        {{"name", name},
         {"password", f.md5},
         {"address", "10.0.0.5"},
         {"rt", rt},
         {"password2", f.password2},
         {"FT", "15"},
         {"FL", std::to_string(failLimit)},
         {"password3", f.password3}},
        via);
  }

  // The document sign-in reads from the rows.
  static std::unique_ptr<TXmlDocument> Document(const Rows& rows) {
    // The writer and the source only borrow the document and the rows. The caller receives the
    // document and must hold it for as long as it uses nodes found in it.
    auto doc = std::make_unique<TXmlDocument>();
    TXmlMemoryWriter2 writer(doc.get());
    RowsSource source(rows);
    SerializeDataset(source, writer);
    return doc;
  }

  // Stays open for the whole test and serves each call that names no other connection.
  std::unique_ptr<TZConnection> conn_;
};

TEST_F(SignInProceduresTest, EveryStoredFormAdmitsTheRightPasswordOnly) {
  const Forms f = FormsOf(kPassword);
  struct Case {
    const char* stored;
    std::string hash;
  };
  // The id goes up with each case and is part of the login, so the four cases use user100 to
  // user103 and share no failure count.
  int64_t id = 100;
  for (const Case& c : {Case{"md5", f.md5}, Case{"password2", f.password2},
                        Case{"password3", f.password3}, Case{"upper-case md5", ""}}) {
    SCOPED_TRACE(c.stored);
    const std::string login = std::string("user") + std::to_string(id);
    std::string hash = c.hash;
    // The empty hash in the table marks this case. Storing the MD5 digits in upper case shows that
    // the comparison does not depend on letter case.
    if (hash.empty()) hash = UpperAscii(f.md5);
    AddUser(id, login, hash);

    // These two failures stay below the default limit of 5, so the right password that follows is
    // still judged on its own and not met by a lock.
    EXPECT_TRUE(SignIn(login, "wrong").empty());
    EXPECT_TRUE(SignIn(login, "").empty());
    const Rows rows = SignIn(login, kPassword);
    ASSERT_FALSE(rows.empty());
    auto doc = Document(rows);
    TXmlNode* user = doc->Root();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->Name(), "user");
    EXPECT_EQ(user->FindNode("key_id")->Value(), "7");
    EXPECT_EQ(user->FindNode("id")->Value(), std::to_string(id));
    EXPECT_EQ(user->FindNode("name")->Value(), "Иванова М. П.");
    EXPECT_EQ(user->FindNode("level")->Value(), "3");
    EXPECT_EQ(user->FindNode("ref_id")->Value(), "77");
    EXPECT_EQ(user->FindNode("must_change_pwd")->Value(), "0");

    // The password change checks the current password by id.
    auto checkById = [&](const std::string& password) {
      // Name, tokens and both limits are NULL here, and the id takes the place of the name. A
      // wrong password shows as an empty result, as it does in sign-in.
      const Forms g = FormsOf(password);
      return !Call(
                  "select * from verify_user2(NULL, :password, :address, :id, NULL, NULL, "
                  ":password2, NULL, NULL, :password3)",
                  {{"password", g.md5},
                   {"address", "a"},
                   {"id", std::to_string(id)},
                   {"password2", g.password2},
                   {"password3", g.password3}})
                  .empty();
    };
    EXPECT_TRUE(checkById(kPassword));
    EXPECT_FALSE(checkById("wrong"));
    ++id;
  }
  // An empty stored password never matches.
  AddUser(200, "nopassword", "");
  EXPECT_TRUE(SignIn("nopassword", "").empty());
  // SignIn hashes even an empty password into non-empty text. This call sends empty strings
  // themselves, equal to what is stored, and must still get nothing.
  EXPECT_TRUE(Call("select * from verify_user2(:name, '', 'a', NULL, NULL, NULL, '', 15, 5, '')",
                   {{"name", "nopassword"}})
                  .empty());
}

TEST_F(SignInProceduresTest, ModulesBecomeOneElementEach) {
  AddUser(5, "ivan", FormsOf(kPassword).password3);
  Exec("insert into DC_USER_MODULES values (5, 'app.x(205)', 2)");
  Exec("insert into DC_USER_MODULES values (5, 'app.x(206)', 1)");
  Exec("insert into DC_USER_MODULES values (6, 'app.other', 1)");
  auto doc = Document(SignIn("ivan", kPassword));
  TXmlNode* modules = doc->Root()->FindNode("modules");
  // The third row above belongs to user 6, so exactly two children here also shows that the
  // modules are filtered by user. The children are then read by position, in the order the rows
  // were inserted.
  ASSERT_NE(modules, nullptr);
  ASSERT_EQ(modules->ChildCount(), 2);
  EXPECT_EQ(modules->GetChild(0)->GetAttribute("name"), "app.x(205)");
  EXPECT_EQ(modules->GetChild(0)->GetAttribute("level"), "2");
  EXPECT_EQ(modules->GetChild(1)->GetAttribute("name"), "app.x(206)");
  EXPECT_EQ(modules->GetChild(1)->GetAttribute("level"), "1");
}

TEST_F(SignInProceduresTest, LocksAfterTheFailureLimitUntilThePeriodHasPassed) {
  AddUser(5, "ivan", FormsOf(kPassword).md5);
  // A lock is answered with a row of its own, while a refusal is an empty result. Callers must
  // tell both from an admitted user's rows, so a non-empty result alone does not mean success.
  const Rows locked = {{"locked", "1"}};
  // A success before the limit starts the count again.
  EXPECT_TRUE(SignIn("ivan", "bad", "RT", 3).empty());
  EXPECT_TRUE(SignIn("ivan", "bad", "RT", 3).empty());
  // Without a reset here the count would stay at 2, the loop's first failure would make it 3, and
  // its second attempt would return the locked row instead of nothing.
  EXPECT_FALSE(SignIn("ivan", kPassword, "RT", 3).empty());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SignIn("ivan", "bad", "RT", 3).empty()) << i;
  EXPECT_EQ(SignIn("ivan", kPassword, "RT", 3), locked);
  EXPECT_EQ(SignIn("ivan", "bad", "RT", 3), locked);
  // Two more attempts came after the third failure, one of them with a wrong password. The count
  // is still 3, so attempts made during a lock are not added.
  EXPECT_EQ(Scalar("select FAIL_COUNT from DC_USERS where USER_ID = 5"), "3");
  EXPECT_EQ(Scalar("select LAST_FROM from DC_USERS where USER_ID = 5"), "10.0.0.5");
  // A higher limit lets the user in; so does the end of the period.
  Exec("update DC_USERS set FAIL_LAST = dateadd(-16 minute to current_timestamp)");
  // The last failure now lies 16 minutes back, past the 15 of FT, so the count of 3 no longer
  // locks. The success then writes the count back to 0.
  EXPECT_FALSE(SignIn("ivan", kPassword, "RT", 3).empty());
  EXPECT_EQ(Scalar("select FAIL_COUNT from DC_USERS where USER_ID = 5"), "0");
  // Another user's failures lock nobody else.
  AddUser(6, "petr", FormsOf(kPassword).md5);
  for (int i = 0; i < 3; ++i) SignIn("petr", "bad", "RT", 3);
  EXPECT_FALSE(SignIn("ivan", kPassword, "RT", 3).empty());
  // Blocked users and unknown names are refused outright.
  Exec("update DC_USERS set IS_BLOCKED = 1 where USER_ID = 5");
  // The password is right and the count is 0, so the block alone refuses. The answer is empty, not
  // the locked row.
  EXPECT_TRUE(SignIn("ivan", kPassword).empty());
  EXPECT_TRUE(SignIn("nobody", kPassword).empty());
}

// Two sign-ins of one user at once: the second waits for the first one's
// reset of the failure count and succeeds instead of failing on the update
// conflict; with nothing to reset, neither writes the row nor waits.
TEST_F(SignInProceduresTest, SimultaneousSignInsOfOneUserBothSucceed) {
  AddUser(5, "ivan", FormsOf(kPassword).md5);
  Exec("update DC_USERS set FAIL_COUNT = 2, FAIL_LAST = current_timestamp where USER_ID = 5");
  // Each sign-in needs a connection of its own, since the second is expected to hang inside its
  // call while the first keeps its transaction open.
  auto first = db_.Connect();
  auto second = db_.Connect();
  // With the transaction opened by hand, the reset of the count from 2 to 0 stays uncommitted
  // after SignIn returns, and the row stays held until the Commit below.
  first->StartTransaction();
  ASSERT_FALSE(SignIn("ivan", kPassword, "RT-1", 5, first.get()).empty());
  // The flag is atomic because this thread polls it while the other one sets it. The rows and the
  // failure text are plain variables and may be read only after join.
  std::atomic<bool> done{false};
  Rows rows;
  std::string failure;
  std::thread other([&] {
    // An exception leaving a thread function would end the whole process, so its text is kept and
    // compared after the join.
    try {
      rows = SignIn("ivan", kPassword, "RT-2", 5, second.get());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });
  // Until the second sign-in waits on the row the first one holds.
  while (!done && Scalar("select count(*) from MON$STATEMENTS where MON$STATE = 1 and "
                         "MON$ATTACHMENT_ID <> CURRENT_CONNECTION and "
                         "MON$SQL_TEXT containing 'verify_user2'") == "0") {
    // State 1 picks running statements. The connection condition leaves out this query itself,
    // whose text also contains verify_user2. The done flag ends the loop if the second sign-in
    // returns without ever being seen waiting.
    std::this_thread::yield();
  }
  first->Commit();
  other.join();
  ASSERT_EQ(failure, "");
  EXPECT_FALSE(rows.empty());
  EXPECT_EQ(Scalar("select FAIL_COUNT from DC_USERS where USER_ID = 5"), "0");

  // Nothing left to reset: a sign-in inside an open transaction holds no
  // lock on the user, so another one goes through at once.
  first->StartTransaction();
  ASSERT_FALSE(SignIn("ivan", kPassword, "RT-3", 5, first.get()).empty());
  // This runs on the same thread that commits the first transaction afterwards. If the first
  // sign-in had locked the row, the call could not wait it out.
  EXPECT_FALSE(SignIn("ivan", kPassword, "RT-4", 5, second.get()).empty());
  first->Commit();
}

TEST_F(SignInProceduresTest, RefreshTokensAreRememberedAndReplaced) {
  AddUser(5, "ivan", FormsOf(kPassword).md5);
  // An empty hash leaves this user without any password that fits; the name starting with @ is
  // signed in from outside further down.
  AddUser(6, "@0f8e-uuid@snils", "");
  ASSERT_FALSE(SignIn("ivan", kPassword, "token-A").empty());
  const std::string refresh =
      "select * from verify_user2(NULL, NULL, :address, :id, :rt, :old_rt, NULL, :FT, :FL)";
  // Takes the old token before the new one, the reverse of their order in the SQL. The last
  // password argument is left out of that SQL, so the procedure must keep a default for it.
  auto Refresh = [&](const std::string& id, const std::string& oldRt, const std::string& rt) {
    return Call(
        refresh,
        {{"address", "a"}, {"id", id}, {"rt", rt}, {"old_rt", oldRt}, {"FT", "15"}, {"FL", "5"}});
  };
  EXPECT_TRUE(Refresh("6", "token-A", "token-X").empty()) << "another user's token";
  EXPECT_FALSE(Refresh("5", "token-A", "token-B").empty());
  EXPECT_TRUE(Refresh("5", "token-A", "token-C").empty()) << "a replaced token";
  // The chain is A to B, then B to C. The refused call in between also offered token-C but must
  // have changed nothing, or token-B would no longer work here.
  EXPECT_FALSE(Refresh("5", "token-B", "token-C").empty());
  Exec("update DC_USER_TOKENS set ISSUED = dateadd(-181 day to current_timestamp)");
  EXPECT_TRUE(Refresh("5", "token-C", "token-D").empty()) << "an expired token";

  // The lookup by id answers the data but issues no token.
  const Rows found =
      Call("select * from verify_user2(NULL, NULL, NULL, :id, NULL, NULL)", {{"id", "5"}});
  // The temporary document lives until the end of the full expression, which is just long enough
  // to read the node's value.
  EXPECT_EQ(Document(found)->Root()->FindNode("id")->Value(), "5");
  EXPECT_TRUE(
      Call("select * from verify_user2(NULL, NULL, NULL, :id, 'T', NULL)", {{"id", "5"}}).size() >
      0);
  // A new token was passed in that lookup and rows came back, yet nothing may be stored for it.
  EXPECT_EQ(Scalar("select count(*) from DC_USER_TOKENS where RT = 'T'"), "0");
  // The id arrives as text, so one that is no number has to end in an empty result and not in a
  // conversion error.
  EXPECT_TRUE(Call("select * from verify_user2(NULL, NULL, NULL, :id, NULL, NULL)",
                   {{"id", "not a number"}})
                  .empty());

  // Outside sign-in names the person; a plain name without a password is refused.
  const std::string external =
      "select * from verify_user2(:name, NULL, :address, NULL, :rt, NULL, NULL, :FT, :FL)";
  EXPECT_EQ(Document(Call(external, {{"name", "@0f8e-uuid@snils"},
                                     {"address", "a"},
                                     {"rt", "token-E"},
                                     {"FT", "15"},
                                     {"FL", "5"}}))
                ->Root()
                ->FindNode("id")
                ->Value(),
            "6");
  EXPECT_TRUE(
      Call(external, {{"name", "ivan"}, {"address", "a"}, {"rt", "R"}, {"FT", "15"}, {"FL", "5"}})
          .empty());
  EXPECT_EQ(Scalar("select USER_ID from DC_USER_TOKENS where RT = 'token-E'"), "6");
}

TEST_F(SignInProceduresTest, WebAdministratorSignsInAndRefreshes) {
  Exec("insert into DC_USER_MODULES values (-1, 'app.admin', 1)");
  // The procedure takes an address and two tokens but no password, so the caller has to check the
  // password before it. The administrator's modules are the rows stored under user id -1.
  const Rows rows =
      Call("select * from verify_admin2(:address, :rt, NULL)", {{"address", "a"}, {"rt", "ADM"}});
  auto doc = Document(rows);
  EXPECT_EQ(doc->Root()->FindNode("id")->Value(), "Веб-администратор");
  EXPECT_EQ(doc->Root()->FindNode("key_id")->Value(), "7");
  EXPECT_EQ(doc->Root()->FindNode("modules")->GetChild(0)->GetAttribute("name"), "app.admin");
  const std::string refresh = "select * from verify_admin2(:address, :rt, :old_rt)";
  EXPECT_FALSE(Call(refresh, {{"address", "a"}, {"rt", "ADM2"}, {"old_rt", "ADM"}}).empty());
  // The call before replaced ADM with ADM2, so a second use of ADM finds nothing.
  EXPECT_TRUE(Call(refresh, {{"address", "a"}, {"rt", "ADM3"}, {"old_rt", "ADM"}}).empty());
  // A user's token is not the administrator's.
  AddUser(5, "ivan", FormsOf(kPassword).md5);
  SignIn("ivan", kPassword, "USER-RT");
  EXPECT_TRUE(Call(refresh, {{"address", "a"}, {"rt", "X"}, {"old_rt", "USER-RT"}}).empty());
  // With all arguments NULL it still answers the administrator's data, like the lookup of a user
  // by id.
  EXPECT_FALSE(Call("select * from verify_admin2(NULL, NULL, NULL)", {}).empty());
}

}  // namespace
}  // namespace morvanta
