// Script objects for database connections, for the hosts that hand scripts a connection of
// their own (the runner's global `Connection`) and for parameters a script meets outside a
// query.
#pragma once

#include <memory>

#include "platform/script/ScriptHost.h"

namespace morvanta {

class TZConnection;
class TZParam;

// The script object TZConnection. Made by the script's constructors it owns its connection;
// made by a host over a borrowed connection (the request's pooled one) it never frees,
// disconnects or returns it: the host keeps the wrapper for the whole run, hands it to the
// script with Ownership::Borrowed, and releases the connection after the run:
//   NxConnection conn(*pooled);
//   execution.setObject("Connection", &conn, ds::Ownership::Borrowed);
// Queries that use a connection whose script object is gone raise a script error.
class NxConnection final : public ds::HostObject {
 public:
  explicit NxConnection(std::unique_ptr<TZConnection> owned);
  explicit NxConnection(TZConnection& borrowed);
  ~NxConnection() override;
  TZConnection& connection() const { return *connection_; }
  DS_SCRIPT_CLASS("TZConnection")

 private:
  std::unique_ptr<TZConnection> owned_;
  TZConnection* connection_;
};

// The script object TParam (the class library's parameter) over a borrowed parameter: its
// date and time readers give the whole date-time value.
std::unique_ptr<ds::HostObject> nxClassicParam(TZParam& borrowed);

}  // namespace morvanta
