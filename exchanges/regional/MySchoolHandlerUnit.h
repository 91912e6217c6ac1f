// The MySchool exchange unit: its task classes and their registration.
#pragma once

namespace morvanta {

// Module initialisation: registers the MySchool export and the
// messenger chat task classes.
void InitializeMySchoolHandlerUnit();

}  // namespace morvanta
