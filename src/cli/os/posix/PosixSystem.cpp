/*
 * Answers the tool's system questions on POSIX with thin calls to the C library, and supplies the
 * wording its hints and help use here. An error code is read in independent ways: as the system's
 * text, as a kind of trouble, and as a timeout or not. The functions share no state; the one order
 * to keep is that a stream from startProgram ends in closeProgram.
 */
#include "os/System.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarvo {
namespace cli {

std::vector<std::string> utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void useUtf8Console() {}

std::FILE* openFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::FILE* startProgram(const char* command) { return popen(command, "w"); }

// Waits for the program to end; a stream from popen must be closed this way, not with fclose.
int closeProgram(std::FILE* program) { return pclose(program); }

const char* const gnuplotHint = "install gnuplot (on Debian: apt-get install gnuplot-nox)";

bool redrawableTerminal() { return isatty(STDOUT_FILENO) != 0; }

std::size_t terminalWidth()
{
    winsize ws = {};
    // The call fails when output is not a terminal. A width of 8 or less, including an unset 0,
    // also gives 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 8)
        return ws.ws_col;
    return 80;
}

std::string describeErrorCode(unsigned long code) { return std::strerror(static_cast<int>(code)); }

Trouble troubleOf(unsigned long code)
{
    switch (code) {
    case ECONNREFUSED:
    case ENOENT:
    // Also counts as a timeout in isTimeout, so a caller can tell it from a refusal.
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return Trouble::NobodyThere;
    case ECONNRESET:
    case EPIPE: // writing after the simulator closed
        return Trouble::Reset;
    case EACCES:
        return Trouble::OtherUser;
    case EADDRNOTAVAIL:
        return Trouble::NoAddress;
    default:
        return Trouble::Other;
    }
}

bool isTimeout(unsigned long code) { return code == ETIMEDOUT; }

// An abstract socket's address is a zero byte and the name.
const std::size_t maxChannelName = sizeof(sockaddr_un{}.sun_path) - 1;

// No name is refused here; the length limit is maxChannelName's.
std::string channelNameFault(const std::string&) { return {}; }

std::string channelText(const std::string& name) { return "the local channel \"" + name + "\""; }

std::string standInAdvice(const std::string& arguments) { return "the stand-in: tarvo-sim" + arguments + " &"; }

const char* const localWord = "channel";
const char* const trustedServer = "root";

const char* const connectionHelp =
    "Connection: the local channel \"tarvo\" unless --channel NAME or --tcp HOST[:PORT]\n"
    "(port 22610 by default) is given, before or after the command. --json gives\n"
    "machine-readable output for every read.\n";
const char* const channelOptionHelp = "the local channel's name (default \"tarvo\")";

} // namespace cli
} // namespace tarvo
