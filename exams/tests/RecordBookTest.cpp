// The record-book upload against a fake record-book service on 127.0.0.1,
// on a school database: blocks, windows, replies and the sent copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exams/RbookHandlerUnit.h"
#include "exchanges/common/ExchangeCommon.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "server/ContentCache.h"
#include "server/testing/BuiltServer.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FakeClock.h"
#include "testkit/HttpPeer.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;
using testkit::HttpPeer;
using testkit::HttpReply;

constexpr const char* kApi = "/base/api/intagration/velistra/";
const char kNotJson[] =
    "Ответ Портала ЭЗЧ содержит в заголовке данные, не соответствующие формату JSON. Возможно, "
    "неверно указан адрес выгрузки, или в сервисе ЭЗЧ технический сбой";

std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class RecordBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    TEST_ResetAccessWindows();
    db_.Configure(connection_);
    connection_.Connect();
    params_.SetText("uri=" + peer_.BaseUrl() + "/base\nlogin=rb\npassword=Rb-Secret");
    Row("DC_RBOOK_STUDENTS", 1, "el:regId", "77");
    Row("DC_RBOOK_STUDENTS", 2, "el:name", "Иванов Иван");
    Row("DC_RBOOK_STUDENTS", 3, "el", nullptr);
    Row("DC_RBOOK_STUDENTS", 4, "el:regId", "78");
    Row("DC_RBOOK_ESTIMATIONS", 1, "el:mark", "5");
    Row("DC_RBOOK_ESTIMATIONS", 2, "el:subject", "Алгебра");
    for (const char* method : {"students", "exams", "estimations"})
      peer_.On("POST", std::string(kApi) + method, HttpReply{200, {}, "[]"});
  }
  void TearDown() override { TEST_ResetAccessWindows(); }

  void Row(const std::string& proc, int seq, const char* path, const char* value) {
    SchoolExec(connection_,
               "insert into FX_ROWS values ('" + proc + "', " + std::to_string(seq) + ", '" + path +
                   "', " + (value ? "'" + std::string(value) + "'" : std::string("null")) + ")");
  }

  std::unique_ptr<TRbookTask> NewTask(TDateTime mark = 0, bool runOnce = true) {
    auto task = std::make_unique<TRbookTask>(&connection_, false);
    task->Params = &params_;
    task->RunOnce = runOnce;
    task->LastTimemark = mark;
    return task;
  }
  std::string Run(TRbookTask& task) {
    testkit::ScopedClock scoped(clock_);
    return ErrorOf([&] { task.Execute(); });
  }
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }
  std::vector<std::string> Posted() const {
    std::vector<std::string> paths;
    for (const testkit::HttpRequest& r : peer_.Requests()) paths.push_back(r.path);
    return paths;
  }
  std::string SentFolder() const { return dir_.File("htdata-sent/velistra.dnevnik2018/rbook"); }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions()};
  TZConnection connection_;
  TStringList params_;
  HttpPeer peer_;
  testkit::FakeClock clock_{46357.5};  // 2026-12-02 12:00
};

// A first run sends everything: the non-empty blocks as JSON arrays to one
// address whether uri ends in "/" or not, the empty one skipped, each kept
// under the new time mark; refused persons are journalled.
TEST_F(RecordBookTest, AFullRunPostsTheArraysAndKeepsTheirCopies) {
  peer_.On("POST", std::string(kApi) + "students",
           HttpReply{200, {}, R"([{"errorCode":"0"},{"errorCode":"12","regId":"77"}])"});
  auto task = NewTask();
  ASSERT_EQ(Run(*task), "");
  EXPECT_EQ(Posted(), (std::vector<std::string>{std::string(kApi) + "students",
                                                std::string(kApi) + "estimations"}));
  const std::vector<testkit::HttpRequest> requests = peer_.Requests();
  EXPECT_EQ(requests[0].body, R"([{"regId":"77","name":"Иванов Иван"},{"regId":"78"}])");
  EXPECT_EQ(requests[1].body, R"([{"mark":"5","subject":"Алгебра"}])");
  EXPECT_NE(requests[0].Header("Authorization"), "");

  const std::string journal = Journal();
  EXPECT_NE(journal.find("ЭЗЧ: выполняется полная выгрузка"), std::string::npos);
  EXPECT_NE(journal.find("Ошибка в персоне 77, код 12 сообщение -"), std::string::npos);
  EXPECT_EQ(journal.find("Ошибка в персоне ???"), std::string::npos);
  EXPECT_NE(journal.find("Пропускаем пустой пакет: exams"), std::string::npos);
  EXPECT_EQ(journal.find("Rb-Secret"), std::string::npos);

  // The window: DATE_FROM stays NULL, DATE_TO is the database's time.
  for (const char* proc : {"DC_RBOOK_STUDENTS", "DC_RBOOK_EXAMS", "DC_RBOOK_ESTIMATIONS"}) {
    const std::vector<CallLogRow> calls = CallLog(connection_, proc);
    ASSERT_EQ(calls.size(), 1u) << proc;
    EXPECT_EQ(calls[0].args.substr(0, 7), "<null>;");
  }
  ASSERT_GT(task->LastTimemark, 0);

  const std::string stamp = FormatDateTime("ddmmyyyyhhnnsszzz", task->LastTimemark);
  for (const char* method : {"students", "estimations"}) {
    const std::string file = SentFolder() + "/" + method + "~" + stamp + ".json";
    ASSERT_TRUE(fs::exists(file)) << file;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(testkit::ReadFile(SentFolder() + "/students~" + stamp + ".json"), requests[0].body);
  EXPECT_FALSE(fs::exists(SentFolder() + "/exams~" + stamp + ".json"));

  // "/base/" reaches the same address.
  params_.SetValues("uri", peer_.BaseUrl() + "/base/");
  auto again = NewTask(task->LastTimemark);
  ASSERT_EQ(Run(*again), "");
  EXPECT_EQ(Posted().at(2), std::string(kApi) + "students");
}

// A later run sends what changed since 3 hours before the last time mark.
TEST_F(RecordBookTest, ALaterRunStartsThreeHoursBeforeTheMark) {
  const TDateTime mark = EncodeDateTime(2026, 12, 1, 9, 30, 15, 250);
  auto task = NewTask(mark);
  ASSERT_EQ(Run(*task), "");
  EXPECT_NE(Journal().find("ЭЗЧ: выполняется выгрузка с 01.12.2026 09:30:15.250"),
            std::string::npos);
  const std::vector<CallLogRow> calls = CallLog(connection_, "DC_RBOOK_EXAMS");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.substr(0, calls[0].args.find(';')), "2026-12-01 06:30:15.2500");
  EXPECT_GT(task->LastTimemark, mark);
}

// Failed posts and replies that are not JSON end the run; the blocks after
// a failed one are not sent.
TEST_F(RecordBookTest, AFailedPostOrAForeignReplyEndsTheRun) {
  struct Case {
    HttpReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {HttpReply{500, {}, "oops"},
       "Ошибка отправки файла. Если в логе нет других сообщений, проверьте назначение "
       "интерфейса для задачи"},
      {HttpReply{200, {}, "<html><body>Технические работы</body></html>"}, kNotJson},
      {HttpReply{200, {}, ""}, kNotJson},
  };
  for (const Case& c : cases) {
    peer_.On("POST", std::string(kApi) + "students", c.reply);
    const size_t before = peer_.Requests().size();
    auto task = NewTask();
    EXPECT_EQ(Run(*task), c.error);
    const std::vector<std::string> posted = Posted();
    EXPECT_EQ(posted.size(), before + 1) << c.error;
  }
  // A refused connection.
  params_.SetValues("uri", "http://127.0.0.1:1/base");
  auto task = NewTask();
  EXPECT_EQ(Run(*task).rfind("Ошибка отправки файла. ", 0), 0u);
}

// The window of 10 minutes holds for scheduled runs only; every run that
// passes, one on demand too, starts it again.
TEST_F(RecordBookTest, AScheduledRunWithinTenMinutesIsRefused) {
  const std::string refused =
      "Выгрузка Велистра -> ЭЗЧ уже выполнялась, откладываем до следующего цикла доступа";
  auto first = NewTask(0, false);
  ASSERT_EQ(Run(*first), "");
  clock_.Advance(9 * 60 * 1000);
  auto early = NewTask(0, false);
  EXPECT_EQ(Run(*early), refused);
  auto onDemand = NewTask(0, true);
  EXPECT_EQ(Run(*onDemand), "");
  clock_.Advance(2 * 60 * 1000);
  auto afterDemand = NewTask(0, false);
  EXPECT_EQ(Run(*afterDemand), refused);
  clock_.Advance(9 * 60 * 1000);
  auto later = NewTask(0, false);
  EXPECT_EQ(Run(*later), "");
  EXPECT_EQ(CallLog(connection_, "DC_RBOOK_STUDENTS").size(), 3u);
}

// The built server runs the task on the administration command and writes
// its new time mark back.
TEST(RecordBookServer, TheCommandRunsTheUpload) {
  testkit::FirebirdFixture db{SchoolOptions()};
  TZConnection c;
  db.Configure(c);
  c.Connect();
  SetGen(c, 4);
  SchoolExec(c, "insert into FX_ROWS values ('DC_RBOOK_EXAMS', 1, 'el:examId', '9')");
  SchoolExec(c, "insert into FX_ROWS values ('DC_RBOOK_EXAMS', 2, 'el:subject', 'Физика')");
  HttpPeer peer;
  peer.On("POST", "/api/intagration/velistra/exams", HttpReply{200, {}, "{}"});
  const int64_t id = AddTaskRow(c, "velistra.dnevnik2018:rbook", "uri=" + peer.BaseUrl());
  // Ran a moment ago: only the command starts it.
  SchoolExec(
      c, "update DC_TASKS set LAST_EXPORT = current_timestamp where ID = " + std::to_string(id));

  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  fs::copy(MORVANTA_DEMO_HTDOCS "/webservice/velistra.dnevnik2018",
           server.dir.File("htdocs/webservice/velistra.dnevnik2018"));
  ASSERT_TRUE(server.Start(db)) << (server.dir.Exists("logs/0000.log")
                                        ? server.dir.Read("logs/0000.log")
                                        : "");
  const std::string status = server.ExecuteTask(id);
  server.Stop();
  EXPECT_NE(status.find("\"state\": \"3\""), std::string::npos) << status;
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].body, R"([{"examId":"9","subject":"Физика"}])");
  TZReadOnlyQuery q;
  q.SetConnection(&c);
  q.SetSQL("select LAST_TIMEMARK from DC_TASKS where ID = " + std::to_string(id));
  q.Open();
  EXPECT_FALSE(q.Fields(0).IsNull());
}

}  // namespace
}  // namespace morvanta
