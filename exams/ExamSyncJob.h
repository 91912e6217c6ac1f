// Exam synchronisation, institution side: the request that asks the
// regional server (System/TestSyncRegServerPath) for the list of tests at
// once, and the job "exams" that downloads and imports every listed test,
// sends the local participants and experts, sends one test's scanned
// blanks, and waits for the regional jobs, reporting each step in its
// message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "server/BackgroundProcessManagerUnit.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TZConnection;

class TTestSyncExportProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TTestSyncExportProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_plan/sync"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

struct TExamRecord {
  int64_t examId = 0;
  TDateTime modified = 0;
};

// Parameters: the requested test id (may be empty) on the first line, then
// one line test id + "=" + date_modify per listed test.
class TExamSyncBackgroundProcess : public TBackgroundProcess {
 public:
  static constexpr const char* StaticClassName = "TExamSyncBackgroundProcess";
  TExamSyncBackgroundProcess(std::string id, std::string name, std::string params);
  ~TExamSyncBackgroundProcess() override;
  const char* ClassName() const override { return StaticClassName; }
  void Execute() override;

  void DownloadExam(int64_t examId);
  void UploadLocalAssignments();
  void UploadBlanks();
  void WaitForRemoteJob(const std::string& remoteId);

 private:
  // Logs the line and appends it to the message.
  void Report(const std::string& line);

  std::string requestedId_;
  std::vector<TExamRecord> exams_;
  int32_t institutionId_ = 0;
  std::unique_ptr<TZConnection> connection_;
};

// The regional server's base address: System/TestSyncRegServerPath without
// a trailing "/"; empty when unset.
std::string RegionalServerBase();

}  // namespace morvanta
