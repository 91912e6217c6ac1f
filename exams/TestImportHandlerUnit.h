// The exam imports: a test container's XML part walked into the database's
// import procedures in document order, a blank-scan package's packages and
// pages likewise, and the two upload services that run them.
#pragma once

#include <string>

#include "exams/TestExportHandlerUnit.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TStream;
class TStringList;
class TXmlDocument;
class TZReadOnlyQuery;

// The test content import (a TTestContentImport): commits what the query's
// connection has open and starts the transaction the import runs in, which
// the caller commits. Raises "Отсутствуют требуемые структуры данных
// (<code>)" for a missing list before anything is written.
void ImportTestContent(TStream& xml, TZReadOnlyQuery& query, const std::string& userId,
                       const std::string& testId, int method, int sourceLevel,
                       TStringList& importLog);

// The blank import (a TBlanksImport), in the caller's transaction.
TBlankImportResult ImportTestBlanks(const TXmlDocument& xml, TZReadOnlyQuery& query,
                                    const std::string& userId, int sourceLevel,
                                    TStringList& importLog);

// The first part of a multipart/form-data body that carries a non-empty file
// name, copied into out (left empty when no part has one).
void ReadUploadedFile(TStream& body, TStream& out);

class TTestImportProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TTestImportProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_plan/import"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

class TTestBlanksImportProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TTestBlanksImportProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_scan/import"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Module initialisation: registers the two upload services.
void InitializeTestImportHandlerUnit();

}  // namespace morvanta
