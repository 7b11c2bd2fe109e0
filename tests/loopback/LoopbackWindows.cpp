#include "loopback/Loopback.h"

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

sockaddr_in loopbackAt(unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Closes s keeping the error that made the caller give up.
Socket failed(Socket s)
{
    int error = ::WSAGetLastError();
    closeSocket(s);
    ::WSASetLastError(error);
    return noSocket;
}

Socket newSocket()
{
    useSockets();
    Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != noSocket)
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

} // namespace

void useSockets() { static Winsock winsock; }

void closeSocket(Socket s)
{
    if (s != noSocket)
        ::closesocket(s);
}

Socket bindTcp(unsigned short& port)
{
    Socket s = newSocket();
    if (s == noSocket)
        return noSocket;
    sockaddr_in a = loopbackAt(0);
    int length = sizeof(a);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return failed(s);
    port = ntohs(a.sin_port);
    return s;
}

Socket listenTcp(unsigned short& port, int backlog)
{
    Socket s = bindTcp(port);
    if (s != noSocket && ::listen(s, backlog) != 0)
        return failed(s);
    return s;
}

Socket connectTcp(unsigned short port, int)
{
    Socket s = newSocket();
    if (s == noSocket)
        return noSocket;
    sockaddr_in a = loopbackAt(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return failed(s);
    return s;
}

std::string pipePath(const std::string& channel) { return "\\\\.\\pipe\\" + channel; }

HANDLE connectLocal(const std::string& channel, DWORD waitMs, DWORD flags)
{
    const std::string path = pipePath(channel);
    for (;;) {
        HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeA(path.c_str(), waitMs))
            return h;
    }
}

} // namespace loopback
} // namespace tarvo
