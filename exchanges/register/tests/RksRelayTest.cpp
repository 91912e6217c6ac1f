// The pupil register's relays run as requests (a pooled connection, the
// caller's user and address) on a school database with its file and
// preschool databases, against a fake register on 127.0.0.1 that checks
// every signature with the openssl program.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <mutex>
#include <string>
#include <vector>

#include "exchanges/regional/tests/RegionTestKit.h"
#include "exchanges/register/RksHandlerUnit.h"
#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Streams.h"
#include "server/ServerSettings.h"
#include "server/SignIn.h"
#include "server/qvDataConnections.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FakeClock.h"
#include "testkit/HttpPeer.h"

namespace morvanta {
namespace {

using regiontest::InstallKey;
using regiontest::PublicKeyFile;
using regiontest::QueryValue;
using regiontest::Xml;
using testkit::HttpPeer;
using testkit::HttpReply;
using testkit::HttpRequest;

// The two trailing bytes, 0x01 and 0xff, are not valid UTF-8 text, so a scan that passed through a
// character conversion on its way from the database would no longer match EncodeBase64(kScanA).
constexpr const char* kScanA = "скан паспорта\x01\xff";
constexpr const char* kScanB = "скан СНИЛС";

// Wraps the fields of a person in the nesting that the relays walk down, Envelope > Body >
// response > person_reply. The S: prefix differs from the soapenv: prefix of the requests, and
// some tests answer with bare names, so the lookup must not depend on one prefix.
std::string PersonReplyEnvelope(const std::string& inner) {
  return Xml(
      "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body><response>"
      "<person_reply>" +
      inner + "</person_reply></response></S:Body></S:Envelope>");
}

// The password element carries the number of a sign-in record (a LOG row), not a secret word; "0"
// leaves the decision to the signed-in user. The id may bear an "mg:" prefix for the second kind
// of object. Both texts are inserted without XML escaping, so pass plain values.
std::string FindRequest(const std::string& password, const std::string& id) {
  return Xml(
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:wsdl=\"x\"><soapenv:Header><wsdl:login>u</wsdl:login><wsdl:password>" +
      password + "</wsdl:password></soapenv:Header><soapenv:Body><wsdl:person><id>" + id +
      "</id></wsdl:person></soapenv:Body></soapenv:Envelope>");
}

// Holds a school database with its two sibling databases and a fake register whose four addresses
// record what they receive. A test prepares rows and the next answer, runs a relay through Call,
// then looks at the result, at Requests() and at the call log that the stub procedures leave in
// the database. The answers are members that the peer's callbacks read at the time of the request,
// so a test may change them between calls.
class RksRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    InstallKey(dir_, "rsa2048");
    // Taken before the server address, the limits and, in one test, the call timeout are changed,
    // so that TearDown can put the whole set back.
    saved_ = Settings();
    UseFixtureDatabase(db_);
    MutableSettings().ServerAddress = "10.1.1.1:8080";
    // Three refused records lock an address; the sign-in test relies on this number and on the 15
    // below, which it outlasts by moving the clock 16 minutes.
    MutableSettings().MaxFailAttempts = 3;
    MutableSettings().FailAttempsPeriod = 15;
    TEST_ResetSignIn();
    connection_ = db_.Connect();
    // The relays find the register through this task row, so its uri must be the port that this
    // run's peer listens on.
    AddTaskRow(*connection_, "velistra.rks:update", "uri=" + peer_.BaseUrl());
    // User 5 reaches task 16 through level 1 and passes as a register user. User 6 reaches just
    // task 502 through level 2 and user 7 has no level, so both are refused. LOG row 10 has no
    // closing time and counts as an open sign-in record; row 11 has one and is refused.
    for (const char* sql :
         {"insert into TASKS (TASK_ID) values (16)", "insert into TASKS (TASK_ID) values (502)",
          "insert into LEVELS values (1, 16, 0)", "insert into LEVELS values (2, 502, 0)",
          "insert into USERS (USER_ID, LOGIN) values (5, 'rights')",
          "insert into USERS (USER_ID, LOGIN) values (6, 'only502')",
          "insert into USERS (USER_ID, LOGIN) values (7, 'none')",
          "insert into LUSERS values (5, 1)", "insert into LUSERS values (6, 2)",
          "insert into LOG values (10, current_timestamp, null)",
          "insert into LOG values (11, current_timestamp, current_timestamp)"})
      Exec(sql);
    // Scans live in a database of their own beside the main one. Rows 901 and 902 exist here; the
    // tests use 903 and 999 as ids of files without a row.
    auto blobs = testkit::FirebirdFixture::Connect(db_.SiblingPath("BLOB.FDB"));
    AddBlob(*blobs, 901, kScanA);
    AddBlob(*blobs, 902, kScanB);
    // The signature in the "s" query value covers the request body here and for find_uls, whereas
    // accept_list signs its address instead.
    peer_.OnCall("POST", "/webservice/rks/execute", [this](const HttpRequest& r) {
      Record(r, r.body);
      return HttpReply{200, {}, findAnswer_};
    });
    peer_.OnCall("POST", "/api/rks/find_uls", [this](const HttpRequest& r) {
      Record(r, r.body);
      return ulsReply_;
    });
    // Stores the request directly and not through Record, so badSignatures_ says nothing about
    // feedback calls.
    peer_.OnCall("POST", "/api/rks/feedback", [this](const HttpRequest& r) {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(r);
      return HttpReply{200, {}, Xml("<ok/>")};
    });
    peer_.OnCall("POST", "/api/rks/accept_list", [this](const HttpRequest& r) {
      // The signature covers the address up to "&s=".
      const std::string target = r.target.substr(0, r.target.find("&s="));
      // The signed text is the full address without the signature itself: for a target
      // "/api/rks/accept_list?ou=1&s=AB" it is the peer's base address followed by
      // "/api/rks/accept_list?ou=1".
      Record(r, peer_.BaseUrl() + target);
      return HttpReply{200, {}, queueAnswer_};
    });
  }
  // The settings, the sign-in counters, the connection pool and the content cache outlive the
  // fixture object. Without these resets the next test could meet a locked address or a connection
  // to a database that is gone.
  void TearDown() override {
    MutableSettings() = saved_;
    TEST_ResetSignIn();
    TEST_ResetDatabasePool();
    TEST_ResetContentCache();
  }

  void Exec(const std::string& sql) { SchoolExec(*connection_, sql); }
  // The bytes go in as a parameter because a scan may hold quotes or bytes that would break an SQL
  // literal.
  static void AddBlob(TZConnection& c, int64_t id, const std::string& bytes) {
    TZQuery q;
    q.SetConnection(&c);
    q.SetSQL("insert into BLOBS values (:ID, :VAL)");
    q.ParamByName("ID").SetAsInt64(id);
    q.ParamByName("VAL").SetAsString(bytes);
    q.ExecSQL();
  }
  // RKS_SERIALIZE's rows for every person (or one object id).
  void PersonRows(const std::vector<std::pair<std::string, std::string>>& rows,
                  const std::string& objId = "") {
    // The numbering restarts at 1 for each call, so call this once per object id; the sequence
    // keeps the rows in the order given, which decides the order of elements sent out.
    int seq = 0;
    for (const auto& [path, value] : rows) {
      TZQuery q;
      q.SetConnection(connection_.get());
      q.SetSQL("insert into FX_ROWS values (:P, :S, :PATH, :VAL)");
      // With objId "100" the rows are filed under "RKS_SERIALIZE:100" and serve that person;
      // without one they are filed under the bare name and serve whichever person is asked for.
      q.ParamByName("P").SetAsString(objId.empty() ? "RKS_SERIALIZE" : "RKS_SERIALIZE:" + objId);
      q.ParamByName("S").SetAsInteger(++seq);
      q.ParamByName("PATH").SetAsString(path);
      // The text "<null>" stands for SQL NULL, which keeps it apart from an empty string; CallLog
      // writes nulls the same way in its argument lists.
      if (value == "<null>")
        q.ParamByName("VAL").Clear();
      else
        q.ParamByName("VAL").SetAsString(value);
      q.ExecSQL();
    }
  }
  // Checks the signature before taking the lock, so the slow openssl run does not hold up readers.
  // The request is stored even if the signature is bad, which keeps the request counts right; the
  // bad one is noted by its path for a separate assertion.
  void Record(const HttpRequest& r, const std::string& signedText) {
    const bool good =
        HttpPeer::VerifyRsaSha512(PublicKeyFile(), signedText, QueryValue(r.query, "s"));
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(r);
    if (!good) badSignatures_.push_back(r.path);
  }
  // Returns a copy made under the lock, so a test can walk it while the peer may still be adding
  // requests.
  std::vector<HttpRequest> Requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

  // Runs the handler class T as one request and returns its answer, error text and error class.
  // Parameters are "name=value" strings; an empty userId means nobody is signed in.
  template <class T>
  testing::RequestResult Call(const std::string& userId, const std::string& body = "",
                              std::vector<std::string> params = {},
                              const std::string& address = "127.0.0.1") {
    testing::HandlerRunner runner;
    return runner.RunRequest({.cls = &ContentProviderClass<T>(),
                              .params = std::move(params),
                              .body = body,
                              .userId = userId,
                              .clientAddress = address,
                              .peerAddress = address.substr(0, address.find(" ["))});
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{
      SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}, {"DOU.FDB", "school-dou"}})};
  // Declared after db_ so that it is destroyed first and the connection closes before its database
  // fixture goes away.
  std::unique_ptr<TZConnection> connection_;
  TServerSettings saved_;
  HttpPeer peer_;
  // Guards requests_ and badSignatures_, which the peer's callbacks fill while the test body may
  // be reading.
  std::mutex lock_;
  std::vector<HttpRequest> requests_;
  std::vector<std::string> badSignatures_;
  // A complete answer that leads to saving: status 2 together with a non-empty reg_id. The
  // ld_status goes to the database along with it but is not passed on to the caller.
  std::string findAnswer_ = PersonReplyEnvelope(
      "<status>2</status><reg_id>R-1</reg_id><ld_status>3</ld_status><uls>123-456</uls>"
      "<person_id>100</person_id><documents_status>1</documents_status><alt_name>Иванов "
      "И.</alt_name>");
  // A whole reply and not just a body, so that a test can also set the HTTP status, such as 500.
  HttpReply ulsReply_{200, {}, PersonReplyEnvelope("<uls>555</uls>")};
  std::string queueAnswer_ = "[]";
};

// Who may use the register: the web administrator and users with one of its
// task rights; nothing is sent for anyone else.
TEST_F(RksRelayTest, OnlyUsersWithARegisterRightPass) {
  // Filed without an object id, so the data is there for any person and a refusal can come from
  // the rights check alone.
  PersonRows({{"name_last", "Иванов"}});
  struct Case {
    std::string user;
    std::string error;
  };
  // A signed-in user without the right and a caller who is not signed in get different texts, so
  // the two checks must stay apart.
  for (const Case& c : {Case{GetWebAdminId(), ""}, Case{"5", ""},
                        Case{"6", "Ошибка авторизации или нет достаточных прав доступа"},
                        Case{"7", "Ошибка авторизации или нет достаточных прав доступа"},
                        Case{"", "Отказано в доступе для неавторизованного пользователя"}}) {
    // Counted anew for each case: an allowed user adds exactly one request, a refused one adds
    // none, which shows that the check comes before anything is sent.
    const size_t before = Requests().size();
    const testing::RequestResult r = Call<TRksUlsTask>(c.user, "", {"obj_id=100"});
    EXPECT_EQ(r.error, c.error) << c.user;
    EXPECT_EQ(Requests().size(), before + (c.error.empty() ? 1 : 0)) << c.user;
  }
}

TEST_F(RksRelayTest, TheAccountNumberIsAskedSignedAndStored) {
  // Replaces the row from SetUp with an address that ends in a slash and a SOAPAction line. The
  // relay must not double the slash before "api", and for find_uls the SOAPAction setting must not
  // turn into a header.
  Exec("update DC_TASKS set TASKPARAMS = 'uri=" + peer_.BaseUrl() +
       "/\nSOAPAction=x' where TASK_REF = 'velistra.rks:update'");
  PersonRows({{"name_last", "Иванов"}, {"snils", "123"}});
  // The clock counts days from 1899-12-30, so 46357.5 is noon on 2026-12-01, the time expected in
  // the "at" element below.
  testkit::FakeClock clock(46357.5);
  testkit::ScopedClock scoped(clock);
  testing::RequestResult r = Call<TRksUlsTask>("5", "", {"obj_id=100"});
  ASSERT_EQ(r.error, "");
  // The writer's first element names the reply's root, which JSON leaves out.
  EXPECT_EQ(r.body, "{\"uls\":\"555\"}");
  // One second on, the same question carries another "at" time, so the signed body changes and the
  // two signatures must differ.
  clock.Advance(1000);
  ASSERT_EQ(Call<TRksUlsTask>("5", "", {"obj_id=100"}).error, "");
  const std::vector<HttpRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(badSignatures_.empty());
  // rfind with position 0 tests just the start of the text, so this asks whether the target begins
  // with the given path.
  EXPECT_EQ(sent[0].target.rfind("/api/rks/find_uls?s=", 0), 0u) << "one slash before api";
  EXPECT_NE(QueryValue(sent[0].query, "s"), QueryValue(sent[1].query, "s"));
  EXPECT_EQ(sent[0].Header("SOAPAction"), "");
  rapidjson::Document body;
  body.Parse(sent[0].body.c_str());
  ASSERT_FALSE(body.HasParseError()) << sent[0].body;
  EXPECT_STREQ(body["Envelope"]["at"].GetString(), "2026-12-01 12:00:00");
  EXPECT_STREQ(body["Envelope"]["Body"]["personsList"]["person"]["name_last"].GetString(),
               "Иванов");
  // The arguments are joined by semicolons: object 100 receives the 555 taken from the reply.
  // Asking twice stores twice; an equal value is not filtered out.
  EXPECT_EQ(CallLog(*connection_, "VAL_ADD"),
            (std::vector<CallLogRow>{{"VAL_ADD", "3482;100;555"}, {"VAL_ADD", "3482;100;555"}}));

  struct Case {
    HttpReply reply;
    std::string error;
  };
  // The replies break off at different depths, and each error names the path down to the first
  // element missing. An absent uls is a format error, while an empty one means that the register
  // knows no number for the person.
  const std::vector<Case> cases = {
      {{200, {}, PersonReplyEnvelope("<x/>")},
       "Не найден элемент SOAP > Body > response > person_reply > uls"},
      {{200, {}, PersonReplyEnvelope("<uls/>")},
       "УЛС персоны не удалось найти, необходимо подать заявку в СЕКШ"},
      {{500, {}, ""}, "Ошибка выполнения запроса rks > find_uls: Сетевая ошибка"},
      {{200, {}, "<html/>"}, "Ответ сервера rks > find_uls на запрос не соответствует формату XML"},
      {{200, {}, Xml("<a><Body/></a>")}, "Не найден элемент Envelope"},
      {{200, {}, Xml("<Envelope><Body/></Envelope>")}, "Не найден элемент SOAP > Body > response"},
      {{200, {}, Xml("<Envelope><Body><response/></Body></Envelope>")},
       "Не найден элемент SOAP > Body > response > person_reply"},
  };
  for (const Case& c : cases) {
    ulsReply_ = c.reply;
    EXPECT_EQ(Call<TRksUlsTask>("5", "", {"obj_id=100"}).error, c.error) << c.reply.body;
  }
  EXPECT_EQ(CallLog(*connection_, "VAL_ADD").size(), 2u) << "nothing stored after a failure";
  // An id that is no number fails in the conversion, hence the check on the error class and not on
  // a text.
  EXPECT_EQ(Call<TRksUlsTask>("5", "", {"obj_id=x1"}).errorClass, "EConvertError");
}

// The find relay: the person's data and scans out, signed; the register
// number and account number saved; the answer relayed.
TEST_F(RksRelayTest, FindRelaysThePersonWithItsScansAndSavesTheAnswer) {
  // An element is a scan if its name is file_id or ends in _file_id. A bare comparison of endings
  // would also take profile_id, whose last seven characters are file_id too; 902 has a stored
  // scan, so such a slip would show up as a third file. A repeated id goes out once, 903 goes out
  // though it has no stored row, and a null id is skipped.
  PersonRows({{"name_last", "Иванов"},
              {"documents:document:file_id", "901"},
              {"ext_docs:document:file_id", "901"},
              {"profile_id", "902"},
              {"photo_file_id", "903"},
              {"empty_file_id", "<null>"}});
  testing::RequestResult r = Call<TRksFindRelayTask>(GetWebAdminId(), FindRequest("0", "100"));
  ASSERT_EQ(r.error, "");
  std::vector<HttpRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(badSignatures_.empty());
  // The signature is appended with "&s=" even when no parameter precedes it, so the part before it
  // ends in a bare question mark.
  EXPECT_EQ(sent[0].target.substr(0, sent[0].target.find("&s=")), "/webservice/rks/execute?");
  EXPECT_EQ(sent[0].Header("SOAPAction"), "find");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/xml; charset=utf-8");
  rapidjson::Document body;
  body.Parse(sent[0].body.c_str());
  ASSERT_FALSE(body.HasParseError()) << sent[0].body;
  const auto& files = body["Envelope"]["Body"]["files"];
  ASSERT_TRUE(files.IsArray());
  ASSERT_EQ(files.Size(), 2u) << sent[0].body << " (901 once, 903; profile_id not a file)";
  EXPECT_STREQ(files[0]["id"].GetString(), "901");
  EXPECT_EQ(files[0]["data"].GetString(), EncodeBase64(kScanA));
  EXPECT_STREQ(files[1]["id"].GetString(), "903");
  EXPECT_STREQ(body["Envelope"]["Body"]["personsList"]["person"]["name_last"].GetString(),
               "Иванов");

  // The second argument tells the kinds of object apart: a plain id gives 0, an "mg:" id gives 1
  // and loses its prefix, as "42;1" below shows.
  EXPECT_EQ(CallLog(*connection_, "RKS_SERIALIZE").at(0).args, "100;0");
  // The arguments are the object id, the register number, the kind of object and ld_status; the
  // last is null when the answer has no such element.
  EXPECT_EQ(CallLog(*connection_, "RKS_SAVE_PERSON_ID"),
            (std::vector<CallLogRow>{{"RKS_SAVE_PERSON_ID", "100;R-1;0;3"}}));
  EXPECT_EQ(CallLog(*connection_, "VAL_ADD"),
            (std::vector<CallLogRow>{{"VAL_ADD", "3482;100;123-456"}}));
  EXPECT_EQ(r.contentType, "application/soap+xml");
  TXmlDocument reply;
  reply.LoadFromString(r.body);
  const TXmlNode* response = reply.Root()->FindNode("soap:Body")->FindNode("response");
  ASSERT_NE(response, nullptr) << r.body;
  // The namespace is built from the ServerAddress set in SetUp, so the two must change together.
  EXPECT_EQ(response->GetAttribute("xmlns"), "http://10.1.1.1:8080/webservice/rks/wsdl");
  // The answer is rebuilt and not copied: the elements come in an order of their own, person_id
  // first, and ld_status is left out.
  std::vector<std::string> children;
  for (const TXmlNode* c : response->Children())
    children.push_back(std::string(c->Name()) + "=" + std::string(c->Value()));
  EXPECT_EQ(children,
            (std::vector<std::string>{"person_id=100", "reg_id=R-1", "status=2",
                                      "documents_status=1", "alt_name=Иванов И.", "uls=123-456"}));

  // The second kind of object, forced; status bits that do and do not save.
  struct Case {
    std::string status;
    std::string regId;
    bool saved;
  };
  // Saving needs both a register number and a fitting status. 2 (above) and 32768 save; 1 and 0 do
  // not despite having a number, and 2 without a number does not either.
  for (const Case& c : {Case{"32768", "R-2", true}, Case{"1", "R-3", false}, Case{"2", "", false},
                        Case{"0", "R-4", false}}) {
    findAnswer_ = PersonReplyEnvelope("<status>" + c.status + "</status><reg_id>" + c.regId +
                                      "</reg_id><uls>9</uls><person_id>42</person_id>"
                                      "<documents_status>0</documents_status>");
    // Empties the log so that the exact comparisons below see the rows of this round alone.
    Exec("delete from CALL_LOG");
    r = Call<TRksFindRelayTask>(GetWebAdminId(), FindRequest("", "mg:42"), {"force=1"});
    ASSERT_EQ(r.error, "") << c.status;
    EXPECT_EQ(CallLog(*connection_, "RKS_SERIALIZE").at(0).args, "42;1");
    std::vector<CallLogRow> expected;
    if (c.saved) expected.push_back({"RKS_SAVE_PERSON_ID", "42;" + c.regId + ";1;<null>"});
    EXPECT_EQ(CallLog(*connection_, "RKS_SAVE_PERSON_ID"), expected) << c.status;
    EXPECT_TRUE(CallLog(*connection_, "VAL_ADD").empty()) << "no account number for mg: ids";
    // The status goes back to the caller whether or not anything was saved.
    EXPECT_NE(r.body.find("<status>" + c.status + "</status>"), std::string::npos) << r.body;
  }
  // The caller's force parameter is handed on to the register, ahead of the signature.
  EXPECT_EQ(Requests().back().target.substr(0, Requests().back().target.find("&s=")),
            "/webservice/rks/execute?force=1");
}

// Runs as user 5, who has the right, so that the errors come from the shape of the request or
// answer and not from the access check.
TEST_F(RksRelayTest, FindRequestsAndAnswersLackingPartsGiveTheirTexts) {
  PersonRows({{"name_last", "Иванов"}});
  const std::string envelope =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:wsdl=\"x\">";
  const std::string header =
      "<soapenv:Header><wsdl:login/><wsdl:password>0</wsdl:password>"
      "</soapenv:Header>";
  // The requests grow by one element at a time, so each gets past the check that stopped the one
  // before it. An added required element belongs at its depth in this list.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"не xml", "Запрос не является SOAP запросом"},
      {Xml("<a/>"), "Не найден элемент Envelope"},
      {Xml(envelope + "</soapenv:Envelope>"), "Не найден элемент SOAP > Header"},
      {Xml(envelope + "<soapenv:Header/></soapenv:Envelope>"),
       "Не найден элемент SOAP > Header > wsdl:login"},
      {Xml(envelope + "<soapenv:Header><wsdl:login/></soapenv:Header></soapenv:Envelope>"),
       "Не найден элемент SOAP > Header > wsdl:password"},
      {Xml(envelope + header + "</soapenv:Envelope>"), "Не найден элемент SOAP > Body"},
      {Xml(envelope + header + "<soapenv:Body/></soapenv:Envelope>"),
       "Не найден элемент SOAP > Body > wsdl:person"},
      {Xml(envelope + header + "<soapenv:Body><wsdl:person/></soapenv:Body></soapenv:Envelope>"),
       "Не найден элемент SOAP > Body > wsdl:person > id"},
  };
  for (const auto& [body, error] : requests)
    EXPECT_EQ(Call<TRksFindRelayTask>("5", body).error, error) << body;
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Call<TRksFindRelayTask>("5", "").error, "") << "no body, nothing done";

  // The last answer has status 2 and a register number and would qualify for saving, but lacks
  // documents_status. Together with the empty save log at the end this shows that the answer is
  // read in full before anything is stored.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"<html/>", "Ответ сервера rks > find на запрос не соответствует формату XML"},
      {Xml("<Envelope><Body><response/></Body></Envelope>"),
       "Не найден элемент SOAP > Body > response > person_reply"},
      {PersonReplyEnvelope("<status>2</status><reg_id>R</reg_id><person_id>1</person_id>"),
       "Не найден элемент SOAP > Body > response > person_reply > documents_status"},
  };
  for (const auto& [answer, error] : answers) {
    findAnswer_ = answer;
    EXPECT_EQ(Call<TRksFindRelayTask>("5", FindRequest("0", "100")).error, error) << answer;
  }
  // Refusals of the register, with and without a body of their own.
  for (const std::string& refusal :
       {std::string("{\"code\":7,\"text\":\"Нет доступа\"}"), std::string()}) {
    // Takes the place of the callback from SetUp for this address, so findAnswer_ plays no part
    // from here on.
    peer_.On("POST", "/webservice/rks/execute", HttpReply{500, {}, refusal});
    const std::string error = Call<TRksFindRelayTask>("5", FindRequest("0", "100")).error;
    EXPECT_EQ(error.rfind("Ошибка выполнения запроса rks > find: ", 0), 0u) << error;
    // The register's own words must reach the caller inside the error. For the empty refusal find
    // returns 0, so there the prefix check above carries the test.
    EXPECT_NE(error.find(refusal), std::string::npos) << error;
  }
  EXPECT_TRUE(CallLog(*connection_, "RKS_SAVE_PERSON_ID").empty());
}

// Sign-in records: open ones pass, refused ones count against the client's
// address; over the limit even an open record is refused from there.
TEST_F(RksRelayTest, SignInRecordsAreCheckedAndCountedPerAddress) {
  PersonRows({{"name_last", "Иванов"}});
  testkit::FakeClock clock(46357.5);
  testkit::ScopedClock scoped(clock);
  const std::string a = "10.0.0.1";
  const std::string b = "10.0.0.2";
  // "0" and a text that is no number ask for a signed-in user instead.
  EXPECT_EQ(Call<TRksFindRelayTask>("", FindRequest("0", "100"), {}, a).error,
            "Отказано в доступе для неавторизованного пользователя");
  EXPECT_EQ(Call<TRksFindRelayTask>("", FindRequest("x", "100"), {}, a).error,
            "Отказано в доступе для неавторизованного пользователя");
  EXPECT_EQ(Call<TRksFindRelayTask>("", FindRequest("10", "100"), {}, a).error, "");
  // A negative number, a number without a LOG row and a closed record. These three refusals use up
  // the limit of 3 for address a.
  for (const char* record : {"-5", "999", "11"})
    EXPECT_EQ(Call<TRksFindRelayTask>("", FindRequest(record, "100"), {}, a).error,
              "Ошибка авторизации")
        << record;
  // The same record 10 passed a moment ago; now the address is locked, and the text does not tell
  // a lock from a bad record. Address b, with a count of its own, still gets through.
  EXPECT_EQ(Call<TRksFindRelayTask>("", FindRequest("10", "100"), {}, a).error,
            "Ошибка авторизации");
  EXPECT_EQ(Call<TRksFindRelayTask>("", FindRequest("10", "100"), {}, b).error, "");
  // The clock takes milliseconds: 16 minutes is 960000, just past the period of 15, so the
  // refusals no longer count.
  clock.Advance(16LL * 60 * 1000);
  EXPECT_EQ(Call<TRksFindRelayTask>("", FindRequest("10", "100"), {}, a).error, "");

  // Forwarded-for values are the client's own words: a new one for every
  // guess neither escapes the count nor a lock already earned.
  clock.Advance(16LL * 60 * 1000);
  // Three different tails on one peer address must add up to one count of 3. If the count went by
  // the whole client address, each would stand at 1 and the open record below would pass.
  for (const char* forwarded : {" [1.1.1.1]", " [2.2.2.2]", " [3.3.3.3 / 4.4.4.4]"})
    EXPECT_EQ(Call<TRksFindRelayTask>("", FindRequest("999", "100"), {}, a + forwarded).error,
              "Ошибка авторизации");
  EXPECT_EQ(Call<TRksFindRelayTask>("", FindRequest("10", "100"), {}, a + " [5.5.5.5]").error,
            "Ошибка авторизации");
  // The reverse case: b names the locked address in its tail and is still judged by its own peer
  // address.
  EXPECT_EQ(Call<TRksFindRelayTask>("", FindRequest("10", "100"), {}, b + " [10.0.0.1]").error, "");
}

TEST_F(RksRelayTest, FeedbackSendsCorrectionsWithScans) {
  // The ext_docs entry of type 1384 is the SNILS scan. Its serie "X" is there to prove that it is
  // dropped, while the passport keeps its "AB".
  PersonRows({{"person_id", "100"},
              {"type_id", "1"},
              {"name_last", "Иванов"},
              {"name_first", "Иван"},
              {"name_mid", "<null>"},
              {"birth_date", "2015-01-02"},
              {"snils", "112-233"},
              {"sex", "1"},
              {"documents:document:type", "5"},
              {"documents:document:serie", "AB"},
              {"documents:document:number", "77"},
              {"documents:document:issue_date", "2020-01-01"},
              {"documents:document:file_name", "p.pdf"},
              {"documents:document:file_id", "901"},
              {"ext_docs:document:type", "1384"},
              {"ext_docs:document:serie", "X"},
              {"ext_docs:document:file_id", "902"}},
             "100");
  // A second person whose SNILS scan is lost.
  PersonRows({{"person_id", "200"},
              {"type_id", "1"},
              {"name_last", "Петров"},
              {"name_first", "Пётр"},
              {"name_mid", ""},
              {"birth_date", "2015-01-02"},
              {"snils", "9"},
              {"sex", "1"},
              {"ext_docs:document:type", "1384"},
              {"ext_docs:document:file_id", "999"}},
             "200");
  const std::string one = "[{\"id\":\"100\",\"text\":\"Исправьте отчество\"}]";
  testing::RequestResult r = Call<TRksFeedbackTask>("5", one);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.body, "\"\"");
  std::vector<HttpRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("SOAPAction"), "feedback");
  TXmlDocument doc;
  doc.LoadFromString(sent[0].body);
  const TXmlNode* body = doc.Root()->FindNode("soap:Body");
  ASSERT_NE(body, nullptr) << sent[0].body;
  EXPECT_EQ(body->FindNode("wsdl:ou")->FindNode("name")->Value(), "Школа №1");
  const TXmlNode* person = body->FindNode("wsdl:personsList")->FindNode("person");
  EXPECT_EQ(person->FindNode("text")->Value(), "Исправьте отчество");
  EXPECT_EQ(person->FindNode("snils")->Value(), "112-233");
  const TXmlNode* attachments = person->FindNode("attachments");
  // The attachments follow the order of the rows: the passport from documents first, then the
  // SNILS scan from ext_docs.
  ASSERT_EQ(attachments->ChildCount(), 2);
  const TXmlNode* passport = attachments->GetChild(0);
  EXPECT_EQ(passport->GetAttribute("serie"), "AB");
  EXPECT_EQ(passport->GetAttribute("date"), "2020-01-01");
  EXPECT_EQ(passport->Value(), EncodeBase64(kScanA));
  EXPECT_EQ(attachments->GetChild(1)->GetAttribute("serie"), "") << "SNILS scans have no serie";
  EXPECT_EQ(attachments->GetChild(1)->Value(), EncodeBase64(kScanB));

  // The first person is complete, yet the lost scan of the second stops the whole batch: the
  // request count checked at the end of the test is still 1, so nobody is sent in part.
  const std::string both = "[{\"id\":\"100\",\"text\":\"a\"},{\"id\":\"200\",\"text\":\"b\"}]";
  EXPECT_EQ(Call<TRksFeedbackTask>("5", both).error,
            "При указанном номере СНИЛС должен быть прикреплен его скан (Петров Пётр)");
  // File 999 has no row in the scan database; the loss goes to the log, while the caller is told
  // which person lacks a scan.
  EXPECT_NE(dir_.Read("logs/0000.log").find("Файл документа 999 утрачен"), std::string::npos);
  testing::RequestResult noId = Call<TRksFeedbackTask>("5", "[{\"text\":\"a\"}]");
  EXPECT_EQ(noId.error, "Некорректный формат запроса, необходимо обновить Morvanta");
  EXPECT_EQ(noId.errorClass, "EConvertError");
  EXPECT_EQ(Requests().size(), 1u);
}

// A preschool pupil for the queue: institution, groups, the pupil with a
// document of docType and a relative.
void AddPreschoolPupil(TZConnection& dou, int64_t id, int64_t docType, const std::string& last) {
  // The id serves as a prefix, so pupils do not collide: 71 yields objects 711 to 714 above the
  // pupil, 716 for the relative and 717 for the document. The third value in LINKS is the parent
  // object, which gives the chain 711 > 712 > 713 > 714 > 71, with 716 and 717 below 71.
  const std::string i = std::to_string(id);
  const std::vector<std::string> sql = {
      "insert into LINKS values (" + i + "1, " + i + "1, null, 2, null, null)",
      "insert into LINKS values (" + i + "2, " + i + "2, " + i + "1, 7, null, null)",
      "insert into LINKS values (" + i + "3, " + i + "3, " + i + "2, 8, null, null)",
      "insert into VALL values (" + i + "3, 49, 36, 0)",
      "insert into LINKS values (" + i + "4, " + i + "4, " + i + "3, 9, null, null)",
      "insert into LINKS values (" + i + "5, " + i + ", " + i + "4, 10, null, null)",
      "insert into VALS values (" + i + ", 55, '" + last + "', 0)",
      "insert into VALS values (" + i + ", 56, 'Маша', 0)",
      "insert into VALD values (" + i + ", 89, '2021-03-04', 0)",
      "insert into VALL values (" + i + ", 88, 182, 0)",
      "insert into LINKS values (" + i + "6, " + i + "6, " + i + ", 20, null, null)",
      "insert into VALS values (" + i + "6, 128, 'Мама', 0)",
      "insert into VALS values (" + i + "6, 129, 'Анна', 0)",
      "insert into LINKS values (" + i + "7, " + i + "7, " + i + ", 79, null, null)",
      "insert into VALL values (" + i + "7, 441, " + std::to_string(docType) + ", 0)",
      "insert into VALS values (" + i + "7, 559, 'N" + i + "', 0)",
      "insert into VALD values (" + i + "7, 560, '2021-04-05', 0)",
      "insert into VALL values (" + i + "7, 614, 1982, 0)",
  };
  for (const std::string& s : sql) SchoolExec(dou, s);
}

TEST_F(RksRelayTest, TheQueueChecksApplicantsAndAddsPreschoolPupils) {
  // The register sends a missing middle name as the text "null" and a missing SNILS as an empty
  // string. Both must reach the acceptance check as SQL nulls, as its logged arguments show.
  queueAnswer_ =
      "[{\"name_last\":\"Сидоров\",\"name_first\":\"Сидор\",\"name_mid\":\"null\","
      "\"birth_date\":\"2016-05-06\",\"snils\":\"\",\"obj_id\":\"C1\",\"obj_uuid\":\"U1\","
      "\"doc_type\":\"11\",\"doc_date\":\"2017-01-01\",\"doc_number\":\"77\"}]";
  auto dou = testkit::FirebirdFixture::Connect(db_.SiblingPath("DOU.FDB"));
  // The document types are translated for the queue: 1370 comes out as "11" and 11343 as "31".
  AddPreschoolPupil(*dou, 71, 1370, "Котова");
  AddPreschoolPupil(*dou, 72, 11343, "Лисина");
  AddPreschoolPupil(*dou, 73, 1370, "Есть");
  // Canned results of the acceptance check, found by object id. Preschool pupils are checked under
  // their id with a "D" in front, so this row makes pupil 73 known to the school and keeps it out
  // of the list.
  Exec("insert into FX_ACCEPT values ('D73', 2, 1)");
  // The applicant from the register stays in the list although it is found; the 1 and 0 come back
  // as "exists" and "match_fio".
  Exec("insert into FX_ACCEPT values ('C1', 1, 0)");
  for (const char* sql :
       {"insert into FX_LISTVALS values (25, 1, null, 'Школьная', 0, 2141)",
        "insert into FX_LISTVALS values (25, 2, null, 'Колледж', 0, 2142)",
        "insert into FX_LISTVALS values (143, 3, 'T3', 'Паспорт', 0, null)",
        "insert into PARAMS (PARAM_ID, TYPE_ID, EDIT_MASK) values (55, 1, '^[А-Я]+$')"})
    Exec(sql);
  testkit::FakeClock clock(46357.5);
  testkit::ScopedClock scoped(clock);
  testing::RequestResult r = Call<TRksQueueTask>("5");
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(badSignatures_.empty());
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(QueryValue(Requests()[0].query, "ou"), "1");
  rapidjson::Document reply;
  reply.Parse(r.body.c_str());
  ASSERT_FALSE(reply.HasParseError()) << r.body;
  const auto& persons = reply["persons"];
  // One applicant from the register comes first, followed by pupils 71 and 72.
  ASSERT_EQ(persons.Size(), 3u) << r.body << " (the pupil the check knows is left out)";
  EXPECT_STREQ(persons[0]["exists"].GetString(), "1");
  EXPECT_STREQ(persons[0]["match_fio"].GetString(), "0");
  EXPECT_STREQ(persons[0]["obj_uuid"].GetString(), "U1");
  EXPECT_STREQ(persons[1]["obj_id"].GetString(), "D71");
  EXPECT_STREQ(persons[1]["doc_type"].GetString(), "11");
  EXPECT_STREQ(persons[1]["rel_name_first"].GetString(), "Анна");
  EXPECT_STREQ(persons[1]["sex"].GetString(), "1");
  // Preschool pupils have no request date in the rows above; the expected value is the day of the
  // fake clock.
  EXPECT_STREQ(persons[1]["request_date"].GetString(), "2026-12-01");
  EXPECT_STREQ(persons[2]["doc_type"].GetString(), "31");
  EXPECT_STREQ(reply["stages"][0]["value"].GetString(), "Школьная");
  EXPECT_STREQ(reply["doc_types"][0]["id"].GetString(), "T3");
  EXPECT_STREQ(reply["regexp"].GetString(), "^[А-Я]+$");
  const std::vector<CallLogRow> checks = CallLog(*connection_, "RKS_ACCEPT_CHECK");
  // All four candidates are checked, pupil 73 included, since it is the check's result that
  // removes it.
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].args, "Сидоров;Сидор;<null>;2016-05-06;<null>;C1;U1;11;2017-01-01;77");

  // The licence status selects which of the two stage rows is offered: "Школьная" before this
  // update, "Колледж" after it.
  Exec("update OU_LICENCE_TYPE set STATUS = 'C'");
  r = Call<TRksQueueTask>("5");
  ASSERT_EQ(r.error, "");
  // Parsing again replaces the whole tree, so the persons reference taken above must not be used
  // from here on.
  reply.Parse(r.body.c_str());
  EXPECT_STREQ(reply["stages"][0]["value"].GetString(), "Колледж");
}

// A preschool database that stops answering costs the request the call
// deadline of the school's own connection, never the worker for good.
TEST_F(RksRelayTest, AHungPreschoolDatabaseEndsAtTheCallDeadline) {
  auto dou = testkit::FirebirdFixture::Connect(db_.SiblingPath("DOU.FDB"));
  AddPreschoolPupil(*dou, 71, 1370, "Котова");
  // Busy for half a minute a call: long past the deadline, yet bounded.
  dou->ExecuteDirect(
      "create or alter procedure ADR_GET (KIND integer, OBJ_ID bigint)\n"
      "returns (VAL varchar(500))\n"
      "as\n"
      "declare busy_until timestamp;\n"
      "begin\n"
      "  busy_until = dateadd(30 second to cast('NOW' as timestamp));\n"
      "  while (cast('NOW' as timestamp) < busy_until) do VAL = null;\n"
      "  for select VAL from FX_ADR where KIND = :KIND and OBJ_ID = :OBJ_ID into :VAL do\n"
      "    suspend;\n"
      "end");
  // Gives up the test's own connection before the request opens one to the same database.
  dou.reset();
  // Far below the 30 seconds that the procedure stays busy, so the call ends by the deadline and
  // not by finishing.
  MutableSettings().DatabaseCallTimeout = 3;
  // Comes after the new timeout so that the request does not get a pooled connection opened under
  // the old one.
  TEST_ResetDatabasePool();
  const testing::RequestResult r = Call<TRksQueueTask>("5");
  // A database that hangs fails the request, unlike a preschool database that cannot be reached by
  // name, which the queue logs and passes over.
  EXPECT_NE(r.error.find("did not answer within 3 s"), std::string::npos) << r.error;
}

TEST(RksNames, ThePreschoolDatabaseLiesBesideTheMainOne) {
  // The directory is kept and "BASE." is matched in either case, while the result is written in
  // capitals. A name without "BASE." gives an empty string, the sign that there is no preschool
  // database.
  EXPECT_EQ(PreschoolDatabaseName("/data/school/BASE.FDB"), "/data/school/DOU.FDB");
  EXPECT_EQ(PreschoolDatabaseName("/data/school/base.fdb"), "/data/school/DOU.FDB");
  EXPECT_EQ(PreschoolDatabaseName("/data/school/MAIN.FDB"), "");
  EXPECT_EQ(PreschoolDatabaseName("FDB"), "");
}

// A main database whose name carries no "BASE.": no file database for the
// relays that send scans, no preschool database for the queue.
TEST_F(RksRelayTest, WithoutBaseInTheNameScansAndPreschoolPupilsAreOutOfReach) {
  // Has no sibling databases. The users and the task row from SetUp exist in db_ alone, so the row
  // is added again here and the calls run as the web administrator.
  testkit::FirebirdFixture main(SchoolOptions("MAIN.FDB"));
  UseFixtureDatabase(main);
  auto c = main.Connect();
  AddTaskRow(*c, "velistra.rks:update", "uri=" + peer_.BaseUrl());
  const char* kNoBase = "Имя базы данных не является BASE.FDB, формирование выгрузки невозможно";
  EXPECT_EQ(Call<TRksFindRelayTask>(GetWebAdminId(), FindRequest("0", "1")).error, kNoBase);
  EXPECT_EQ(Call<TRksFeedbackTask>(GetWebAdminId(), "[{\"id\":\"1\"}]").error, kNoBase);
  // Must stand before the queue call, which does ask the register and would add a request.
  EXPECT_TRUE(Requests().empty());
  // The queue needs no scans, so it goes on without the preschool database: the register's empty
  // list gives empty persons, and the skipped part leaves a line in the log.
  const testing::RequestResult r = Call<TRksQueueTask>(GetWebAdminId());
  ASSERT_EQ(r.error, "");
  EXPECT_NE(r.body.find("\"persons\":[]"), std::string::npos) << r.body;
  EXPECT_NE(
      dir_.Read("logs/0000.log").find("Проблемы с подключением к базе данных ДОУ, пропускаем"),
      std::string::npos);
}

}  // namespace
}  // namespace morvanta
