#include "scripting/NativeXmlLib.h"

#include "foundation/qvLogs.h"
#include "platform/rtl/StringList.h"
#include "scripting/NxObjects.h"

namespace morvanta {

TdwsNativeXmlLib::TdwsNativeXmlLib() : nodes_(std::make_shared<NxNodeTable>()) {
  Pdf.Journal = [](const std::string& line) { LogMessage(line); };
}

TdwsNativeXmlLib::~TdwsNativeXmlLib() = default;

void TdwsNativeXmlLib::CopyContext(const TdwsNativeXmlLib& outer) {
  TaskID = outer.TaskID;
  ClientAddress = outer.ClientAddress;
  UserID = outer.UserID;
  UserLevel = outer.UserLevel;
  UserLinkedOrgID = outer.UserLinkedOrgID;
  AccessList = outer.AccessList;
  OriginAt = outer.OriginAt;
  ApplicationName = outer.ApplicationName;
  Zone = outer.Zone;
}

}  // namespace morvanta
