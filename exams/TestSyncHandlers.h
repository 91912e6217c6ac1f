// Exam synchronisation between installations, regional side: the list of
// tests meant for an institution, their containers, and the institutions'
// uploads of participants, experts and scanned blanks, which wait in the
// queue folders until their jobs import them one after another per name.
//
// The services are reached as "/webservice/app.test_plan/execute" with the
// service's name as SOAPAction. The messages are SOAP 1.1 envelopes with
// the service namespace bound to "wsdl".
#pragma once

#include <cstdint>
#include <string>

#include "exams/TestExportHandlerUnit.h"
#include "server/BackgroundProcessManagerUnit.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TStream;
class TXmlDocument;
class TXmlNode;

inline constexpr const char* kSoap11Namespace = "http://schemas.xmlsoap.org/soap/envelope/";

// Makes doc an empty exchange envelope (soap:Envelope with soap:Header and
// soap:Body); returns the body.
TXmlNode* NewSyncEnvelope(TXmlDocument& doc);
// The last child of root whose name ends in suffix ("Header", "Body").
TXmlNode* LastChildEndingIn(const TXmlNode* root, std::string_view suffix);

// An institution id as the exchange carries it: a decimal 32-bit integer;
// EConvertError otherwise.
int32_t InstitutionIdOf(std::string_view text);

class TTestSyncListProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TTestSyncListProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_plan/sync_list"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

class TTestSyncFileGetProvider : public TTestExportProvider {
 public:
  static constexpr const char* StaticClassName = "TTestSyncFileGetProvider";
  using TTestExportProvider::TTestExportProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_plan/sync_get"; }
  void Execute() override;
};

class TTestSyncFilePostProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TTestSyncFilePostProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_plan/sync_post"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

class TTestSyncBlanksProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TTestSyncBlanksProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_plan/sync_blanks"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Imports one queued upload of participants and experts ("exams_sync_post";
// parameters: queue file id + "," + institution id).
class TExamSyncPostBackgroundProcess : public TBackgroundProcess {
 public:
  static constexpr const char* StaticClassName = "TExamSyncPostBackgroundProcess";
  TExamSyncPostBackgroundProcess(std::string id, std::string name, std::string params);
  const char* ClassName() const override { return StaticClassName; }
  void Execute() override;

 private:
  std::string fileId_;
  int32_t institutionId_ = 0;
};

// Imports one queued blank-scan package ("exams_sync_blanks"; parameters:
// queue file id + "," + institution id + "," + test id).
class TExamSyncBlanksBackgroundProcess : public TBackgroundProcess {
 public:
  static constexpr const char* StaticClassName = "TExamSyncBlanksBackgroundProcess";
  TExamSyncBlanksBackgroundProcess(std::string id, std::string name, std::string params);
  const char* ClassName() const override { return StaticClassName; }
  void Execute() override;

 private:
  std::string fileId_;
  int32_t institutionId_ = 0;
  std::string testId_;
};

}  // namespace morvanta
