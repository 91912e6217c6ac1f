// The e-diary export run by the built server: started by the administration
// command "execute", it identifies, uploads a package and an attachment from
// the file database, submits and records the task's mark.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "server/testing/BuiltServer.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/HttpPeer.h"

namespace morvanta {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;

// Lets the built server run the export against a peer that writes down each call, then checks the
// outcome from three sides: the status text, the calls and the task row. The rows, the attachment
// and the task are in place before the server starts, and it is stopped before the calls and the
// row are read.
TEST(DnevnikServerRun, TheCommandRunsTheExportToItsSubmit) {
  testkit::FirebirdFixture db(SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}}));
  auto connection = db.Connect();
  SetGen(*connection, 4);
  std::mutex lock;
  std::vector<std::string> calls;
  testkit::HttpPeer diary;
  diary.OnCall("POST", "*", [&](const HttpRequest& r) {
    std::lock_guard<std::mutex> g(lock);
    // Path and body length make one entry, so "/api/updatefile 7" checks both at once.
    calls.push_back(r.path + " " + std::to_string(r.body.size()));
    return HttpReply{200, {}, r.path == "/api/identify" ? "{\"timemark\":\"\"}" : "{}"};
  });
  SchoolExec(*connection,
             "insert into FX_ROWS values ('DC_LPJ_SERIALIZE_FILES', 1, 'files:r:id', '42')");
  SchoolExec(*connection,
             "insert into FX_ROWS values ('DC_LPJ_SERIALIZE_FILES', 2, 'files:r:name', "
             "'Контрольная работа.pdf')");
  {
    // The attachment's bytes sit in the second database under 42, the value that the 'files:r:id'
    // row gives.
    auto blobs = testkit::FirebirdFixture::Connect(db.SiblingPath("BLOB.FDB"));
    SchoolExec(*blobs, "insert into BLOBS values (42, 'PDF-1.4')");
  }
  const int64_t id =
      AddTaskRow(*connection, "velistra.dnevnik:default", "uri=" + diary.BaseUrl() + "/");
  // The old mark gives the last check something to move away from: a run that records nothing
  // leaves 2026-11-01.
  SchoolExec(*connection,
             "update DC_TASKS set LAST_EXPORT = current_timestamp, LAST_TIMEMARK = "
             "'2026-11-01 00:00:00' where ID = " +
                 std::to_string(id));

  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  std::filesystem::copy(MORVANTA_DEMO_HTDOCS "/webservice/velistra.dnevnik",
                        server.dir.File("htdocs/webservice/velistra.dnevnik"));
  ASSERT_TRUE(server.Start(db));
  const std::string status = server.ExecuteTask(id);
  server.Stop();
  EXPECT_NE(status.find("\"state\": \"3\""), std::string::npos) << status;
  {
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].substr(0, 13), "/api/identify");
    EXPECT_EQ(calls[1].substr(0, 11), "/api/update");
    // The blob 'PDF-1.4' is 7 bytes long, so the attachment went out whole and unwrapped.
    EXPECT_EQ(calls[2], "/api/updatefile 7");
    EXPECT_EQ(calls[3], "/api/submit 0");
  }
  TZReadOnlyQuery q;
  q.SetConnection(connection.get());
  q.SetSQL("select cast(LAST_TIMEMARK as varchar(30)) from DC_TASKS where ID = " +
           std::to_string(id));
  q.Open();
  // Compared as text, year first, so the order is that of the dates; the old mark would fail.
  EXPECT_GT(q.Fields(0).AsString(), std::string("2026-11-02"));
}

}  // namespace
}  // namespace morvanta
