/*
 * Sets up the state of one script run with an unknown zone and a PDF journal that goes to the
 * server log, and makes the node table only when it is first asked for.
 */
#include "scripting/NativeXmlLib.h"

#include "foundation/qvLogs.h"
#include "platform/rtl/StringList.h"
#include "scripting/NxObjects.h"

namespace morvanta {

TdwsNativeXmlLib::TdwsNativeXmlLib() {
  Context.Zone = ztUnknown;
  Pdf.Journal = [](const std::string& line) { LogMessage(line); };
}

// Defined here because the unique_ptr to TStringList needs the complete type to delete it.
TdwsNativeXmlLib::~TdwsNativeXmlLib() = default;

const std::shared_ptr<NxNodeTable>& TdwsNativeXmlLib::nodes() {
  if (!nodes_) nodes_ = std::make_shared<NxNodeTable>();
  return nodes_;
}

void TdwsNativeXmlLib::CopyContext(const TdwsNativeXmlLib& outer) {
  Context = outer.Context;
  ApplicationName = outer.ApplicationName;
}

}  // namespace morvanta
