/*
 * Takes the VERSION entry from the list GetProgramVersion fills and keeps it in one unlocked
 * string, handed out by reference.
 */
#include "server/ServerVersion.h"

#include "foundation/VelistraStringUtils.h"
#include "platform/rtl/StringList.h"

namespace morvanta {
namespace {

std::string ServerVersionText;

}  // namespace

void LoadServerVersion() {
  TStringList version;
  GetProgramVersion(version);
  ServerVersionText = version.Values("VERSION");
}

const std::string& ServerVersion() {
  return ServerVersionText;
}

}  // namespace morvanta
