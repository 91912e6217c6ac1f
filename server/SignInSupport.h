// What sign-in, token refresh and the user registry share: a connection
// borrowed from the pool for one call, the user row of the sign-in
// procedures read into plain values, and the stored form of refresh tokens.
// Any thread; each object belongs to the thread that made it.
#pragma once

#include <string>
#include <string_view>

#include "foundation/qvSqlSerialize.h"
#include "server/AccessList.h"

namespace morvanta {

class TXmlCustomWriter;
class TZConnection;
class TZReadOnlyQuery;

// A pooled connection, connected under the pool lock when it is not yet;
// returned to the pool under the pool lock when the object goes, whatever
// happened. A failed connect returns it at once and raises.
class TPooledConnection {
 public:
  TPooledConnection();
  ~TPooledConnection();
  TPooledConnection(const TPooledConnection&) = delete;
  TPooledConnection& operator=(const TPooledConnection&) = delete;
  TZConnection* get() const { return connection_; }

 private:
  TZConnection* connection_;
};

// The user row of verify_user2 / verify_admin2.
struct TVerifiedUser {
  std::string KeyId;  // the installation's key id ("key_id")
  std::string Id;
  std::string Name;
  int Level = 0;
  std::string RefId;
  std::string RefName;
  bool MustChangePassword = false;
  std::string Autoload;
  std::string PersonId;
  std::string PersonType;
  TAccessList Modules;  // names as the database has them, "(NNN)" suffixes kept
};

// Serialises the open query from its current row (SerializeDataset) and
// reads the user element. Raises for rows that do not form one and for a
// level that is not a number.
TVerifiedUser ReadVerifiedUser(TZReadOnlyQuery& query);

// The client address text cut to the size of the procedures' address
// parameter (1000 characters), so a long X-Forwarded-For cannot make them fail.
std::string ProcedureAddressText(std::string_view address);

// What the database keeps of a refresh token: its SHA-256, lower-case hex
// (64 characters), so a stolen copy of the table opens no session.
std::string RefreshTokenDigest(std::string_view token);

}  // namespace morvanta
