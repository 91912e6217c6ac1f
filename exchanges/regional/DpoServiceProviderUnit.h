// Further-education relays: staff sent to a course and course groups
// synchronised through the register server, with the institution's person
// ids translated to register ids and back.
#pragma once

#include <string>

#include "server/ContentProviderUnit.h"

namespace morvanta {

class TCreateRequestRelayProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TCreateRequestRelayProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/dpo/request_relay"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

class TDpoSyncRelayProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TDpoSyncRelayProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/dpo/sync_relay"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Module initialisation: registers the handler classes.
void InitializeDpoServiceProviderUnit();

}  // namespace morvanta
