// Texts compiled into the program from server/sql (and later files of the
// same kind), looked up by name. Read-only; any thread.
#pragma once

#include <string_view>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

// A resource the program does not hold.
MORVANTA_EXCEPTION_CLASS(EResNotFound, Exception);

struct TServerResource {
  std::string_view name;
  std::string_view text;
};

// The generated table (ServerResourcesData.cpp).
extern const TServerResource kServerResources[];
extern const int kServerResourceCount;

// The text of the resource named name (exact case); Exception "Resource
// <name> not found" when the program holds none of that name.
std::string_view LoadServerResource(std::string_view name);

}  // namespace morvanta
