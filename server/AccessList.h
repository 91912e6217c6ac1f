// The access list of a signed-in user: the modules (applications) the user
// may use and the user's role in each. Filled by sign-in and the user
// registry for one request; read by the entry access check, handlers and
// scripts. One thread at a time (a request's own list).
#pragma once

#include <string>
#include <vector>

namespace morvanta {

struct TAccessListItem {
  std::string Name;  // a module name, possibly with a "(...)" suffix
  int Role = 0;      // the user's role in the module; 1 and above grant use
};

using TAccessList = std::vector<TAccessListItem>;

}  // namespace morvanta
