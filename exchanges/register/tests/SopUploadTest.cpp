// The school-meal benefits upload run as its task against a fake meal
// service on 127.0.0.1: the body it posts, the copy it keeps and the time
// mark it hands back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exchanges/register/SOPUploadHandlerUnit.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentCache.h"
#include "server/ServerSettings.h"
#include "server/ServiceQueues.h"
#include "server/qvDataConnections.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/HttpPeer.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;

constexpr const char* kAccepted =
    "<?xml version=\"1.0\"?><Response StatusMessage=\"ERROR_SUCCESS\"/>";
constexpr const char* kDataPassword = "k3y9data7pwd";

TEST(CheckMealServiceReply, OnlyAnXmlResponseWithTheSuccessAttributePasses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kAccepted, true},
      {"<?XML version=\"1.0\"?>\n<Response StatusMessage=\"ERROR_SUCCESS\"><x/></Response>", true},
      {"<?xml version=\"1.0\"?><Response><StatusMessage>ERROR_SUCCESS</StatusMessage></Response>",
       false},
      {"<?xml version=\"1.0\"?><response StatusMessage=\"ERROR_SUCCESS\"/>", false},
      {"<?xml version=\"1.0\"?><Answer StatusMessage=\"ERROR_SUCCESS\"/>", false},
      {"<?xml version=\"1.0\"?><Response statusmessage=\"ERROR_SUCCESS\"/>", false},
      {"<?xml version=\"1.0\"?><Response StatusMessage=\"ERROR_FAIL\"/>", false},
      {"<Response StatusMessage=\"ERROR_SUCCESS\"/>", false},
      {"{\"StatusMessage\":\"ERROR_SUCCESS\"}", false},
      {"", false},
      {"<?x", false},
  };
  for (const auto& [answer, accepted] : cases)
    EXPECT_EQ(CheckMealServiceReply(answer), accepted) << answer;
  EXPECT_ANY_THROW(CheckMealServiceReply("<?xml version=\"1.0\"?><Response StatusMessage="));
}

TEST(MaskMealBodyPassword, OnlyThePasswordValueIsMasked) {
  EXPECT_EQ(MaskMealBodyPassword(R"({"login":"velistrum","password":"a\u0022b\\","school":"1"})"),
            R"({"login":"velistrum","password":"**********","school":"1"})");
  EXPECT_EQ(MaskMealBodyPassword(R"({"login":"velistrum","password":"","year":"2025"})"),
            R"({"login":"velistrum","password":"**********","year":"2025"})");
}

class SopUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    saved_ = Settings();
    UseFixtureDatabase(db_);
    TEST_ResetApplicationRegistry();
    dir_.Write(
        "htdocs/webservice/food_benefits/app.xml",
        ReadFileBytes(std::string(MORVANTA_DEMO_HTDOCS) + "/webservice/food_benefits/app.xml"));
    BuildContentCache();
    RegisterWebServiceTree();
    LoadAllApplications();
    connection_ = db_.Connect();
    Exec("insert into LISTVALS (LISTVAL_ID, VAL, COST) values (9001, '2025/2026', 2025.7)");
    Exec("insert into VALL (OBJ_ID, PARAM_ID, LISTVAL_ID) values (1, 1236, 9001)");
    taskId_ = AddTaskRow(*connection_, "food_benefits:default");
    peer_.OnCall("POST", "/api/velistrum/", [this](const HttpRequest&) { return reply_; });
  }
  void TearDown() override {
    MutableSettings() = saved_;
    TEST_ResetDatabasePool();
    TEST_ResetContentCache();
    TEST_ResetApplicationRegistry();
  }

  void Exec(const std::string& sql) { SchoolExec(*connection_, sql); }
  void Benefit(int seq, const std::string& path, const std::string& value) {
    Exec("insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DG_FOOD_BENEFITS', " +
         std::to_string(seq) + ", '" + path + "', " +
         (value == "<null>" ? "null" : "'" + value + "'") + ")");
  }
  testing::TaskResult Run(TDateTime lastTimemark, testing::HandlerRunner* runner = nullptr) {
    const testing::TaskRun run{
        .taskRef = "food_benefits:default",
        .cls = &ContentProviderClass<TSOPUploadTask>(),
        .params = {"uri=" + peer_.BaseUrl() + "/api/velistrum/",
                   std::string("data_password=") + kDataPassword, "login=meal", "password=pw"},
        .taskId = taskId_,
        .lastTimemark = lastTimemark};
    if (runner) return runner->RunTask(run);
    testing::HandlerRunner own;
    return own.RunTask(run);
  }
  std::vector<std::string> BenefitCalls() {
    std::vector<std::string> args;
    for (const CallLogRow& row : CallLog(*connection_, "DG_FOOD_BENEFITS"))
      args.push_back(row.args);
    return args;
  }
  std::vector<std::string> Files(const std::string& root) const {
    return PlainFilesOf(dir_.File(root + "/food_benefits/default"));
  }
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions()};
  std::unique_ptr<TZConnection> connection_;
  TServerSettings saved_;
  testkit::HttpPeer peer_;
  HttpReply reply_{200, {}, kAccepted};
  int64_t taskId_ = 0;
};

// The first run sends everything (no start of the period), the members in
// order with the real password, keeps one masked copy 0600 and hands the
// database time back as the mark; old copies go.
TEST_F(SopUploadTest, AnAcceptedFirstUploadKeepsAMaskedCopyAndMovesTheMark) {
  Benefit(1, "pupil:id", "101");
  Benefit(2, "pupil:benefit", "Малоимущие");
  Benefit(3, "pupil", "<null>");
  Benefit(4, "pupil:id", "102");
  Benefit(5, "pupil:benefit", "\"ОВЗ\"");
  dir_.Write("htdata-sent/food_benefits/default/old", "{}");
  dir_.Write("htdata-sent/food_benefits/default/recent", "{}");
  const time_t now = time(nullptr);
  const utimbuf old{now - 4 * 86400, now - 4 * 86400}, recent{now - 2 * 86400, now - 2 * 86400};
  ::utime(dir_.File("htdata-sent/food_benefits/default/old").c_str(), &old);
  ::utime(dir_.File("htdata-sent/food_benefits/default/recent").c_str(), &recent);

  const testing::TaskResult r = Run(0);
  ASSERT_FALSE(r.failed) << r.resultText;
  ASSERT_EQ(peer_.Requests().size(), 1u);
  const std::string posted = peer_.Requests()[0].body;
  const std::string expected =
      std::string(R"({"login":"velistrum","password":")") + kDataPassword +
      R"(","school":"1","year":"2025","pupils":[{"id":"101","benefit":"Малоимущие"},)"
      R"({"id":"102","benefit":"\u0022ОВЗ\u0022"}]})"
      "\n";
  EXPECT_EQ(posted, expected);
  EXPECT_EQ(peer_.Requests()[0].Header("Authorization").rfind("Basic ", 0), 0u);

  const std::vector<std::string> calls = BenefitCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("<null>;", 0), 0u) << calls[0];
  EXPECT_EQ(calls[0].substr(calls[0].size() - 2), ";1");
  EXPECT_GT(r.lastTimemark, 0);
  EXPECT_EQ(r.statusText, "Отправляем данные на сервер СОП");

  EXPECT_TRUE(Files("htdata-out").empty());
  const std::vector<std::string> sent = Files("htdata-sent");
  ASSERT_EQ(sent.size(), 2u);
  const std::string copy = sent[0] == "recent" ? sent[1] : sent[0];
  EXPECT_EQ(copy.size(), 36u);
  const std::string path = dir_.File("htdata-sent/food_benefits/default/" + copy);
  EXPECT_EQ(ReadFileBytes(path), std::string(R"({"login":"velistrum","password":"**********")") +
                                     expected.substr(expected.find(",\"school\"")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(dir_.Exists("htdata-sent/food_benefits/default/recent"));
  EXPECT_EQ(Journal().find(kDataPassword), std::string::npos);
}

// A refused upload fails the run and keeps the mark, so the next run sends
// the same period again; its body waits in htdata-out until then.
TEST_F(SopUploadTest, ARefusedUploadKeepsTheMarkAndTheNextRunResends) {
  const TDateTime mark = EncodeDate(2026, 9, 1) + EncodeTime(8, 30, 0, 0);
  const std::string busy =
      "Ошибка при отправке данных, ответ сервера не соответствует требуемому, или содержит "
      "сообщение об ошибке";
  const std::vector<std::pair<HttpReply, std::string>> cases = {
      {{500, {}, kAccepted}, "Ошибка при отправке данных"},
      {{200,
        {},
        "<?xml version=\"1.0\"?><Response><StatusMessage>ERROR_SUCCESS</StatusMessage>"
        "</Response>"},
       busy},
      {{200, {}, "<?xml version=\"1.0\"?><Result StatusMessage=\"ERROR_SUCCESS\"/>"}, busy},
      {{200, {}, "{\"StatusMessage\":\"ERROR_SUCCESS\"}"}, busy},
      {{200, {}, "<?xml version=\"1.0\"?><Response StatusMessage=\"ERROR"}, ""},
  };
  for (const auto& [reply, text] : cases) {
    reply_ = reply;
    const testing::TaskResult r = Run(mark);
    EXPECT_TRUE(r.failed) << reply.body;
    if (!text.empty()) {
      EXPECT_EQ(r.resultText, text) << reply.body;
    }
    EXPECT_EQ(r.lastTimemark, mark) << reply.body;
    // Only this run's body waits: the run before it was dropped at the start.
    const std::vector<std::string> out = Files("htdata-out");
    ASSERT_EQ(out.size(), 1u);
    const std::string kept = dir_.Read("htdata-out/food_benefits/default/" + out[0]);
    EXPECT_NE(kept.find("\"password\":\"**********\""), std::string::npos);
    EXPECT_NE(kept.find("\"pupils\":[]"), std::string::npos) << kept;
  }
  EXPECT_TRUE(Files("htdata-sent").empty());
  reply_ = {200, {}, kAccepted};
  const testing::TaskResult r = Run(mark);
  EXPECT_FALSE(r.failed) << r.resultText;
  const std::vector<std::string> calls = BenefitCalls();
  ASSERT_EQ(calls.size(), cases.size() + 1);
  for (const std::string& call : calls) EXPECT_EQ(call.rfind("2026-09-01 08:30:00", 0), 0u) << call;
  EXPECT_GT(r.lastTimemark, mark);
  TZQuery q;
  q.SetConnection(connection_.get());
  q.SetSQL("select count(*) from DC_TASKS where ID = " + std::to_string(taskId_) +
           " and LAST_TIMEMARK > '2026-09-01 08:30:00'");
  q.Open();
  EXPECT_EQ(q.Fields(0).AsString(), "1");
}

// A stop asked for while the body is built: nothing sent or written, the
// mark as it was.
TEST_F(SopUploadTest, AStopWhileTheBodyIsBuiltSendsNothing) {
  const TDateTime mark = EncodeDate(2026, 9, 1);
  testing::HandlerRunner runner;
  runner.StopAtJournal("формируем файл для отправки СОП");
  const testing::TaskResult r = Run(mark, &runner);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.failed) << r.resultText;
  EXPECT_EQ(r.lastTimemark, mark);
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_TRUE(Files("htdata-out").empty());
}

}  // namespace
}  // namespace morvanta
