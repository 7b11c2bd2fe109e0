/*
 * Checks path components against the naming rules of Windows and writes content to a file below a
 * root directory, creating missing directories on the way. The writer goes down one component at a
 * time, keeps a Handle on each directory it opens, and judges what it opened by the handle, not by
 * the name. It takes its components as given; refusedComponent() is the separate check for them.
 */
#include "sim/SituationFile.h"

#include "sim/windows/SystemText.h"

#include <cctype>
#include <cstring>

namespace tarvo {
namespace sim {
namespace detail {

namespace {

// Owns one handle and closes it on destruction; INVALID_HANDLE_VALUE means it owns none. A move
// empties the source, so a growing vector closes nothing, and copying is barred because two owners
// would close the same handle twice.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
    Handle(Handle&& other) noexcept : h(other.h) { other.h = INVALID_HANDLE_VALUE; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Opened for reading without sharing deletion, so that it cannot be renamed
// or replaced while open; a symbolic link or junction is opened itself.
HANDLE openDirectory(const std::string& path, bool followLink)
{
    // CreateFile opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
    return ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

DWORD attributes(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info;
    // The failure value has all bits set and would pass any flag test, so callers compare against
    // it before looking at single flags.
    return ::GetFileInformationByHandle(h, &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

bool plainDirectory(HANDLE h)
{
    DWORD a = attributes(h);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

const char situationSeparators[] = "/\\";

// Returns nullptr for a usable name, otherwise the reason as a phrase to follow the name. The part
// must not be empty, since its last character is read.
const char* refusedComponent(const std::string& part)
{
    for (char c : part) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return "holds characters other than ASCII";
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|?*", c))
            return "holds a character Windows refuses in names";
    }
    // Windows drops trailing dots and spaces, which would name another file.
    if (part.back() == '.' || part.back() == ' ')
        return "ends in a dot or a space";
    // A device name counts even with an extension or spaces before the dot: "con .txt" is cut to
    // "con ", then "con", and compared as "CON".
    std::string base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& c : base)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* d : devices)
        if (base == d)
            return "names a device";
    return nullptr;
}

// The last of parts is the file name, so parts must not be empty. On failure the cause is in why;
// directories already created remain.
bool writeSituationFile(const std::string& root, const std::vector<std::string>& parts, const std::string& path,
                        const std::string& content, std::string& why)
{
    // Every directory on the way stays open until the file is written, so
    // none can be swapped for a link between check and use; links and
    // junctions are refused at every step below the root.
    std::vector<Handle> held;
    held.emplace_back(openDirectory(root, true));
    if (held.back().h == INVALID_HANDLE_VALUE)
        return why = root + ": " + systemText(::GetLastError()), false;
    std::string at = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == ".")
            continue;
        at += "\\" + parts[i];
        HANDLE next = openDirectory(at, false);
        if (next == INVALID_HANDLE_VALUE
            && (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
            // Another process may create the directory after the failed open. That is no error,
            // because the reopened handle is checked like any other.
            if (!::CreateDirectoryA(at.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
                return why = parts[i] + ": " + systemText(::GetLastError()), false;
            next = openDirectory(at, false);
        }
        if (next == INVALID_HANDLE_VALUE)
            return why = parts[i] + ": " + systemText(::GetLastError()), false;
        // Stored before the check, so that the early return closes it too.
        held.emplace_back(next);
        if (!plainDirectory(next))
            return why = parts[i] + ": not a plain directory", false;
    }
    at += "\\" + parts.back();
    // OPEN_ALWAYS leaves an existing file's content alone until the handle has passed the checks
    // below. SetEndOfFile then cuts it at the file pointer, which is still 0.
    Handle file(::CreateFileA(at.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.h == INVALID_HANDLE_VALUE)
        return why = path + ": " + systemText(::GetLastError()), false;
    DWORD a = attributes(file.h);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT))
        return why = path + ": is a symbolic link", false;
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(file.h) != FILE_TYPE_DISK)
        return why = path + ": not a regular file", false;
    if (!::SetEndOfFile(file.h))
        return why = path + ": " + systemText(::GetLastError()), false;
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // WriteFile counts in a DWORD, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        DWORD part = left > 1u << 30 ? DWORD(1) << 30 : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::WriteFile(file.h, p, part, &n, nullptr) || n == 0)
            return why = path + ": " + systemText(::GetLastError()), false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace detail
} // namespace sim
} // namespace tarvo
