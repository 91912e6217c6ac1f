// The register server's news for the institution: a scheduled fetch keeps
// them in memory, and web clients list those already valid. Nothing is
// stored; after a restart the list is empty until the next fetch.
#pragma once

#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

struct TNewsEntry {
  std::string Text;
  TDateTime ValidFrom = 0;  // 0: shown at once
};

// The fetched news, read and written only under DatabasePoolLock() and only
// for in-memory work.
std::vector<TNewsEntry>& NewsList();

class TNewsFetchTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TNewsFetchTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.rks/*news"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

class TNewsListTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TNewsListTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/news/list"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Module initialisation: an empty list and the two classes registered.
void InitializeNewsHandlerUnit();

}  // namespace morvanta
