#pragma once

// The tool's operating-system seam: everything that differs between POSIX
// and Windows, with one half each in os/posix and os/windows. The rest of
// the tool holds no system calls and no #ifdef.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvo {
namespace cli {

// ---- text ---------------------------------------------------------------

// The command line as UTF-8, program name first. Windows hands a program
// its arguments in the ANSI code page, which loses what it cannot show; the
// wide command line holds them whole.
std::vector<std::string> utf8Arguments(int argc, char** argv);

// Makes the console show what the tool prints as UTF-8 (a no-op where
// terminals take UTF-8 anyway).
void useUtf8Console();

// fopen with a UTF-8 file name.
std::FILE* openFile(const std::string& path, const char* mode);

// A program fed through its standard input (popen "w"); closeProgram gives
// its exit status, 0 for success.
std::FILE* startProgram(const char* command);
int closeProgram(std::FILE* program);

// How to get gnuplot on this system, for the hint of a plot that has none.
extern const char* const gnuplotHint;

// ---- the terminal --------------------------------------------------------

// Whether standard output is a terminal that takes the escape sequences the
// redraw uses. On Windows this turns them on in the console, where they stay
// on, as the shells of Windows 10 and later leave them anyway.
bool redrawableTerminal();

// Columns of the terminal on standard output; 80 when it cannot tell.
std::size_t terminalWidth();

// ---- stopping (SIGINT and SIGTERM; on Windows Ctrl-C and Ctrl-Break) ------

// Installs the handlers; until then the signals end the process as usual.
void catchInterrupts();
bool interrupted();

// While one lives, a request is in flight. A stop then lets it finish as
// usual if it does within a second, and otherwise ends the process as the
// signal would without a handler, instead of waiting for a simulator that
// may never answer.
class InRequest {
public:
    InRequest();
    ~InRequest();
    InRequest(const InRequest&) = delete;
    InRequest& operator=(const InRequest&) = delete;
};

// Sleeps for up to ns nanoseconds; a stop cuts the sleep short.
void sleepFor(long long ns);

// ---- system error codes ---------------------------------------------------

// The system's text for an IOException code, e.g. "Connection refused"
// (errno on POSIX, FormatMessage on Windows).
std::string describeErrorCode(unsigned long code);

// What an IOException code means to the user, whichever system set it.
enum class Trouble {
    Other,
    NobodyThere,   // refused, unreachable, timed out, or no such channel
    Reset,         // the simulator closed the connection
    OtherUser,     // the channel is served by someone else's process
    NoAddress,     // the host text names no IPv4 address
};
Trouble troubleOf(unsigned long code);

// A time limit ran out.
bool isTimeout(unsigned long code);

// ---- the local channel ----------------------------------------------------

// The longest channel name that can be opened.
extern const std::size_t maxChannelName;

// What is wrong with a channel name besides its length; empty when nothing.
std::string channelNameFault(const std::string& name);

// The local channel called name as the user meets it on this system:
// "the local channel "tarvo"", or "the named pipe \\.\pipe\tarvo".
std::string channelText(const std::string& name);

// How to start the stand-in with these arguments ("" or " --port 5", say), as
// typed on this system: "the stand-in: tarvo-sim --port 5 &" on Linux.
std::string standInAdvice(const std::string& arguments);

// What the hints call the local channel ("channel", "pipe"), and the
// account a simulator may run under besides the user's own.
extern const char* const localWord;
extern const char* const trustedServer;

// The help's paragraph on how the tool finds the simulator, and the
// --channel option's text.
extern const char* const connectionHelp;
extern const char* const channelOptionHelp;

} // namespace cli
} // namespace tarvo
