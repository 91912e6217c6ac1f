// Turnstile packets posted to the built server by a device without a
// session (the open form of the service entries): directly, and through the
// offline entry's queue drained by its task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "server/ServiceQueues.h"
#include "server/testing/BuiltServer.h"
#include "server/testing/SchoolFixture.h"

namespace morvanta {
namespace {

std::string Packet(const std::string& uid) {
  return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soapenv:Header/><soapenv:Body><eventList><event><studentUid>" +
         uid +
         "</studentUid><directionType>1</directionType><eventDate>2024-05-06T08:15:00Z"
         "</eventDate></event></eventList></soapenv:Body></soapenv:Envelope>";
}

TEST(ScudServer, ADevicePostsDirectlyAndThroughTheQueue) {
  testkit::FirebirdFixture db(SchoolOptions());
  auto connection = db.Connect();
  SetGen(*connection, 4);
  // Ran a moment ago: only the command starts the drain.
  const int64_t drain = AddTaskRow(*connection, "scud:default");
  SchoolExec(*connection, "update DC_TASKS set LAST_EXPORT = current_timestamp where ID = " +
                              std::to_string(drain));

  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  std::string entries = ReadFileBytes(MORVANTA_DEMO_HTDOCS "/webservice/scud/app.xml");
  for (size_t at; (at = entries.find("auth=\"default\"")) != std::string::npos;)
    entries.replace(at, 14, "auth=\"none\"");
  server.dir.Write("htdocs/webservice/scud/app.xml", entries);
  ASSERT_TRUE(server.Start(db)) << (server.dir.Exists("logs/0000.log")
                                        ? server.dir.Read("logs/0000.log")
                                        : "no journal");

  const std::string execute = server.BaseUrl() + "/webservice/scud/execute?action=";
  const THttpResponse direct =
      testing::Ask("POST", execute + "pushData", "", Packet("P1"), "text/xml");
  EXPECT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(CallLog(*connection, "DC_SCUD_UPDATE"),
            (std::vector<CallLogRow>{{"DC_SCUD_UPDATE", "P1;1;06.05.2024 08:15:00"}}));

  const THttpResponse queued =
      testing::Ask("POST", execute + "default", "", Packet("P2"), "text/xml");
  EXPECT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(CallLog(*connection, "DC_SCUD_UPDATE").size(), 1u);
  EXPECT_EQ(PlainFilesOf(server.dir.File("htdata-in/scud/default")).size(), 2u);

  const std::string status = server.ExecuteTask(drain);
  EXPECT_NE(status.find("\"state\": \"3\""), std::string::npos) << status;
  server.Stop();
  EXPECT_EQ(CallLog(*connection, "DC_SCUD_UPDATE").back().args, "P2;1;06.05.2024 08:15:00");
  EXPECT_TRUE(PlainFilesOf(server.dir.File("htdata-in/scud/default")).empty());
}

}  // namespace
}  // namespace morvanta
