#pragma once

// What the watch view needs to know about standard output.

#include <cstddef>

namespace tarvo {
namespace cli {

// Whether standard output is a terminal that takes the escape sequences the
// redraw uses. On Windows this turns them on in the console, where they stay
// on, as the shells of Windows 10 and later leave them anyway.
bool redrawableTerminal();

// Columns of the terminal on standard output; 80 when it cannot tell.
std::size_t terminalWidth();

} // namespace cli
} // namespace tarvo
