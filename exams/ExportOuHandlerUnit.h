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

// A multipart upload whose first file part is the package: saved as
// "package.exp" and imported by a job.
class TImportDataProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TImportDataProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.odb/gimport"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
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

struct TPackageReadState;
class TFileStream;
class TZReadOnlyQuery;

// Params: the user id. Reads the uploaded package into the tables of the
// package, one upsert per table, all in one transaction; refused rows go to
// an import log of their own under htdata-in/gexport/.
class TImportBackgroundProcess : public TBackgroundProcess {
 public:
  static constexpr const char* StaticClassName = "TImportBackgroundProcess";
  TImportBackgroundProcess(std::string id, std::string name, std::string params);
  ~TImportBackgroundProcess() override;
  const char* ClassName() const override { return StaticClassName; }

  // Appends "[dd.mm.yyyy hh:nn:ss.zzz] text" and CR LF to the import log
  // when it is open.
  void AppendImportLog(const std::string& text);

 protected:
  void Execute() override;

 private:
  void Run(std::string& stage);
  std::unique_ptr<TZConnection> connection_;
  std::unique_ptr<TFileStream> log_;
  int64_t rootId_ = 0;
};

// The target column kinds of table (its target: PERSON_MOVEMENTS for
// MOVEMENTS, CS_METADATA for METADATA) into state, read from the table's
// columns without loading its rows.
void ReadTargetKinds(TZConnection& connection, TPackageReadState& state);
// Sets statement to the table's upsert over the file's columns that the
// target has, less those the import never writes, and prepares it. False
// (nothing prepared) when no column is left.
bool PrepareUpsert(TPackageReadState& state, TZReadOnlyQuery& statement);
// Fills the defaults of the table into the read row's NULL parameters.
void ApplyImportDefaults(const std::string& table, TZReadOnlyQuery& statement, int64_t rootId);
// "NAME=value, ..." of the statement's parameters for an error line.
std::string ParamsText(TZReadOnlyQuery& statement);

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
// The import's: WorkingPath() + "htdata-in/gexport/files/"; its logs lie
// one level up.
std::string ImportFolder();

// Module initialisation: registers the three services.
void InitializeExportOuHandlerUnit();

}  // namespace morvanta
