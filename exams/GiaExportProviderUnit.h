// State final exam files: the exam school years and exam dates travel
// between installations as a password-protected zip of two XML data sets
// (import and export, for the web administrator only), and the regional
// exam information system fetches the institution's exam data.
#pragma once

#include <string>

#include "server/ContentProviderUnit.h"

namespace morvanta {

// System/GiaArchivePassword of settings.ini, read at each call; raises
// "Не задан пароль архива файлов ГИА" when it is empty (an empty password
// would write an unencrypted archive).
std::string GiaArchivePassword();

class TGiaFileImportProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TGiaFileImportProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_choose/gia_import"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

class TGiaFileExportProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TGiaFileExportProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_choose/gia_export"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

class TGiaSelectionProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TGiaSelectionProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/cloudservices/gia_selection"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

void InitializeGiaExportProviderUnit();

}  // namespace morvanta
