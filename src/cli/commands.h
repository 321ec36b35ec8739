// The command line: one executable is the service and its front end.
#pragma once

#include <string>
#include <vector>

namespace keldrin::cli {

// Runs the command named by args[0] (the arguments after the program name) and returns the exit
// code: 0 success, 1 failure, 2 uninstalling refused.
int Main(const std::vector<std::string>& args);

}  // namespace keldrin::cli
