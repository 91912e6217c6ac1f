// Lookup of the texts compiled into the program.
#include "server/ServerResources.h"

#include <string>

namespace morvanta {

std::string_view LoadServerResource(std::string_view name) {
  for (int i = 0; i < kServerResourceCount; ++i)
    if (kServerResources[i].name == name) return kServerResources[i].text;
  throw EResNotFound("Resource " + std::string(name) + " not found");
}

}  // namespace morvanta
