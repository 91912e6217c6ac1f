// The news feed's hidden task and the relays through the built server: the
// task exists only for the velistra edition, runs by its id, and the list,
// a lookup and a sync answer as the program serves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/testing/BuiltServer.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/HttpPeer.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

// Database rows and peer replies are set up before the server starts, then three requests follow:
// the news list, polled until the task has filled it, the family lookup answered from the
// database, and the sync, which goes on to the peer.
TEST(RelaysServer, TheHiddenNewsTaskAndTheRelays) {
  testkit::FirebirdFixture db(SchoolOptions());
  auto c = db.Connect();
  SetGen(*c, 4);
  testkit::HttpPeer peer;
  peer.On("GET", "/api/rks/news", {200, {}, R"([{"text":"Новость дня"}])"});
  peer.On("POST", "/api/dpo/sync",
          {200,
           {},
           "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"urn:s\"><S:Body><response><results/>"
           "<unassigned/></response></S:Body></S:Envelope>"});
  // The row gives the relays their target: its uri is the peer's base address, and the sync
  // request reaches the peer under /api/dpo/sync.
  AddTaskRow(*c, "velistra.rks:update", "uri=" + peer.BaseUrl());
  // The first row is the stored answer that the lookup returns as found = 1. Group 7 exists but
  // has no members, so the sync has no person to add to the results.
  for (const char* sql :
       {"insert into FX_ROWS values ('FAMEDU_FIND_REQUEST', 1, 'person:found', '1')",
        "insert into FX_DPO_GROUPS values (7, 'Группа 7', '2026-09-01', null)"})
    SchoolExec(*c, sql);

  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  for (const char* app : {"velistra.rks", "news", "dpo"})
    std::filesystem::copy(std::string(MORVANTA_DEMO_HTDOCS "/webservice/") + app,
                          server.dir.File(std::string("htdocs/webservice/") + app));
  // The open form of the lookup's entry.
  server.dir.Write("htdocs/webservice/family_edu/app.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><app index=\"66\"><name>СО</name>"
                   "<services><service name=\"find\" type=\"online\" method=\"post\" "
                   "auth=\"none\"/></services></app>");
  // The line break after "ou=" ends the address, so that [Modules] opens a section of its own. The
  // velistra edition set there is what makes the hidden task exist.
  ASSERT_TRUE(server.Start(
      db, "NewsServiceUri=" + peer.BaseUrl() + "/api/rks/news?ou=\n[Modules]\nversion=velistra\n"));

  const std::string list = server.BaseUrl() + "/webservice/news/execute?action=list";
  // The hidden task may already have run on its own schedule by now.
  const std::string before = testing::Ask("GET", list, "").body;
  EXPECT_TRUE(before == "[]" || before == R"(["Новость дня"])") << before;
  std::string answer;
  // The command is posted again on each pass. Repeating it is harmless because a fetch replaces
  // the list instead of adding to it.
  testkit::WaitUntil([&] {
    server.Ask("POST", "/webservice/app.admin/execute?action=command", "id=-10000&command=execute",
               "application/x-www-form-urlencoded");
    answer = testing::Ask("GET", list, "").body;
    return answer != "[]";
  });
  // The result of the wait is not looked at. If the news never arrives, the answer is still "[]"
  // and this check fails.
  EXPECT_EQ(answer, R"(["Новость дня"])");

  const THttpResponse found = testing::Ask(
      "POST", server.BaseUrl() + "/webservice/family_edu/execute?action=find", "",
      "<soapenv:Envelope xmlns:soapenv=\"urn:s\"><soapenv:Header/><soapenv:Body>"
      "<wsdl:familyEduRequest><organization_id>5</organization_id><name_last>И</name_last>"
      "<name_first>И</name_first><name_mid>И</name_mid><birth_date>2015-03-04</birth_date>"
      "<sex>1</sex></wsdl:familyEduRequest></soapenv:Body></soapenv:Envelope>",
      "text/xml");
  EXPECT_NE(found.body.find("<found>1</found>"), std::string::npos) << found.body;

  // The sync relay refuses a call without a user, so this goes through server.Ask, unlike the
  // lookup above, whose entry is open.
  const THttpResponse synced =
      server.Ask("POST", "/webservice/dpo/execute?action=sync_relay",
                 "<soap:Envelope xmlns:soap=\"urn:s\"><soap:Header><wsdl:login/><wsdl:password/>"
                 "</soap:Header><soap:Body><wsdl:dpoSyncRequest><group_id>7</group_id>"
                 "</wsdl:dpoSyncRequest></soap:Body></soap:Envelope>",
                 "text/xml");
  EXPECT_NE(synced.body.find("<results/>"), std::string::npos) << synced.body;
  server.Stop();
}

}  // namespace
}  // namespace morvanta
