// The demo installation's scheduled service: each run journals one line and
// reports itself done, so a newcomer sees the scheduler at work.
#pragma once

#include <string>

#include "server/ContentProviderUnit.h"

namespace morvanta {

class TDemoTickProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TDemoTickProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.demo/tick"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Module initialisation: registers the demo service.
void InitializeDemoTaskProvider();

}  // namespace morvanta
