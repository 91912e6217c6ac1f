// The card operator's service through the built server: a signed-in
// operator issues a card, a workstation without a session finds one by its
// sign-in record; the card service gets the credentials of settings.ini.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/VelistraStringUtils.h"
#include "server/testing/BuiltServer.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/HttpPeer.h"

namespace morvanta {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;

std::string Request(const std::string& person, const std::string& password) {
  return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:wsdl=\"urn:x\"><soap:Header><wsdl:login>op</wsdl:login><wsdl:password>" +
         password + "</wsdl:password></soap:Header><soap:Body><wsdl:person>" + person +
         "</wsdl:person></soap:Body></soap:Envelope>";
}

TEST(CardsServer, ASignedInOperatorAndASignInRecord) {
  testkit::FirebirdFixture db(SchoolOptions());
  auto c = db.Connect();
  SetGen(*c, 4);
  testkit::HttpPeer cards;
  cards.On("POST", "/api/velistrum/card/create/",
           {200, {}, R"({"status":"0","carddata":"C-7","notes":{"a":"1"}})"});
  cards.On("POST", "/api/velistrum/card/find/bycardrfid", {200, {}, R"({"users":[]})"});
  AddTaskRow(*c, "food_benefits:default", "uri=" + cards.BaseUrl() + "/api/velistrum/food");
  AddTaskRow(*c, "velistra.rks:update", "uri=http://127.0.0.1:1");
  for (const char* sql : {"insert into LOG values (10, current_timestamp, null)",
                          "insert into FX_PERSDATA (OBJ_ID, PERSON_TYPE, ULS, DOCUMENTS) values "
                          "(200, 10, '555-01', '1|10|AB|123|2010-01-01')"})
    SchoolExec(*c, sql);

  SetCredentialPassPhrase("cards-server-test");
  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  std::filesystem::copy(MORVANTA_DEMO_HTDOCS "/webservice/scudservices",
                        server.dir.File("htdocs/webservice/scudservices"));
  ASSERT_TRUE(server.Start(db, "CredentialPassPhrase=cards-server-test\nCardServiceCredentials=" +
                                   EncryptText("operator", "card-pw") + "\n"));

  // The web administrator holds every card right.
  const THttpResponse issued =
      server.Ask("POST", "/webservice/scudservices/execute?action=newcard",
                 Request("<id>200</id><rfid>R1</rfid><carddata>77</carddata>", "x"), "text/xml");
  EXPECT_EQ(issued.status, 200) << issued.body;
  EXPECT_NE(issued.body.find("<carddata>C-7</carddata>"), std::string::npos) << issued.body;
  ASSERT_EQ(cards.Requests().size(), 1u);
  EXPECT_EQ(cards.Requests()[0].Header("Authorization"), "Basic b3BlcmF0b3I6Y2FyZC1wdw==");
  EXPECT_EQ(CallLog(*c, "SCARDS_CARD_SET"),
            (std::vector<CallLogRow>{{"SCARDS_CARD_SET", "200;0;C-7;1"}}));

  const std::string url = server.BaseUrl() + "/webservice/scudservices/execute?action=find";
  const THttpResponse found =
      testing::Ask("POST", url, "", Request("<rfid>R1</rfid><carddata/>", "10"), "text/xml");
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("<status>0</status>"), std::string::npos) << found.body;
  const THttpResponse refused =
      testing::Ask("POST", url, "", Request("<rfid>R1</rfid><carddata/>", "11"), "text/xml");
  EXPECT_NE(refused.body.find("Ошибка авторизации"), std::string::npos) << refused.body;
  server.Stop();
  EXPECT_EQ(cards.Requests().size(), 2u);
  const std::string journal = server.dir.Read("logs/0000.log");
  EXPECT_EQ(journal.find("card-pw"), std::string::npos);
}

// Sign-in records are counted by the connection's own address: new
// X-Forwarded-For values neither reset the count nor lift a lock, on the
// register relay and the card services alike.
TEST(CardsServer, ForwardedForValuesDoNotEscapeTheSignInLockOut) {
  testkit::FirebirdFixture db(SchoolOptions());
  auto c = db.Connect();
  SetGen(*c, 4);
  testkit::HttpPeer cards;
  cards.On("POST", "/api/velistrum/card/find/bycardrfid", {200, {}, R"({"users":[]})"});
  AddTaskRow(*c, "food_benefits:default", "uri=" + cards.BaseUrl() + "/api/velistrum/food");
  AddTaskRow(*c, "velistra.rks:update", "uri=http://127.0.0.1:1");
  SchoolExec(*c, "insert into LOG values (10, current_timestamp, null)");

  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  for (const char* app : {"scudservices", "rks"})
    std::filesystem::copy(std::string(MORVANTA_DEMO_HTDOCS "/webservice/") + app,
                          server.dir.File(std::string("htdocs/webservice/") + app));
  ASSERT_TRUE(server.Start(db));
  auto post = [&](const std::string& path, const std::string& body, const std::string& forwarded) {
    THttpRequest request;
    request.method = "POST";
    request.url = server.BaseUrl() + path;
    request.body = body;
    request.readTimeoutMs = 10000;
    SetHeader(request.headers, "Content-Type", "text/xml");
    SetHeader(request.headers, "X-Forwarded-For", forwarded);
    const THttpResponse reply = HttpSend(request);
    return std::to_string(reply.status) + " " + reply.body;
  };
  const std::string find = "/webservice/scudservices/execute?action=find";
  const std::string card = "<rfid>R1</rfid><carddata/>";
  const std::string open = post(find, Request(card, "10"), "192.0.2.1");
  EXPECT_NE(open.find("<status>0</status>"), std::string::npos) << open;
  // The default limit is 5 failures: each guess claims another origin.
  for (int i = 0; i < 6; ++i) {
    const std::string reply =
        post("/webservice/rks/execute?action=find_relay",
             Request("<id>100</id>", std::to_string(900 + i)), "198.51.100." + std::to_string(i));
    EXPECT_NE(reply.find("Ошибка авторизации"), std::string::npos) << reply;
  }
  const std::string locked = post(find, Request(card, "10"), "203.0.113.7");
  EXPECT_NE(locked.find("Ошибка авторизации"), std::string::npos) << locked;
  EXPECT_EQ(locked.find("<status>0</status>"), std::string::npos) << locked;
  server.Stop();
  EXPECT_EQ(cards.Requests().size(), 1u);
}

}  // namespace
}  // namespace morvanta
