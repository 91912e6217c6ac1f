// The command line of the server program: usage, a foreground run, a daemon
// start with its pid file, and the stop command. Main thread only.
#pragma once

#include <string>
#include <vector>

namespace morvanta {

// Runs the option in args[0] (args without the program name) and returns
// the exit code. A daemon start returns in the parent; the child runs the
// server and returns when it stops.
int RunServiceControl(const std::vector<std::string>& args);

}  // namespace morvanta
