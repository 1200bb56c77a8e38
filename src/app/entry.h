#pragma once

#include <string>
#include <vector>

namespace vardok {

/// Picks the command from the arguments (args[0] is the executable) and returns the exit code.
int RunEntry(std::vector<std::string> args);

/// Runs the API server in the console until SIGINT or SIGTERM.
int RunConsole();

}  // namespace vardok
