// Who asks and from where: what the dispatcher or a task run hands a handler,
// a handler hands its script run, and a script run its nested runs. Copied
// whole, by value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/IpFilters.h"
#include "server/AccessList.h"

namespace morvanta {

struct TRequestContext {
  int64_t TaskID = 0;         // 0 outside task runs
  std::string ClientAddress;  // the journal's text: peer address [X-Forwarded-For values]
  // The connection's own peer address. Rules that count or limit clients key
  // on it: the forwarded values are whatever the client chose to send.
  std::string PeerAddress;
  TIpZoneType Zone = ztWhite;
  std::string UserID;
  int32_t UserLevel = 0;
  std::string UserLinkedOrgID;
  std::string OriginAt;                     // Unix seconds as decimal text
  bool OwnIssuer = false;                   // the access token is this server's own
  const TAccessList* AccessList = nullptr;  // not owned; may be null
};

}  // namespace morvanta
