// Pooled connections for one call, the sign-in procedures' user row and the
// refresh-token digest.
#include "server/SignInSupport.h"

#include <optional>

#include "foundation/NeoXml.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/TextUtils.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

std::string ChildText(const TXmlNode* node, std::string_view name) {
  const TXmlNode* child = node->FindNode(name);
  return child ? std::string(child->Value()) : std::string();
}

}  // namespace

// The destructor does not run for an object whose constructor throws, so a failed connect has to
// hand the connection back here. Without the release each failed attempt would leave one more
// connection marked as borrowed.
TPooledConnection::TPooledConnection() : connection_(DatabasePool().GetConnection()) {
  try {
    if (!connection_->Connected()) {
      ReachDatabase(connection_->HostName, [this] { connection_->Connect(); });
    }
  } catch (...) {
    DatabasePool().ReleaseConnection(connection_);
    throw;
  }
}

TPooledConnection::~TPooledConnection() {
  DatabasePool().ReleaseConnection(connection_);
}

// Goes through an XML document, so a column that is absent reads as empty text, just like a blank
// one. The level is the exception: its text goes through StrToInt, as do the levels of the
// modules.
TVerifiedUser ReadVerifiedUser(TZReadOnlyQuery& query) {
  TXmlDocument doc;
  TXmlMemoryWriter2 writer(&doc);
  SerializeQuery(query, writer);
  const TXmlNode* user = doc.Root();
  TVerifiedUser u;
  u.KeyId = ChildText(user, "key_id");
  u.Id = ChildText(user, "id");
  u.Name = ChildText(user, "name");
  u.Level = static_cast<int>(StrToInt(ChildText(user, "level")));
  u.RefId = ChildText(user, "ref_id");
  u.RefName = ChildText(user, "ref_name");
  // Only the exact text "1" sets the flag; "0", "true" and a missing element all read as false.
  u.MustChangePassword = ChildText(user, "must_change_pwd") == "1";
  u.Autoload = ChildText(user, "autoload");
  u.PersonId = ChildText(user, "person_id");
  u.PersonType = ChildText(user, "person_type");
  if (const TXmlNode* modules = user->FindNode("modules")) {
    for (int i = 0; i < modules->ChildCount(); ++i) {
      const TXmlNode* module = modules->GetChild(i);
      u.Modules.push_back({std::string(module->GetAttribute("name")),
                           static_cast<int>(StrToInt(module->GetAttribute("level")))});
    }
  }
  return u;
}

std::string RefreshTokenDigest(std::string_view token) {
  // The hash has no salt, so the same token gives the same digest each time and can be matched by
  // equality. Another hash or letter case would leave the digests already stored without a match.
  return Sha256Hex(token);
}

std::string ProcedureAddressText(std::string_view address) {
  constexpr size_t kAddressChars = 1000;
  return std::string(Utf8Left(address, kAddressChars));
}

}  // namespace morvanta
