// A database connection as scripts hold it: script class TZConnection. The
// request's pooled connection is borrowed; one a script opens is owned.
#pragma once

#include <memory>

#include "platform/db/ZConnection.h"
#include "platform/script/ScriptHost.h"

namespace morvanta {

class NxConnection final : public ds::HostObject {
 public:
  explicit NxConnection(std::unique_ptr<TZConnection> owned)
      : owned_(std::move(owned)), connection_(owned_.get()) {}
  explicit NxConnection(TZConnection& borrowed) : connection_(&borrowed) {}
  TZConnection& connection() const { return *connection_; }
  DS_SCRIPT_CLASS("TZConnection")

 private:
  std::unique_ptr<TZConnection> owned_;
  TZConnection* connection_;
};

// The connection of an argument; nil gives nullptr, another class the invalid-cast error.
inline TZConnection* nxConnection(const ds::CallInfo& ci, int i) {
  NxConnection* c = ci.object<NxConnection>(i);
  return c ? &c->connection() : nullptr;
}

}  // namespace morvanta
