// Reading the portals' SOAP replies, whose element prefixes vary.
#pragma once

#include <string_view>

#include "foundation/NeoXml.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {

// The name without its prefix (the part up to ":").
inline std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first direct child whose name without prefix is name, any case.
inline TXmlNode* FindLocal(const TXmlNode* node, std::string_view name) {
  for (TXmlNode* child : node->Children()) {
    if (SameTextAscii(LocalName(child->Name()), name)) return child;
  }
  return nullptr;
}

}  // namespace morvanta
