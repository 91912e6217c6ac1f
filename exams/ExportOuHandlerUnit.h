// The institution package services of the administration application:
// export ("/webservice/app.odb/gexport"), import ("/webservice/app.odb/
// gimport") and verification ("/webservice/app.odb/gverify"). Each starts a
// background job and answers its id at once; the browser polls the job's
// message (one JSON text, replaced at each step) through
// "/webservice/heartbeat/process". Only the built-in web administrator may
// use them.
//
// Each job has its own database connection (snapshot reads) on its own
// thread. Export and import share the work folders of "gexport:files" and
// exclude each other.
#pragma once

#include <memory>
#include <string>

#include "server/BackgroundProcessManagerUnit.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TZConnection;

class TExportDataProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TExportDataProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.odb/gexport"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  // Without `output`: starts the export (parameters `id`, `flags`);
  // "describe": the package description; any other value: the package.
  void Execute() override;
};

class TVerifyDataProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TVerifyDataProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.odb/gverify"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Params: id + "," + flags + "," + user id.
class TExportBackgroundProcess : public TBackgroundProcess {
 public:
  static constexpr const char* StaticClassName = "TExportBackgroundProcess";
  TExportBackgroundProcess(std::string id, std::string name, std::string params);
  ~TExportBackgroundProcess() override;
  const char* ClassName() const override { return StaticClassName; }

 protected:
  void Execute() override;

 private:
  void Run();
  std::unique_ptr<TZConnection> connection_;
};

// Params: the user id.
class TVerifyBackgroundProcess : public TBackgroundProcess {
 public:
  static constexpr const char* StaticClassName = "TVerifyBackgroundProcess";
  TVerifyBackgroundProcess(std::string id, std::string name, std::string params);
  ~TVerifyBackgroundProcess() override;
  const char* ClassName() const override { return StaticClassName; }

 protected:
  void Execute() override;

 private:
  void Run();
  std::unique_ptr<TZConnection> connection_;
};

// The export's work folder: WorkingPath() + "htdata-out/gexport/files/".
std::string ExportFolder();

// Module initialisation: registers the three services.
void InitializeExportOuHandlerUnit();

}  // namespace morvanta
