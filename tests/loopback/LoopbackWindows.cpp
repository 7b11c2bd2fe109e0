// The loopback endpoints on Windows: Winsock, the local channel as a named
// pipe.

#include "loopback/Loopback.h"
#include "loopback/SystemHalf.h"

#include <stdexcept>

namespace tarvo {
namespace loopback {

namespace {

struct Winsock {
    Winsock()
    {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup failed");
    }
    ~Winsock() { ::WSACleanup(); }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;
};

} // namespace

Socket detail::tcpSocket(int)
{
    // Winsock must be started before the first socket call, so callers of the TCP functions need
    // not call useSockets() themselves.
    useSockets();
    Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != noSocket)
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

Socket detail::failed(Socket s)
{
    // Saved first, since closesocket may replace the thread's last error.
    int error = ::WSAGetLastError();
    closeSocket(s);
    ::WSASetLastError(error);
    return noSocket;
}

// The local static is built on the first call only and destroyed at process exit, which pairs one
// WSAStartup with one WSACleanup. If the constructor throws, the next call tries again.
void useSockets() { static Winsock winsock; }

void closeSocket(Socket s)
{
    if (s != noSocket)
        ::closesocket(s);
}

Socket connectTcp(unsigned short port, int)
{
    Socket s = detail::tcpSocket(0);
    if (s == noSocket)
        return noSocket;
    sockaddr_in a = loopbackAt(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return detail::failed(s);
    return s;
}

std::string pipePath(const std::string& channel) { return "\\\\.\\pipe\\" + channel; }

HANDLE connectLocal(const std::string& channel, DWORD waitMs, DWORD flags)
{
    const std::string path = pipePath(channel);
    for (;;) {
        HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        // Returns on success, on an error other than a busy pipe, or when the wait fails; h is
        // INVALID_HANDLE_VALUE in the last two cases. A successful wait reserves nothing: another
        // client may take the free instance first, so the open is tried again, with a new waitMs
        // for each round.
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeA(path.c_str(), waitMs))
            return h;
    }
}

} // namespace loopback
} // namespace tarvo
