// The register's account-number lookup: the find_uls relay and the steps
// of it the card workstation service shares.
#pragma once

#include <cstdint>
#include <string>

#include "exchanges/register/RksHandlerUnit.h"

namespace morvanta {

class TStream;
class TZConnection;

class TRksUlsTask : public TRksSecureProvider {
 public:
  static constexpr const char* StaticClassName = "TRksUlsTask";
  using TRksSecureProvider::TRksSecureProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/rks/find_uls"; }
  void Execute() override;
};

// Shared with the card workstation service.
//
// The account-number lookup's body: Envelope > at, Body > personsList >
// person > the rows of RKS_SERIALIZE(objId, 0).
void WriteFindUlsBody(TZConnection& connection, int64_t objId, TStream& stream);
// The account number of a find_uls answer (possibly empty); raises for an
// answer that is not XML or lacks one of its elements.
std::string FindUlsReplyNumber(const std::string& reply);
// Stores a person's account number (parameter 3482).
void AddPersonUls(TZConnection& connection, int64_t objId, const std::string& uls);

}  // namespace morvanta
