#include "os/System.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

namespace tarvo {
namespace cli {

namespace {

std::string toUtf8(const wchar_t* text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.pop_back(); // the terminating zero
    return out;
}

std::wstring toWide(const std::string& text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 1)
        return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.pop_back();
    return out;
}

} // namespace

std::vector<std::string> utf8Arguments(int argc, char** argv)
{
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(toUtf8(wide[i]));
    LocalFree(wide);
    return out;
}

// Output that goes to a pipe or a file is bytes already and stays as it is.
void useUtf8Console() { SetConsoleOutputCP(CP_UTF8); }

std::FILE* openFile(const std::string& path, const char* mode)
{
    return _wfopen(toWide(path).c_str(), toWide(mode).c_str());
}

std::FILE* startProgram(const char* command) { return _popen(command, "w"); }

int closeProgram(std::FILE* program) { return _pclose(program); }

const char* const gnuplotHint =
    "install gnuplot for Windows (the installer from gnuplot.info, or 'winget install gnuplot') "
    "and put its bin folder on PATH";

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// A console before Windows 10 refuses the mode; the view then prints lines.
bool redrawableTerminal()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::size_t terminalWidth()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        long columns = static_cast<long>(info.srWindow.Right) - info.srWindow.Left + 1;
        if (columns > 8)
            return static_cast<std::size_t>(columns);
    }
    return 80;
}

std::string describeErrorCode(unsigned long code)
{
    // Wide, so that the system's text arrives whole in any language.
    wchar_t text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text / sizeof text[0], nullptr);
    std::string s = n ? toUtf8(std::wstring(text, n).c_str()) : std::string();
    // The system's sentences end in a period and a line break; the tool puts
    // the text in parentheses after its own message.
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    if (s.empty())
        return "error " + std::to_string(code);
    return s;
}

Trouble troubleOf(unsigned long code)
{
    switch (code) {
    case WSAECONNREFUSED:
    case ERROR_FILE_NOT_FOUND: // no pipe of that name
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
        return Trouble::NobodyThere;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: // writing to a pipe the server has closed
        return Trouble::Reset;
    case ERROR_ACCESS_DENIED:
        return Trouble::OtherUser;
    case WSAEADDRNOTAVAIL:
        return Trouble::NoAddress;
    default:
        return Trouble::Other;
    }
}

bool isTimeout(unsigned long code) { return code == WSAETIMEDOUT || code == ERROR_TIMEOUT; }

// A pipe's whole path holds 256 characters.
const std::size_t maxChannelName = 256 - sizeof("\\\\.\\pipe\\") + 1;

std::string channelNameFault(const std::string& name)
{
    return name.find('\\') != std::string::npos ? "a pipe name must not hold a backslash" : "";
}

std::string channelText(const std::string& name) { return "the named pipe \\\\.\\pipe\\" + name; }

// No shell of Windows backgrounds a program with '&'; the stand-in gets a
// console of its own instead.
std::string standInAdvice(const std::string& arguments)
{
    return "the stand-in in a console of its own: tarvo-sim" + arguments;
}

const char* const localWord = "pipe";
const char* const trustedServer = "LocalSystem";

const char* const connectionHelp =
    "Connection: the named pipe \\\\.\\pipe\\tarvo unless --channel NAME (then\n"
    "\\\\.\\pipe\\NAME) or --tcp HOST[:PORT] (port 22610 by default) is given, before\n"
    "or after the command. --json gives machine-readable output for every read.\n";
const char* const channelOptionHelp = "the named pipe's name, \\\\.\\pipe\\NAME (default \"tarvo\")";

} // namespace cli
} // namespace tarvo
