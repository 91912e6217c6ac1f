// The program's version text, read once from the program's version resource.
// Kept apart from the command line so that every module below it may ask.
#pragma once

#include <string>

namespace morvanta {

// Reads the version of the running program; the command line calls it before
// it handles its option. Main thread, before any other thread starts.
void LoadServerVersion();

// The text LoadServerVersion read (empty before it ran).
const std::string& ServerVersion();

}  // namespace morvanta
