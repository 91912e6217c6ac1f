// Registration of the MySchool unit's task classes.
#include "exchanges/regional/MySchoolHandlerUnit.h"

#include "exchanges/regional/MaxChats.h"
#include "exchanges/regional/MySchoolExport.h"
#include "exchanges/regional/SferumChats.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

void InitializeMySchoolHandlerUnit() {
  RegisterContentProvider<TMSUpdateTask>();
  // Every task row of the Sferum reference is renamed to the MAX one when
  // the task table is read, so the class is reached only at its path.
  RegisterContentProvider<TVKSferumUpdateTask>();
  RegisterContentProvider<TMaxUpdateTask>();
}

}  // namespace morvanta
