// The MySchool export run by the built server: started by the
// administration command "execute", it identifies at a fake register
// server, uploads its packages, commits and records the task's mark.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "exchanges/regional/tests/ChatTestKit.h"
#include "server/testing/BuiltServer.h"
#include "testkit/HttpPeer.h"

namespace morvanta {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;

// The test wires a fake register peer into the database's task rows, runs the built server on one
// of those tasks, then checks the order of the calls received and the mark left in DC_TASKS.
TEST(MySchoolServerRun, TheCommandRunsTheExportToItsCommit) {
  chattest::ChatDatabase db;
  SetGen(db.Connection(), 4);
  std::mutex lock;
  std::vector<std::string> calls;
  testkit::HttpPeer rk;
  // Builds a handler that logs its call and returns a fixed reply. Name and reply are captured by
  // value because the handler outlives this call; the lock and the list are shared by reference,
  // so both must outlive the peer's use of them.
  auto record = [&](const std::string& name, HttpReply reply) {
    return [&, name, reply](const HttpRequest& r) {
      std::lock_guard<std::mutex> g(lock);
      // Only the first query argument is kept, up to the first '&', so "for=myschool&x=1" is
      // logged as "identify?for=myschool" and later arguments cannot upset the comparison.
      calls.push_back(name + (r.query.empty() ? "" : "?" + r.query.substr(0, r.query.find('&'))));
      return reply;
    };
  };
  rk.OnCall("POST", "/api/rks/identify",
            record("identify", HttpReply{200,
                                         {},
                                         "<?xml version=\"1.0\"?><Envelope><Body><IdentifyResult>"
                                         "<name>Школа</name><timemark>01.12.2026 09:00:00"
                                         "</timemark><queue_empty>1</queue_empty>"
                                         "</IdentifyResult></Body></Envelope>"}));
  rk.OnCall("POST", "/api/myschool/update", record("update", HttpReply{200, {}, "{}"}));
  rk.OnCall("POST", "/api/rks/commit", record("commit", HttpReply{200, {}, "{}"}));
  db.Exec("insert into FX_MS_TYPED (SEQ, CNT, TITLE) values (1, 5, 'Урок')");
  db.Exec("insert into FX_MS_ROWS values ('DC_MS_EVENTS', 1, 10, 'Событие')");
  db.Exec(
      "insert into INFO values ('MS_LAST_LARGE_EXPORT', cast(current_timestamp as varchar(30)))");
  // Any existing row for this task goes first, so the one pointing at the peer's port is the only
  // one the export can find.
  db.Exec("delete from DC_TASKS where TASK_REF = 'velistra.rks:update'");
  AddTaskRow(db.Connection(), "velistra.rks:update",
             "uri=http://localhost:" + std::to_string(rk.Port()));
  const int64_t id = AddTaskRow(db.Connection(), "velistra.dnevnik2018:myschool");
  // The starting mark lies below the 2026-11-02 bound checked at the end, so a run that leaves it
  // unchanged fails the test.
  db.Exec(
      "update DC_TASKS set LAST_EXPORT = current_timestamp, LAST_TIMEMARK = "
      "'2026-11-01 00:00:00' where ID = " +
      std::to_string(id));

  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  // The service's files must be in the server's own htdocs before it starts.
  std::filesystem::copy(MORVANTA_DEMO_HTDOCS "/webservice/velistra.dnevnik2018",
                        server.dir.File("htdocs/webservice/velistra.dnevnik2018"));
  ASSERT_TRUE(server.Start(db.Database()));
  const std::string status = server.ExecuteTask(id);
  server.Stop();
  EXPECT_NE(status.find("\"state\": \"3\""), std::string::npos) << status;

  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(calls, (std::vector<std::string>{"identify?for=myschool", "update?seq=0",
                                               "update?seq=1", "commit?for=myschool"}));
  }
  const std::string mark = db.Value(
      "select cast(LAST_TIMEMARK as varchar(30)) from DC_TASKS where ID = " + std::to_string(id));
  // Comparing as text works because the cast puts the year first, then month and day, so
  // alphabetical order is date order.
  EXPECT_GT(mark, std::string("2026-11-02"));
  EXPECT_EQ(db.Value("select count(*) from CALL_LOG where PROC_NAME = 'DC_MS_UPDATE_TM'"), "1");
}

}  // namespace
}  // namespace morvanta
