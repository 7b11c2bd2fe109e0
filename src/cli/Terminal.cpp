/*
 * Answers the two questions about standard output with console calls on Windows and with isatty
 * and ioctl elsewhere.
 */
#include "Terminal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tarvo {
namespace cli {

#ifdef _WIN32

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// A console before Windows 10 refuses the mode; the view then prints lines.
bool redrawableTerminal()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when output goes to a file or pipe, so redirected output counts as not
    // redrawable.
    if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::size_t terminalWidth()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        // Both edges are inclusive: 0 to 79 is 80 columns.
        long columns = static_cast<long>(info.srWindow.Right) - info.srWindow.Left + 1;
        if (columns > 8)
            return static_cast<std::size_t>(columns);
    }
    return 80;
}

#else

bool redrawableTerminal() { return isatty(STDOUT_FILENO) != 0; }

std::size_t terminalWidth()
{
    winsize ws = {};
    // A terminal that does not know its size may report 0 columns; 8 or fewer fall back to 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 8)
        return ws.ws_col;
    return 80;
}

#endif

} // namespace cli
} // namespace tarvo
