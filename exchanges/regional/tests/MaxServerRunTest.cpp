// The MAX exchange run by the built server: a task row of the old Sferum
// reference is renamed by the server's task-table reads, started by the
// administration command "execute" and run to its end against a fake relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exchanges/regional/tests/ChatTestKit.h"
#include "exchanges/regional/tests/FakeMaxRelay.h"
#include "server/testing/BuiltServer.h"

namespace morvanta {
namespace {

TEST(MaxServerRun, AnOldSferumTaskRunsAsTheMaxExchange) {
  chattest::ChatDatabase db;
  chattest::FakeMaxRelay relay;
  SetGen(db.Connection(), 4);
  relay.Title("601", "5А · Школа");
  relay.Members("601", {{"1001", false}, {"3003", false}});
  db.Row("DC_MAX_CHATS", {{"CHAT_TYPE", "grade"},
                          {"CHAT_ID", "601,https://max.ru/join/601"},
                          {"CLASS_ID", "10"},
                          {"CLASS_CAPTION", "5А"},
                          {"CHAT_TITLE", "5А · Школа"}});
  db.Row("DC_MAX_CHATS", {{"MEMBER_ID", "1001"}, {"MEMBER_TYPE_ID", "14"}, {"IS_ADMIN", "1"}});
  db.Row("DC_MAX_CHATS", {{"MEMBER_ID", "2002"}, {"MEMBER_TYPE_ID", "10"}, {"IS_ADMIN", "0"}});
  db.Row("DC_MAX_CHATS", {{"CHAT_TYPE", "end"}});
  // Ran a moment ago: only the command starts it.
  const int64_t id = AddTaskRow(db.Connection(), "velistra.dnevnik2018:sferum");
  db.Exec("update DC_TASKS set LAST_EXPORT = current_timestamp where ID = " + std::to_string(id));

  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  std::filesystem::copy(MORVANTA_DEMO_HTDOCS "/webservice/velistra.dnevnik2018",
                        server.dir.File("htdocs/webservice/velistra.dnevnik2018"));
  ASSERT_TRUE(server.Start(db.Database(), "MaxApiBase=" + relay.peer.BaseUrl() + "\n"));
  const std::string status = server.ExecuteTask(id);
  server.Stop();
  EXPECT_NE(status.find("\"state\": \"3\""), std::string::npos) << status;

  EXPECT_EQ(db.Value("select TASK_REF from DC_TASKS where ID = " + std::to_string(id)),
            "velistra.dnevnik2018:max");
  EXPECT_NE(db.Value("select LAST_TIMEMARK from DC_TASKS where ID = " + std::to_string(id)),
            "<null>");
  EXPECT_EQ(relay.Forms("getChatMembers").size(), 1u);
  EXPECT_EQ(
      relay.MemberCalls("addChatUsers"),
      (std::vector<std::string>{
          "601:[{\"sferum_id\":1001,\"chat_role\":\"teacher\",\"member_role\":\"admin\"}]",
          "601:[{\"sferum_id\":2002,\"chat_role\":\"student\",\"member_role\":\"member\"}]"}));
  EXPECT_EQ(relay.MemberCalls("removeChatUsers"),
            (std::vector<std::string>{"601:[{\"sferum_id\":1001,\"reason\":\"other\"}]",
                                      "601:[{\"sferum_id\":3003,\"reason\":\"other\"}]"}));
}

}  // namespace
}  // namespace morvanta
