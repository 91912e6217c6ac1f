// The exam services through the built server, as clients call them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "exams/TestExportHandlerUnit.h"
#include "exams/TestSyncHandlers.h"
#include "exams/tests/ExamServer.h"
#include "exchanges/common/ServiceNamespace.h"
#include "platform/http/HttpClient.h"
#include "server/ServerSettings.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"
#include "testkit/ZipCraft.h"

namespace morvanta {
namespace {

// Drives a started server over HTTP and checks statuses, headers and texts of its answers. A test
// fills the FX_ tables of its fixture database first, then starts the server on it, sends requests
// through Get, Post or CurlUpload, and follows background work by polling the heartbeat service or
// reading the journal. This phrase is shared by both sides: the server gets it through
// settings.ini, while the test process puts it into its own settings just long enough to pack a
// container the server can open.
constexpr const char* kPhrase = "Exam-Containers-24-chars";

// The answer comes back whatever its status, so callers check refusals through the same function.
THttpResponse Get(const std::string& url) {
  THttpRequest r;
  r.url = url;
  r.connectTimeoutMs = 5000;
  r.readTimeoutMs = 10000;
  return HttpSend(r);
}

// value "null" gives an empty element.
void AddRow(TZConnection& c, const std::string& proc, int seq, const std::string& path,
            const std::string& value) {
  // A null must stand unquoted to be SQL's null; any other value is quoted as it is, so neither
  // path nor value may hold a single quote.
  SchoolExec(c, "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('" + proc + "', " +
                    std::to_string(seq) + ", '" + path + "', " +
                    (value == "null" ? value : "'" + value + "'") + ")");
}

// Posts the file as the form field f with the curl program: the answer.
std::string CurlUpload(const testkit::TempDir& dir, const std::string& bytes,
                       const std::string& url) {
  dir.Write("upload.bin", bytes);
  testkit::ProcessResult r = testkit::RunProgram(
      "/usr/bin/curl", {"-s", "-S", "--max-time", "20", "-F", "f=@" + dir.File("upload.bin"), url});
  // curl ends with 0 for HTTP error statuses too when not told otherwise, so a refusal's text is
  // returned like any answer. A failed transfer gives a text that the callers' searches will not
  // find and will print.
  return r.exitCode == 0 ? r.out : "curl failed: " + r.err;
}

TEST(ExamServices, TheContainersTravelThroughTheBuiltServer) {
  testkit::FirebirdFixture db(SchoolOptions());
  auto c = db.Connect();
  // The same four rows serve both exports: the P0 procedure feeds app.test_plan, the B0 one
  // app.test_scan.
  for (const char* proc : {"UT_TEST_EXPORT_P0", "UT_TEST_EXPORT_B0"}) {
    AddRow(*c, proc, 1, "content:owner_id", "9");
    AddRow(*c, proc, 2, "content:level", "1");
    AddRow(*c, proc, 3, "exam:id", "42");
    AddRow(*c, proc, 4, "exam:h_level", "1");
  }
  // The lists an import requires, empty.
  int seq = 5;
  // Numbering goes on from 5, after the four rows above, and the null value makes each list
  // present but empty.
  for (const char* list : {"exam:ou", "templates", "structures", "coding", "questions", "tests",
                           "variants", "person_assn", "experts", "expert_assn", "files"}) {
    AddRow(*c, "UT_TEST_EXPORT_P0", seq++, list, "null");
  }
  testing::ExamServer server(db, kPhrase);
  ASSERT_TRUE(server.Running()) << server.Journal();

  THttpResponse r = Get(server.Url("/webservice/app.test_plan/execute?action=export&id=42"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.substr(0, 8), "RSXFILE1");
  // rfind with position 0 is a prefix test, so parameters may follow the media type.
  EXPECT_EQ(r.Header("Content-Type").rfind("application/octet-stream", 0), 0u);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment;filename=exam42.rsx");
  const std::string container = r.body;

  r = Get(server.Url("/webservice/app.test_scan/execute?action=export&id=42"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.substr(0, 8), "RSPFILE1");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment;filename=paperdata42.rsp");
  const std::string blanks = r.body;

  // Both go back in through the uploads.
  testkit::TempDir dir;
  std::string answer = CurlUpload(
      dir, container, server.Url("/webservice/app.test_plan/execute?action=import&id=42"));
  // Zero variants follow from the empty lists exported above.
  EXPECT_NE(answer.find("Назначено вариантов: 0\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Участвуют все ОУ"), std::string::npos) << answer;
  answer = CurlUpload(dir, blanks, server.Url("/webservice/app.test_scan/execute?action=import"));
  EXPECT_NE(answer.find("Всего пакетов: 0\r\n"), std::string::npos) << answer;
  // The blanks container is intact but of the other kind, RSPFILE1 where this import takes
  // RSXFILE1, and must be refused by name.
  answer = CurlUpload(dir, blanks, server.Url("/webservice/app.test_plan/execute?action=import"));
  EXPECT_NE(answer.find("Загруженный файл не является файлом данных тестирования"),
            std::string::npos)
      << answer;

  r = Get(server.Url("/webservice/app.test_plan/execute?action=export"));
  EXPECT_NE(r.status, 200);
  EXPECT_NE(r.body.find("Не указано id тестирования"), std::string::npos) << r.body;
  // %0D%0A decodes to a line break, so an id copied unchanged into the file name of
  // Content-Disposition would start a header X of its own.
  r = Get(server.Url("/webservice/app.test_scan/execute?action=export&id=4%0D%0AX:1"));
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.Header("X"), "");
}

THttpResponse Post(const std::string& url, const std::string& body, const std::string& soapAction,
                   const std::string& contentType) {
  THttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  // An empty soapAction sends no such header at all, rather than an empty one.
  if (!soapAction.empty()) r.headers.push_back({"SOAPAction", soapAction});
  r.headers.push_back({"Content-Type", contentType});
  r.connectTimeoutMs = 5000;
  r.readTimeoutMs = 10000;
  return HttpSend(r);
}

// The regional services as an institution's client calls them: POST with
// the service as SOAPAction and empty credentials, the job polled at the
// heartbeat service.
TEST(ExamServices, TheRegionalServicesAnswerAnInstitutionsClient) {
  testkit::FirebirdFixture db(SchoolOptions());
  auto c = db.Connect();
  SchoolExec(*c, "insert into FX_EXAM_LIST values (1, 42, '2026-03-01 10:20:30')");
  testing::ExamServer server(db, kPhrase);
  ASSERT_TRUE(server.Running()) << server.Journal();
  const std::string request =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope xmlns:soap=\"") +
      kSoap11Namespace + "\" xmlns:wsdl=\"" + kServiceNamespace +
      "\"><soap:Header><login></login><password></password></soap:Header><soap:Body>"
      "<wsdl:syncRequest><exam_id>all</exam_id><ou_id>7</ou_id></wsdl:syncRequest></soap:Body>"
      "</soap:Envelope>";
  const std::string execute = server.Url("/webservice/app.test_plan/execute");
  THttpResponse r = Post(execute, request, "sync_list", "text/xml; charset=utf-8");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type").rfind("application/soap+xml", 0), 0u);
  // The stored time has a space between date and time, the reply a T. The search stops after the
  // seconds, leaving open what follows them.
  EXPECT_NE(r.body.find("<wsdl:Reply><exam><id>42</id><date_modify>2026-03-01T10:20:30"),
            std::string::npos)
      << r.body;
  // A quoted SOAPAction names no service: nothing runs.
  r = Post(execute, request, "\"sync_list\"", "text/xml; charset=utf-8");
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body.find("<wsdl:Reply>"), std::string::npos) << r.body;

  // An upload, and its job polled to its end.
  MutableSettings().ExamContainerPassphrase = kPhrase;
  // PackContainerPart takes the phrase from the settings of this process, which are global; it is
  // cleared right after so that later tests start without it.
  const std::string zip = PackContainerPart("content.xml", "<package/>");
  MutableSettings().ExamContainerPassphrase.clear();
  r = Post(execute + "?ou_id=7", zip, "sync_post", "application/json");
  ASSERT_EQ(r.status, 200) << r.body;
  const size_t at = r.body.find("<process_id>");
  ASSERT_NE(at, std::string::npos) << r.body;
  // 12 is the length of <process_id>, and the job's id is the 36 characters after it.
  const std::string job = r.body.substr(at + 12, 36);
  std::string poll;
  // poll keeps the last answer, so if state 2 never comes the checks below show what the job last
  // said.
  testkit::WaitUntil([&] {
    poll = Get(server.Url("/webservice/heartbeat/execute?soapaction=process&id=" + job)).body;
    return poll.find("<state_id>2</state_id>") != std::string::npos;
  });
  // The answer is expected as XML although ExamServer's descriptor gives this service the output
  // format json.
  EXPECT_EQ(poll.rfind("<?xml", 0), 0u) << poll;
  EXPECT_NE(poll.find("Синхронизация завершена"), std::string::npos) << poll;
}

// Bodies longer than the server keeps in memory wait in a file; the
// upload check reads them there. A good one is queued and imported, a bent
// one (its CRC) refused with nothing left in the queue.
TEST(ExamServices, ALongUploadIsCheckedWhereItWaits) {
  testkit::FirebirdFixture db(SchoolOptions());
  testing::ExamServer server(db, kPhrase);
  ASSERT_TRUE(server.Running()) << server.Journal();
  // Text that deflates to about three quarters: a body of some 1.5 MiB.
  std::string filler;
  // A fixed start value makes the filler the same in every run. Each character carries 6 random
  // bits of its 8, so 2 MiB of text cannot shrink much below 1.5 MiB.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < (2 << 20); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    filler += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[x & 63];
  }
  MutableSettings().ExamContainerPassphrase = kPhrase;
  const std::string zip =
      PackContainerPart("content.xml", "<package><filler>" + filler + "</filler></package>");
  MutableSettings().ExamContainerPassphrase.clear();
  // Guards the premise of the test: a body that had packed to 1 MiB or less might not be one that
  // waits in a file.
  ASSERT_GT(zip.size(), 1u << 20);
  const std::string execute = server.Url("/webservice/app.test_plan/execute");
  const std::string queue = server.Dir().File("htdata-in/app.test_plan/sync_post");
  // A queue directory that does not exist counts as empty, since nothing may have been queued yet.
  auto queued = [&] {
    size_t n = 0;
    if (std::filesystem::exists(queue))
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(queue)) ++n;
    return n;
  };

  // Only the stated CRC is bent; the same zip is accepted below, so the refusal is due to that
  // change alone.
  THttpResponse r = Post(execute + "?ou_id=7", testkit::WithStatedCrcAndSize(zip, 0, 0x0100, 0),
                         "sync_post", "application/json");
  EXPECT_NE(r.status, 200);
  EXPECT_NE(r.body.find("Неверный пароль архива"), std::string::npos) << r.body;
  EXPECT_EQ(queued(), 0u);

  r = Post(execute + "?ou_id=7", zip, "sync_post", "application/json");
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer 200 only means the upload was queued. The journal line for institution 7 marks the
  // end of the import, and only then is the queue expected to be empty.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return server.Journal().find("Синхронизация назначений (7) завершена") != std::string::npos;
  })) << server.Journal();
  EXPECT_EQ(queued(), 0u) << "imported and taken off the queue";
}

}  // namespace
}  // namespace morvanta
