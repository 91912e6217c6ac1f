// The exam services through the built server, as clients call them.
#include <gtest/gtest.h>

#include <string>

#include "exams/tests/ExamServer.h"
#include "platform/http/HttpClient.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FirebirdFixture.h"

namespace morvanta {
namespace {

constexpr const char* kPhrase = "Exam-Containers-24-chars";

THttpResponse Get(const std::string& url) {
  THttpRequest r;
  r.url = url;
  r.connectTimeoutMs = 5000;
  r.readTimeoutMs = 10000;
  return HttpSend(r);
}

void AddRow(TZConnection& c, const std::string& proc, int seq, const std::string& path,
            const std::string& value) {
  SchoolExec(c, "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('" + proc + "', " +
                    std::to_string(seq) + ", '" + path + "', '" + value + "')");
}

TEST(ExamServices, TheContainersDownloadFromTheBuiltServer) {
  testkit::FirebirdFixture db(SchoolOptions());
  auto c = db.Connect();
  for (const char* proc : {"UT_TEST_EXPORT_P0", "UT_TEST_EXPORT_B0"}) {
    AddRow(*c, proc, 1, "content:owner_id", "9");
    AddRow(*c, proc, 2, "content:level", "1");
    AddRow(*c, proc, 3, "exam:id", "42");
    AddRow(*c, proc, 4, "exam:h_level", "1");
  }
  testing::ExamServer server(db, kPhrase);
  ASSERT_TRUE(server.Running()) << server.Journal();

  THttpResponse r = Get(server.Url("/webservice/app.test_plan/execute?action=export&id=42"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.substr(0, 8), "RSXFILE1");
  EXPECT_EQ(r.Header("Content-Type").rfind("application/octet-stream", 0), 0u);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment;filename=exam42.rsx");

  r = Get(server.Url("/webservice/app.test_scan/execute?action=export&id=42"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.substr(0, 8), "RSPFILE1");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment;filename=paperdata42.rsp");

  r = Get(server.Url("/webservice/app.test_plan/execute?action=export"));
  EXPECT_NE(r.status, 200);
  EXPECT_NE(r.body.find("Не указано id тестирования"), std::string::npos) << r.body;
  r = Get(server.Url("/webservice/app.test_scan/execute?action=export&id=4%0D%0AX:1"));
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.Header("X"), "");
}

}  // namespace
}  // namespace morvanta
