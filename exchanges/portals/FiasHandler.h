// Address register lookups: the regions, areas, cities, settlements and
// streets under a parent, the houses of a street and the codes of one house,
// read from the address database with a connection of the request's own.
#pragma once

#include <string>

#include "platform/rtl/Exceptions.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

// A content type the lookup does not serve.
MORVANTA_EXCEPTION_CLASS(EFiasError, Exception);

class TFIASTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TFIASTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.address/list"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }

  // One lookup by contentType; the rows go to the reply document.
  void Execute() override;
};

// Module initialisation: registers the handler class.
void InitializeFiasHandler();

}  // namespace morvanta
