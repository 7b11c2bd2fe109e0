#pragma once

// How tarvo-sim is told to stop: SIGINT and SIGTERM on Linux, Ctrl-C,
// Ctrl-Break and the console closing on Windows (posix/, windows/).

#include <string>

namespace tarvo {
namespace sim {

// Before any thread starts, so that stops reach waitForStop() alone.
void prepareStop();
// Blocks until a stop arrives and names it ("SIGINT").
std::string waitForStop();
// A stop from inside the program, as if one had arrived from outside.
void requestStop();

} // namespace sim
} // namespace tarvo
