// Family-education lookups: whether a child is known to the institution,
// answered from its own database or relayed to the family-education
// service with the institution's own id.
#pragma once

#include <string>

#include "server/ContentProviderUnit.h"

namespace morvanta {

class TFamilyEduFindProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TFamilyEduFindProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/family_edu/find"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

class TFamilyEduFindRelayProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TFamilyEduFindRelayProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/family_edu/find_relay"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Module initialisation: registers the handler classes.
void InitializeFamilyEduServiceProviderUnit();

}  // namespace morvanta
