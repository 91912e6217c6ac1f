// The demo installation's services. The scheduled one: each run journals one line and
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

// The demo installation's web service: greets the caller (parameter "name",
// else the signed-in user's id, else a guest), answered as SOAP or JSON.
class TDemoHelloProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TDemoHelloProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.demo/hello"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Module initialisation: registers the demo services.
void InitializeDemoTaskProvider();

}  // namespace morvanta
