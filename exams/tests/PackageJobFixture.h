// What the tests of the institution package jobs share: a school database
// of the "school-ou" set, an installation folder, the package password, the
// three services and the poll registered, and helpers that start a job
// through its handler, poll it and read its package.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exams/ExportOuHandlerUnit.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "server/BackgroundProcessManagerUnit.h"
#include "server/ContentProviderUnit.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/TestInstallation.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/Process.h"

namespace morvanta {

inline constexpr const char* kPackagePassword = "Pkg-Pass-1";

inline testkit::FirebirdOptions InstitutionOptions(const std::string& fileName = "BASE.FDB") {
  testkit::FirebirdOptions options = SchoolOptions(fileName);
  options.sqlSet = "school-ou";
  return options;
}

// A job that holds its name until the test lets it go.
class TGateJob : public TBackgroundProcess {
 public:
  static constexpr const char* StaticClassName = "TGateJob";
  TGateJob(std::string id, std::string name, std::string params)
      : TBackgroundProcess(std::move(id), std::move(name), std::move(params)) {}
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline bool open = false;

 protected:
  void Execute() override {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [] { return open; });
  }
};

// Runs work while a job of that name runs.
inline void WhileRunning(const std::string& name, const std::function<void()>& work) {
  TGateJob::open = false;
  const std::string id = StartBackgroundProcess(BackgroundProcessClass<TGateJob>(), name, "");
  work();
  {
    std::lock_guard<std::mutex> guard(TGateJob::lock);
    TGateJob::open = true;
  }
  TGateJob::changed.notify_all();
  TEST_WaitForBackgroundProcess(id);
}

// What a poll answered: the job's state and message.
struct TPolled {
  int state = -1;
  std::string message;
};

class PackageJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetDatabasePool();
    TEST_ResetContentProviderRegistry();
    InitializeContentProviderUnit();
    InitializeBackgroundProcessManagerUnit();
    InitializeExportOuHandlerUnit();
    UseFixtureDatabase(db_);
    MutableSettings().InstitutionPackagePassword = kPackagePassword;
    conn_ = db_.Connect();
    // What the template's preparation recorded is not the jobs' doing.
    Exec("delete from CALL_LOG");
  }
  void TearDown() override {
    StopBackgroundProcesses();
    conn_.reset();
    TEST_ResetDatabasePool();
    MutableSettings().InstitutionPackagePassword.clear();
  }

  void Exec(const std::string& sql) { SchoolExec(*conn_, sql); }
  void SetLevel(const std::string& level) {
    Exec("delete from KEYS where KEY_CODE = 'LEVEL'");
    if (!level.empty()) Exec("insert into KEYS values ('LEVEL', '" + level + "')");
  }

  testing::RequestResult Request(const TContentProviderClass& cls,
                                 std::vector<std::string> params = {},
                                 std::string user = GetWebAdminId(), std::string body = {}) {
    return runner_.RunRequest(
        {.cls = &cls, .params = std::move(params), .body = std::move(body), .userId = user});
  }

  // The job id of a process reply, "" (with a test failure) otherwise.
  static std::string ProcessId(const testing::RequestResult& r) {
    const std::string head = "{\"process_id\": \"";
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.contentType, "application/json");
    if (r.body.rfind(head, 0) != 0 || r.body.size() != head.size() + 36 + 2) {
      ADD_FAILURE() << r.body;
      return "";
    }
    return r.body.substr(head.size(), 36);
  }

  // Polls the job once through the poll service; the message must be JSON.
  TPolled Poll(const std::string& id) {
    testing::RequestResult r = Request(ContentProviderClass<TProcessStateProvider>(), {"id=" + id});
    EXPECT_EQ(r.error, "");
    TXmlDocument reply;
    DecodeJson(r.body, reply.Root());
    TPolled polled;
    const TXmlNode* state = reply.Root()->FindNodeRecursive("state_id");
    const TXmlNode* message = reply.Root()->FindNodeRecursive("message");
    if (!state || !message) {
      ADD_FAILURE() << r.body;
      return {};
    }
    polled.state = std::stoi(std::string(state->Value()));
    polled.message = std::string(message->Value());
    TXmlDocument parsed;
    try {
      DecodeJson(polled.message, parsed.Root());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << polled.message << " (" << e.what() << ")";
    }
    return polled;
  }

  // Polls while the job runs, then once it has ended; the last message.
  std::string Finish(const std::string& id) {
    for (int i = 0; i < 3; ++i) Poll(id);
    TEST_WaitForBackgroundProcess(id);
    TPolled last = Poll(id);
    EXPECT_EQ(last.state, 2);
    return last.message;
  }

  std::vector<CallLogRow> Calls(const std::string& proc = "") { return CallLog(*conn_, proc); }

  static testkit::ProcessResult Unzip(const std::vector<std::string>& args) {
    return testkit::RunProgram("/usr/bin/unzip", args);
  }

  testing::TestInstallation inst_;
  testkit::FirebirdFixture db_{InstitutionOptions()};
  std::unique_ptr<TZConnection> conn_;
  testing::HandlerRunner runner_;
};

}  // namespace morvanta
