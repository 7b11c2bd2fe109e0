#pragma once

// The tool's help texts: the top-level help and each command's one-line
// summary and footer (examples, then notes). The options describe
// themselves where they are declared (Options.cpp).

#include <string>

namespace tarvo {
namespace cli {

// Above and below the top-level option list.
extern const char* const toolDescription;
std::string toolFooter();

// The line `tarvo --help` shows for command.
const char* commandSummary(const std::string& command);

// Below the options of `tarvo COMMAND --help`; commands that talk to the
// simulator end it with how the tool finds one.
std::string commandFooter(const std::string& command, bool connects);

} // namespace cli
} // namespace tarvo
