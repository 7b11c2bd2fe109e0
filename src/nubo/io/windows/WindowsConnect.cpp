#include "nubo/io/detail/Platform.h"
#include "nubo/io/windows/Handles.h"
#include "nubo/io/windows/SysCalls.h"
#include "nubo/io/windows/WinsockSession.h"

#include <memory>
#include <vector>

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

struct HandleCloser {
    void operator()(void* h) const { ::CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

std::vector<unsigned char> tokenUser(HANDLE token)
{
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size))
        user.clear();
    return user;
}

std::vector<unsigned char> processUser(HANDLE process)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    OwnedHandle owned(token);
    return tokenUser(token);
}

// Whoever holds the name could pose as the simulator: only our own user or
// LocalSystem may serve it. Whatever cannot be told counts as a stranger.
bool trustedServer(HANDLE pipe)
{
    ULONG pid = 0;
    if (!sysCalls().getNamedPipeServerProcessId(pipe, &pid))
        return false;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return false;
    OwnedHandle ownedProcess(process);
    std::vector<unsigned char> server = processUser(process);
    std::vector<unsigned char> own = processUser(::GetCurrentProcess());
    if (server.empty() || own.empty())
        return false;
    PSID serverSid = reinterpret_cast<TOKEN_USER*>(server.data())->User.Sid;
    PSID ownSid = reinterpret_cast<TOKEN_USER*>(own.data())->User.Sid;
    return ::EqualSid(serverSid, ownSid) || ::IsWellKnownSid(serverSid, WinLocalSystemSid);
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
    // A socket with a limit is non-blocking and waits in select; a pipe
    // stays synchronous, and its reads look before they leap instead.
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
    HANDLE pipe = sysCalls().createFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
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
