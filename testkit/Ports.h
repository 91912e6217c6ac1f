// Ports on 127.0.0.1 for peers the tests start. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace morvanta::testkit {

class BackgroundProcess;

// A port nothing listened on a moment ago. Another process may take it
// before the caller binds it: callers that start programs retry.
int FreeTcpPort();

// A socket listening on 127.0.0.1 at a port the system picks, which it sets.
// The caller closes it. Throws std::runtime_error.
int ListenOnLoopback(int& port, int backlog = 16);

// True when something accepts a TCP connection on 127.0.0.1:port now.
bool AcceptsConnections(int port);

// Starts a program that listens on the port it is handed, trying a fresh
// port when the program ends early (another process took the port), and
// waits until the port accepts connections. Sets port. Throws
// std::runtime_error, with logOf's text of the last try, when it never comes up.
std::unique_ptr<BackgroundProcess> StartListeningProgram(
    const std::function<std::unique_ptr<BackgroundProcess>(int port)>& start,
    const std::function<std::string()>& logOf, int& port);

}  // namespace morvanta::testkit
