#include "nubo/io/detail/Platform.h"
#include "nubo/io/windows/Handles.h"
#include "nubo/io/windows/SysCalls.h"
#include "nubo/io/windows/WinsockSession.h"

#include <memory>

namespace nubo {
namespace io {
namespace detail {

using windows::socketOf;
using windows::sysCalls;

namespace {

const char pipePrefix[] = "\\\\.\\pipe\\";
// The whole path of a pipe may be 256 characters long.
constexpr std::size_t maxPipePath = 256;
// How long one look for a free pipe instance may block the connect loop.
constexpr DWORD busySliceMs = 50;

Progress failed(unsigned long& error, unsigned long code)
{
    error = code;
    return Progress::Failed;
}

// CreateFileA reads the name in the local code page: only plain ASCII means
// the same everywhere, and a backslash would reach another path.
unsigned long checkPipeName(const std::string& name)
{
    if (name.empty())
        return ERROR_INVALID_NAME;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == 0 || u >= 0x80 || c == '\\')
            return ERROR_INVALID_NAME;
    }
    if (sizeof(pipePrefix) - 1 + name.size() > maxPipePath)
        return ERROR_FILENAME_EXCED_RANGE;
    return 0;
}

struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};

// A token's user, without the heap: a SID has at most SECURITY_MAX_SID_SIZE
// bytes.
union UserBuffer {
    TOKEN_USER user;
    unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
};

bool userOf(HANDLE process, UserBuffer& out)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    bool known = ::GetTokenInformation(token, TokenUser, &out, sizeof(out), &size) != 0;
    ::CloseHandle(token);
    return known;
}

// Our own user and LocalSystem may serve; so may the Administrators group,
// which owns what elevated processes and services create by default and
// which no one else can make an owner.
bool trustedSid(PSID sid)
{
    if (sid == nullptr || !::IsValidSid(sid))
        return false;
    if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return true;
    UserBuffer own;
    return userOf(::GetCurrentProcess(), own) && ::EqualSid(sid, own.user.User.Sid);
}

// Only for a pipe that names no owner, which Windows never gives but Wine
// does: the user of the process serving it.
bool trustedServerProcess(HANDLE pipe)
{
    ULONG pid = 0;
    if (!sysCalls().getNamedPipeServerProcessId(pipe, &pid))
        return false;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return false;
    UserBuffer server;
    bool known = userOf(process, server);
    ::CloseHandle(process);
    return known && trustedSid(server.user.User.Sid);
}

// Whoever holds the name could pose as the simulator. The pipe's owner is
// read off the handle we hold: that needs no right but the READ_CONTROL
// that opening for reading grants (the server's process token may be closed
// to us, a LocalSystem one always is), and it names the pipe itself, not a
// process ID that may have been reused. Whatever cannot be told counts as a
// stranger.
bool trustedServer(HANDLE pipe)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (sysCalls().getSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                   nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    std::unique_ptr<void, LocalFreer> freed(descriptor);
    return owner != nullptr ? trustedSid(owner) : trustedServerProcess(pipe);
}

bool setBlocking(SOCKET s, bool blocking)
{
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

Progress connected(SOCKET s, unsigned long& error)
{
    if (!setBlocking(s, true))
        return failed(error, static_cast<unsigned long>(::WSAGetLastError()));
    return Progress::Done;
}

} // namespace

unsigned long startNetwork() { return windows::startWinsock(); }

unsigned long setLimited(NativeHandle handle, int limitMs)
{
    // A socket with a limit is non-blocking and waits in select; a pipe's
    // calls are overlapped anyway and wait on its event with the limit.
    if (windows::isPipe(handle) || setBlocking(socketOf(handle), limitMs < 0))
        return 0;
    return static_cast<unsigned long>(::WSAGetLastError());
}

// Busy instances are waited for in short slices, between which the caller's
// loop keeps its own time limit.
Progress openLocal(const std::string& name, NativeHandle& handle, int, unsigned long& error)
{
    if (unsigned long code = checkPipeName(name))
        return failed(error, code);
    std::string path = pipePrefix + name;

    // Identification only: whatever serves the name may learn who we are,
    // never act as us.
    // Overlapped, so that a wait for the peer can end at a time limit.
    HANDLE pipe = sysCalls().createFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                        nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        if (code != ERROR_PIPE_BUSY)
            return failed(error, code);
        // Every instance is taken: wait a little for one to come free and let
        // the loop try again. Should the pipe vanish meanwhile, the next open
        // says so.
        sysCalls().waitNamedPipe(path.c_str(), busySliceMs);
        return Progress::Pending;
    }
    handle = windows::fromPipe(pipe);
    if (!trustedServer(pipe))
        return failed(error, ERROR_ACCESS_DENIED);
    return Progress::Done;
}

NativeHandle openTCP(unsigned long& error)
{
    if (unsigned long code = startNetwork()) {
        error = code;
        return invalidHandle;
    }
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = static_cast<unsigned long>(::WSAGetLastError());
        return invalidHandle;
    }
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    if (!setBlocking(s, false)) {
        error = static_cast<unsigned long>(::WSAGetLastError());
        ::closesocket(s);
        return invalidHandle;
    }
    return static_cast<NativeHandle>(s);
}

Progress startConnect(NativeHandle handle, const in_addr& address, unsigned short port, unsigned long& error)
{
    SOCKET s = socketOf(handle);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = address;
    if (sysCalls().connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        int code = ::WSAGetLastError();
        if (code == WSAEWOULDBLOCK)
            return Progress::Pending;
        return failed(error, static_cast<unsigned long>(code));
    }
    return connected(s, error);
}

Progress finishConnect(NativeHandle handle, unsigned long& error)
{
    SOCKET s = socketOf(handle);
    int code = 0;
    int codeLength = sizeof(code);
    if (sysCalls().getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &codeLength) != 0)
        code = ::WSAGetLastError();
    if (code != 0)
        return failed(error, static_cast<unsigned long>(code));
    sockaddr_in peer{};
    int peerLength = sizeof(peer);
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        code = ::WSAGetLastError();
        if (code == WSAENOTCONN)
            return Progress::Pending;
        return failed(error, static_cast<unsigned long>(code));
    }
    return connected(s, error);
}

} // namespace detail
} // namespace io
} // namespace nubo
