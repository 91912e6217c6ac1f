// The card operator's service run as requests (a pooled connection, the
// caller's user, rights and address) against a fake card service and a fake
// register on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "exchanges/regional/tests/RegionTestKit.h"
#include "exchanges/register/SmartCardsServiceProvider.h"
#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "server/ServerSettings.h"
#include "server/SignIn.h"
#include "server/qvDataConnections.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/HttpPeer.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using regiontest::InstallKey;
using regiontest::QueryValue;
using testkit::HttpReply;
using testkit::HttpRequest;

TEST(AddPersonDocuments, RecordsBecomeAnArrayOrFail) {
  TXmlDocument doc;
  TXmlNode* documents = doc.Root();
  documents->SetName("documents");
  AddPersonDocuments(*documents, "1|10|AB|123|2010-01-01;2|20|CD|456|2015-05-05|extra|");
  EXPECT_EQ(doc.GetXml().substr(doc.GetXml().find("<documents")),
            "<documents json:array=\"1\"><document><id>1</id><type>10</type><serie>AB</serie>"
            "<number>123</number><issue_date>2010-01-01</issue_date></document><document><id>2"
            "</id><type>20</type><serie>CD</serie><number>456</number><issue_date>2015-05-05"
            "</issue_date></document></documents>");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1|10|AB|123", "Недопустимый формат сведений о документе"},
      {"1|10|AB|123|2010-01-01|;;2|20|CD|456|2015", "Недопустимый формат сведений о документе"},
      {"1|10|A\tB|123|2010-01-01", "Недопустимый служебный символ в одном из полей документа"},
  };
  for (const auto& [text, error] : bad) {
    TXmlDocument d;
    try {
      AddPersonDocuments(*d.Root(), text);
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), error) << text;
    }
  }
}

TEST(CardServiceBase, CutAfterThePathThenCard) {
  EXPECT_EQ(CardServiceBase("http://h/x/api/velistrum/food"), "http://h/x/api/velistrum/card/");
  EXPECT_EQ(CardServiceBase("http://h/api/velistrum/"), "http://h/api/velistrum/card/");
  EXPECT_THROW(CardServiceBase("http://h/api/food/"), Exception);
}

std::string Request(const std::string& person, const std::string& password = "10",
                    const std::string& prefix = "soapenv") {
  return "<?xml version=\"1.0\"?><" + prefix + ":Envelope xmlns:" + prefix +
         "=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:wsdl=\"urn:x\"><" + prefix +
         ":Header><wsdl:login>op</wsdl:login><wsdl:password>" + password + "</wsdl:password></" +
         prefix + ":Header><" + prefix + ":Body><wsdl:person>" + person + "</wsdl:person></" +
         prefix + ":Body></" + prefix + ":Envelope>";
}

constexpr const char* kPerson = "<id>100</id><rfid>A1B2</rfid><carddata>77-01</carddata>";

class SmartCardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    InstallKey(dir_, "rsa2048");
    saved_ = Settings();
    UseFixtureDatabase(db_);
    MutableSettings().ServerAddress = "10.1.1.1:8080";
    MutableSettings().MaxFailAttempts = 3;
    MutableSettings().FailAttempsPeriod = 15;
    TEST_ResetSignIn();
    SetCredentialPassPhrase("card-test-phrase");
    Credentials(EncryptText("card-login", "card-secret"));
    connection_ = db_.Connect();
    AddTaskRow(*connection_, "velistra.rks:update", "uri=" + register_.BaseUrl());
    AddTaskRow(*connection_, "food_benefits:default",
               "uri=" + cards_.BaseUrl() + "/api/velistrum/food\nlogin=meal\npassword=meal-pw");
    for (const char* sql :
         {"insert into LOG values (10, current_timestamp, null)",
          "insert into LOG values (11, current_timestamp, current_timestamp)",
          "insert into FX_PERSDATA (OBJ_ID, PERSON_TYPE, NAME_LAST, ULS, DOCUMENTS, REG_ID) values "
          "(100, 10, 'Иванов', null, '1|10|AB|123|2010-01-01;2|20|CD|456|2015-05-05', 'R-1')",
          "insert into FX_PERSDATA (OBJ_ID, PERSON_TYPE, NAME_LAST, ULS, SCHOOL_ID, REG_ID, "
          "BENEFIT_FROM) values (200, 1014, 'Петрова', '555-01', 1, 'R-2', '2026-09-01')",
          "insert into FX_ROWS values ('RKS_SERIALIZE', 1, 'name_last', 'Иванов')"})
      SchoolExec(*connection_, sql);
    cards_.OnCall("POST", "*", [this](const HttpRequest& r) {
      std::lock_guard<std::mutex> g(lock_);
      cardCalls_.push_back(r);
      const std::string op = r.path.substr(r.path.find("/api/velistrum/") + 15);
      auto it = cardReplies_.find(op);
      return it != cardReplies_.end() ? it->second : HttpReply{404, {}, "{}"};
    });
    register_.OnCall("POST", "/api/rks/find_uls", [this](const HttpRequest&) { return uls_; });
    cardReplies_["card/create/"] = {
        200, {}, R"({"status":"0","carddata":"C-1","notes":{"a":"1","b":"2"}})"};
    cardReplies_["card/spare/"] = {200, {}, R"({"status":"0","carddata":"T-1"})"};
    cardReplies_["card/replace/"] = {
        200, {}, R"({"status":"0","carddata":"R-1","notes":{"x":"y"}})"};
    cardReplies_["card/return/"] = {200, {}, R"({"status":"0"})"};
    cardReplies_["card/update/"] = {200, {}, R"({"status":"0"})"};
    cardReplies_["card/create2"] = {200, {}, R"({"status":"3","text":"проверка"})"};
    cardReplies_["card/find/bycardrfid"] = {200, {}, R"({"users":[{"id":"100"}]})"};
    cardReplies_["card/find/bycardnumber"] = {200, {}, R"({"status":"0","users":[]})"};
    cardReplies_["getcustomerbyorganization"] = {
        200, {}, R"({"data":{"customer":{"inn":"7701","shortName":"Комбинат","kpp":"01"}}})"};
  }
  void TearDown() override {
    MutableSettings() = saved_;
    TEST_ResetSignIn();
    TEST_ResetDatabasePool();
  }

  void Credentials(const std::string& stored) {
    dir_.Write("settings.ini", "[System]\nCardServiceCredentials=" + stored + "\n");
  }
  template <class T>
  testing::RequestResult Call(const std::string& body, const std::string& userId = "",
                              TAccessList access = {}, std::vector<std::string> params = {}) {
    testing::HandlerRunner runner;
    return runner.RunRequest({.cls = &ContentProviderClass<T>(),
                              .params = std::move(params),
                              .body = body,
                              .userId = userId,
                              .accessList = std::move(access),
                              .soap = true});
  }
  std::vector<HttpRequest> CardCalls() {
    std::lock_guard<std::mutex> g(lock_);
    return cardCalls_;
  }
  std::vector<std::string> Calls(const std::string& proc) {
    std::vector<std::string> args;
    for (const CallLogRow& row : CallLog(*connection_, proc)) args.push_back(row.args);
    return args;
  }
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions()};
  std::unique_ptr<TZConnection> connection_;
  TServerSettings saved_;
  testkit::HttpPeer cards_, register_;
  std::mutex lock_;
  std::vector<HttpRequest> cardCalls_;
  std::map<std::string, HttpReply> cardReplies_;
  HttpReply uls_{200,
                 {},
                 "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"urn:s\"><S:Body><response>"
                 "<person_reply><uls>123-456</uls></person_reply></response></S:Body>"
                 "</S:Envelope>"};
  const TAccessList cardRights_{{"app.odb(475)", 1}};
};

// A signed-in operator issues a main card: the account number is looked up
// and kept, the card service gets the person with its documents and the
// credentials, and the issued card and its notes are stored.
TEST_F(SmartCardsTest, ANewCardForASignedInOperator) {
  const testing::RequestResult r = Call<TNewCardProvider>(Request(kPerson), "5", cardRights_);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(CardCalls().size(), 1u);
  const HttpRequest call = CardCalls()[0];
  EXPECT_EQ(call.path, "/api/velistrum/card/create/");
  EXPECT_EQ(call.Header("Authorization"), "Basic Y2FyZC1sb2dpbjpjYXJkLXNlY3JldA==");
  EXPECT_EQ(
      call.body.substr(0, 132),
      R"({"suid":"100","rfid":"A1B2","carddata":"77-01","person_type":"10","name_last":"Иванов","uls":"123-456","documents":[{"id":"1",)");
  EXPECT_EQ(Calls("SCARDS_CARD_SET"), std::vector<std::string>{"100;0;C-1;5"});
  EXPECT_EQ(Calls("VAL_ADD"), (std::vector<std::string>{"3482;100;123-456", "2921;100;a=1\rb=2"}));
  EXPECT_NE(r.body.find("<uls>123-456</uls>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<carddata>C-1</carddata>"), std::string::npos);
  EXPECT_EQ(r.contentType, "application/soap+xml");
  const std::string journal = Journal();
  EXPECT_NE(journal.find("Авторизация основной карты доступа: персона 100, карта 77-01"),
            std::string::npos);
  for (const char* secret : {"card-login", "card-secret", "meal-pw"})
    EXPECT_EQ(journal.find(secret), std::string::npos) << secret;
}

// A workstation without a session names an open sign-in record; a register
// that refuses leaves the number out and its text in uls_message.
TEST_F(SmartCardsTest, ASignInRecordAndARefusingRegister) {
  uls_ = {500, {}, R"({"code":1,"text":"X"})"};
  const testing::RequestResult r = Call<TNewCardProvider>(Request(kPerson, "10"));
  ASSERT_EQ(r.error, "");
  EXPECT_NE(r.body.find("<uls_message>X</uls_message>"), std::string::npos) << r.body;
  EXPECT_NE(CardCalls().at(0).body.find(R"("uls":"")"), std::string::npos);
  EXPECT_EQ(Calls("SCARDS_CARD_SET"), std::vector<std::string>{"100;0;C-1;<null>"});
  EXPECT_EQ(Calls("VAL_ADD"), std::vector<std::string>{"2921;100;a=1\rb=2"});
}

// Refused operators and incomplete requests never reach the card service.
TEST_F(SmartCardsTest, RefusalsComeBeforeTheCardService) {
  struct Case {
    std::string body, user;
    TAccessList access;
    std::string error;
  };
  const std::string noRights = "Нет доступа для работы с картами";
  const std::string missing = "Не найден элемент SOAP > ";
  const std::vector<Case> cases = {
      {Request(kPerson), "5", {{"app.odb(475)", 0}, {"app.odb(543)", 2}}, noRights},
      {Request(kPerson), "5", {{"app.odb", 1}}, noRights},
      {Request(kPerson, "11"), "", {}, "Ошибка авторизации"},
      {Request(kPerson, "abc"), "", {}, "Ошибка авторизации"},
      {Request(kPerson, "-10"), "", {}, "Ошибка авторизации"},
      {"не XML", "5", cardRights_, "Запрос не является SOAP запросом"},
      {"<?xml version=\"1.0\"?><Request/>", "5", cardRights_, "Не найден элемент Envelope"},
      {"<Envelope><Body/></Envelope>", "5", cardRights_, missing + "Header"},
      {"<Envelope><Header><wsdl:password/></Header></Envelope>", "5", cardRights_,
       missing + "Header > wsdl:login"},
      {"<Envelope><Header><wsdl:login/></Header></Envelope>", "5", cardRights_,
       missing + "Header > wsdl:password"},
      {"<Envelope><Header><wsdl:login/><wsdl:password/></Header></Envelope>", "5", cardRights_,
       missing + "Body"},
      {"<Envelope><Header><wsdl:login/><wsdl:password/></Header><Body/></Envelope>", "5",
       cardRights_, missing + "Body > wsdl:person"},
      {Request("<id>100</id><carddata>1</carddata>"), "5", cardRights_,
       missing + "Body > wsdl:person > rfid"},
      {Request("<wsdl:id>100</wsdl:id><rfid/><carddata/>"), "5", cardRights_,
       missing + "Body > wsdl:person > id"},
  };
  for (const Case& c : cases) {
    const testing::RequestResult r = Call<TNewCardProvider>(c.body, c.user, c.access);
    EXPECT_EQ(r.error, c.error) << c.body;
  }
  EXPECT_TRUE(CardCalls().empty());
  // An address over the limit is refused even for an open record.
  EXPECT_EQ(Call<TNewCardProvider>(Request(kPerson, "10")).error, "Ошибка авторизации");
  EXPECT_TRUE(CardCalls().empty());
}

TEST_F(SmartCardsTest, FindSearchesByRfidFirstWithTheValuesEncoded) {
  const testing::RequestResult r = Call<TFindCardProvider>(
      Request("<rfid>a&amp;b=1</rfid><carddata>77-01</carddata>"), "5", cardRights_);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(CardCalls().size(), 1u);
  EXPECT_EQ(CardCalls()[0].path, "/api/velistrum/card/find/bycardrfid");
  EXPECT_EQ(CardCalls()[0].query, "rfid=a%26b%3D1&active=0");
  EXPECT_EQ(QueryValue(CardCalls()[0].query, "active"), "0");
  EXPECT_NE(r.body.find("<status>0</status>"), std::string::npos) << r.body;

  EXPECT_EQ(Call<TFindCardProvider>(Request("<rfid/><carddata>77-01</carddata><active>1</active>"),
                                    "5", cardRights_)
                .error,
            "");
  EXPECT_EQ(CardCalls().back().query, "cardnumber=77-01&active=1");
  EXPECT_EQ(Call<TFindCardProvider>(Request("<rfid/><carddata/>"), "5", cardRights_).error,
            "Пустой запрос поиска - не указан ни RFID, ни номер карты. Возможно, карта или "
            "считыватель неисправны, либо карта не той системы");
  cardReplies_["card/find/bycardnumber"] = {200, {}, R"({"status":"0"})"};
  EXPECT_EQ(
      Call<TFindCardProvider>(Request("<rfid/><carddata>9</carddata>"), "5", cardRights_).error,
      "Ошибка выполнения запроса operator > find: ответ невалиден");
}

// update is checked before the card service hears of it; accepted, it
// writes the person's values under the numbers of the person's type.
TEST_F(SmartCardsTest, UpdateChecksFirstAndWritesByPersonType) {
  const std::string base =
      "<id>200</id><reg_id>R-9</reg_id><name_last>Петрова</name_last><name_first>Анна</name_first>";
  EXPECT_EQ(
      Call<TUpdatePersonProvider>(
          Request(base + "<birth_date>2010-05-06</birth_date><snils>1</snils>"), "5", cardRights_)
          .error,
      "Не найден элемент SOAP > Body > wsdl:person > sex");
  EXPECT_EQ(Call<TUpdatePersonProvider>(
                Request(base + "<birth_date>2010-05</birth_date><sex>0</sex><snils>1</snils>"), "5",
                cardRights_)
                .error,
            "Неверный формат даты рождения: 2010-05");
  EXPECT_TRUE(CardCalls().empty());

  const testing::RequestResult r = Call<TUpdatePersonProvider>(
      Request(base + "<birth_date>2010-05-06</birth_date><sex>0</sex><snils>123</snils>"), "5",
      cardRights_);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(
      CardCalls().at(0).body.substr(0, 109),
      R"({"suid":"200","reg_id":"R-9","surname":"Петрова","name":"Анна","dob":"2010-05-06","school_id":"1",)");
  EXPECT_NE(CardCalls()[0].body.find(R"("reg_id_old":"R-2","person_type":"1014")"),
            std::string::npos);
  EXPECT_EQ(Calls("VAL_ADD"),
            (std::vector<std::string>{"59;200;Петрова", "60;200;Анна", "61;200;",
                                      "241;200;06.05.2010", "239;200;183", "2455;200;123"}));
}

// check runs newcard's road without storing anything; servicer stores the
// meal provider and reports the count.
TEST_F(SmartCardsTest, CheckStoresNothingAndServicerReportsTheCount) {
  const testing::RequestResult r = Call<TCheckPersonProvider>("", "5", cardRights_, {"obj_id=100"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(CardCalls().at(0).path, "/api/velistrum/card/create2");
  EXPECT_NE(Journal().find("Найден УЛС 123-456, но в тестовом режиме не сохраняем"),
            std::string::npos);
  EXPECT_TRUE(Calls("VAL_ADD").empty());
  EXPECT_TRUE(Calls("SCARDS_CARD_SET").empty());
  EXPECT_NE(r.body.find("<uls>123-456</uls>"), std::string::npos);
  EXPECT_EQ(Call<TCheckPersonProvider>("", "", {}, {"obj_id=100"}).error,
            "Нет доступа для работы с картами");

  const testing::RequestResult s = Call<TUpdateSvcProvider>("", GetWebAdminId());
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(CardCalls().back().path, "/api/velistrum/getcustomerbyorganization");
  EXPECT_EQ(CardCalls().back().query, "uid=1");
  EXPECT_EQ(Calls("FOOD_UPDATE_SERVICER"), std::vector<std::string>{"7701 Комбинат"});
  EXPECT_NE(s.body.find("updated_count=\"2\""), std::string::npos) << s.body;
  EXPECT_NE(s.body.find("shortName=\"Комбинат\""), std::string::npos) << s.body;
}

// What the card service or the database does wrong, and missing or bad
// credentials.
TEST_F(SmartCardsTest, CardServiceFailuresAndCredentials) {
  const std::string prefix = "Ошибка выполнения запроса operator > ";
  struct Case {
    std::string op;
    HttpReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"card/spare/", {200, {}, "<!-- --><html/>"}, ""},
      {"card/spare/",
       {200, {}, "<?xml version=\"1.0\"?><html/>"},
       prefix + "spare: сервер вернул общую ошибку вместо нормального ответа"},
      {"card/spare/", {200, {}, R"({"carddata":"T-1"})"}, prefix + "spare: ответ невалиден"},
      {"card/spare/", {200, {}, R"({"status":"0"})"}, prefix + "spare: нет поля carddata"},
  };
  for (const Case& c : cases) {
    cardReplies_[c.op] = c.reply;
    const testing::RequestResult r = Call<TSpareCardProvider>(Request(kPerson), "5", cardRights_);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << c.reply.body;
    } else {
      EXPECT_NE(r.error, "") << c.reply.body;
    }
  }
  cardReplies_["card/spare/"] = {200, {}, R"({"status":"2"})"};
  const testing::RequestResult refused =
      Call<TSpareCardProvider>(Request(kPerson), "5", cardRights_);
  EXPECT_NE(refused.body.find("<carddata>-</carddata>"), std::string::npos) << refused.body;

  SchoolExec(
      *connection_,
      "insert into FX_FAIL (PROC_NAME, ARG, MSG) values ('SCARDS_CARD_SET', null, 'занято')");
  const testing::RequestResult store =
      Call<TReplaceCardProvider>(Request(kPerson), "5", cardRights_);
  EXPECT_EQ(store.error.rfind("Ошибка обновления данных карты: ", 0), 0u) << store.error;
  EXPECT_NE(store.error.find("занято"), std::string::npos);

  for (const std::string& stored : {std::string(), std::string("bm90IGEgY2lwaGVy")}) {
    Credentials(stored);
    EXPECT_EQ(Call<TReturnCardProvider>(Request(kPerson), "5", cardRights_).error, "");
    EXPECT_EQ(CardCalls().back().Header("Authorization"), "") << stored;
  }
  EXPECT_EQ(Calls("CARDS_RETURN").size(), 2u);

  SchoolExec(*connection_,
             "update DC_TASKS set TASKPARAMS = 'uri=http://127.0.0.1:1/food' "
             "where TASK_REF = 'food_benefits:default'");
  EXPECT_EQ(Call<TReturnCardProvider>(Request(kPerson), "5", cardRights_).error,
            "В задаче взаимодействия СКУД/СОП (задача food_benefits) неверно задан или не задан "
            "адрес сервера");
}

}  // namespace
}  // namespace morvanta
