// The system unit's library routines, a host unit that every program is bound against after
// the units the host passes (whose names win).
#pragma once

#include "platform/script/ScriptHost.h"

namespace morvanta::ds {

const UnitModel& systemUnit();

}  // namespace morvanta::ds
