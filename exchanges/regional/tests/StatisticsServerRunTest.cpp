// The nightly statistics task run by the built server: with the register
// task row (added by the server's preparation) the definitions are fetched
// from the register server and computed; without it nothing is fetched and
// the run still ends well.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "exchanges/regional/tests/StatisticsTestKit.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "server/testing/BuiltServer.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/HttpPeer.h"

namespace morvanta {
namespace {

using testkit::HttpPeer;
using testkit::HttpReply;

const char kDefinitions[] =
    "{\"queries\":[{\"id\":101,\"query_type\":0,\"query_path\":\"2,7\",\"query_name\":"
    "\"Классы\",\"update_period\":1,\"fields\":[{\"id\":11,\"field_name\":\"*\",\"func_id\":0},"
    "{\"id\":12,\"field_name\":\"L7.I12\",\"func_id\":1}]}]}";

std::string Scalar(TZConnection& c, const std::string& sql) {
  TZReadOnlyQuery q;
  q.SetConnection(&c);
  q.SetSQL(sql);
  q.Open();
  return q.Eof() || q.Fields(0).IsNull() ? "<none>" : q.Fields(0).AsString();
}

std::vector<std::string> Values(TZConnection& c) {
  std::vector<std::string> out;
  for (const CallLogRow& r : CallLog(c, "STAT_UPDATE_FIELD")) out.push_back(r.args);
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the statistics task in the built server; the register server's
// address goes into the setting the preparation reads for the new row.
std::string RunInServer(testkit::FirebirdFixture& db, int64_t id, const HttpPeer& region) {
  // Ran a moment ago: only the command starts it.
  SchoolExec(*db.Connect(), "update DC_TASKS set LAST_EXPORT = current_timestamp where ID = " +
                                std::to_string(id));
  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  std::filesystem::copy(MORVANTA_DEMO_HTDOCS "/webservice/cloudservices",
                        server.dir.File("htdocs/webservice/cloudservices"));
  if (!server.Start(db, "RegisterServiceUri=" + region.BaseUrl() + "\n"))
    return server.dir.Exists("logs/0000.log") ? server.dir.Read("logs/0000.log") : "no journal";
  const std::string status = server.ExecuteTask(id);
  server.Stop();
  return status;
}

class StatisticsServerRun : public ::testing::Test {
 protected:
  StatisticsServerRun() : db_(stattest::StatisticsOptions()), connection_(db_.Connect()) {
    SetGen(*connection_, 4);  // the key pair's installation number
    SchoolExec(*connection_,
               "insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID) values (10, 1, 7)");
    SchoolExec(*connection_,
               "insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID) values (11, 1, 7)");
    SchoolExec(*connection_, "insert into VALI (OBJ_ID, PARAM_ID, VAL) values (10, 12, 25)");
    SchoolExec(*connection_, "insert into VALI (OBJ_ID, PARAM_ID, VAL) values (11, 12, 5)");
    SchoolExec(*connection_, "insert into VALL (OBJ_ID, PARAM_ID, LISTVAL_ID) values (10, 43, 22)");
    SchoolExec(*connection_, "insert into VALL (OBJ_ID, PARAM_ID, LISTVAL_ID) values (11, 43, 26)");
    region_.On("POST", "/api/ou_stat/queries", HttpReply{200, {}, kDefinitions});
  }
  testkit::FirebirdFixture db_;
  decltype(db_.Connect()) connection_;
  HttpPeer region_;
};

TEST_F(StatisticsServerRun, WithTheRegisterTaskRowTheDefinitionsAreFetchedAndComputed) {
  // A secondary school: the server's preparation adds the register task row.
  SchoolExec(*connection_, "insert into KEYS (KEY_CODE, KEY_VAL) values ('LEVEL', '1')");
  SchoolExec(*connection_, "insert into KEYS (KEY_CODE, KEY_VAL) values ('TYPE', '1')");
  const int64_t id = AddTaskRow(*connection_, "cloudservices:updatestat");
  const std::string status = RunInServer(db_, id, region_);
  EXPECT_NE(status.find("\"state\": \"3\""), std::string::npos) << status;

  EXPECT_EQ(Scalar(*connection_,
                   "select TASKPARAMS from DC_TASKS where TASK_REF = 'velistra.rks:update'"),
            "uri=" + region_.BaseUrl());
  const std::vector<testkit::HttpRequest> asked = region_.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, "{\"org_id\":\"1\"}");
  EXPECT_EQ(Scalar(*connection_, "select QUERY_NAME from STAT_QUERIES where ID = 101"), "Классы");
  EXPECT_EQ(Values(*connection_), (std::vector<std::string>{"11;<null>;1;2.000000000000000",
                                                            "12;<null>;1;30.00000000000000"}));
  EXPECT_EQ(CallLog(*connection_, "CJ2_UPDATE_RATING").size(), 1u);
  EXPECT_NE(
      Scalar(*connection_, "select LAST_TIMEMARK from DC_TASKS where ID = " + std::to_string(id)),
      "<none>");
}

TEST_F(StatisticsServerRun, WithoutTheRegisterTaskRowNothingIsFetched) {
  // KEYS empty: no register task row is added.
  const int64_t id = AddTaskRow(*connection_, "cloudservices:updatestat");
  const std::string status = RunInServer(db_, id, region_);
  EXPECT_NE(status.find("\"state\": \"3\""), std::string::npos) << status;

  EXPECT_EQ(
      Scalar(*connection_, "select count(*) from DC_TASKS where TASK_REF = 'velistra.rks:update'"),
      "0");
  EXPECT_TRUE(region_.Requests().empty());
  EXPECT_EQ(Scalar(*connection_, "select count(*) from STAT_QUERIES"), "0");
  EXPECT_TRUE(Values(*connection_).empty());
  EXPECT_EQ(CallLog(*connection_, "USERS_SEC_UPDATE").size(), 1u);
  EXPECT_EQ(CallLog(*connection_, "CJ2_UPDATE_RATING").size(), 1u);
  EXPECT_NE(
      Scalar(*connection_, "select LAST_TIMEMARK from DC_TASKS where ID = " + std::to_string(id)),
      "<none>");
}

}  // namespace
}  // namespace morvanta
