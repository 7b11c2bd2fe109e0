#include "RawClient.h"

#include "Counters.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace bench {

namespace {
[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("raw client: ") + what + ": " + lastSystemError());
}
} // namespace

#ifdef _WIN32

RawClient RawClient::tcp(unsigned short port)
{
    SOCKET s = ::WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        fail("socket");
    Link link = Link::ofSocket(s);
    // The same socket option as the library, so that only the code differs.
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        fail("connect");
    return RawClient(std::move(link));
}

RawClient RawClient::local(const std::string& channel)
{
    const std::string path = "\\\\.\\pipe\\" + channel;
    for (;;) {
        // The same flags as the library.
        HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return RawClient(Link::ofHandles(h, h));
        // The server makes the next instance right after a client takes one.
        if (::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeA(path.c_str(), 5000))
            fail("connect");
    }
}

#else

RawClient RawClient::tcp(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    Link link(fd);
    // The same socket option as the library, so that only the code differs.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        fail("connect");
    return RawClient(std::move(link));
}

RawClient RawClient::local(const std::string& channel)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    Link link(fd);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::memcpy(u.sun_path + 1, channel.data(), channel.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + channel.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&u), length) != 0)
        fail("connect");
    return RawClient(std::move(link));
}

#endif

void RawClient::exchange(const Bytes& request, std::size_t replyLength)
{
    const std::uint8_t* p = request.data();
    std::size_t left = request.size();
    while (left != 0) {
        long n = link.writeSome(p, left);
        if (n <= 0)
            fail("send");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (scratch.size() < replyLength)
        scratch.resize(replyLength);
    std::size_t got = 0;
    while (got < replyLength) {
        long n = link.readSome(scratch.data() + got, replyLength - got);
        if (n <= 0) {
            if (n == 0)
                throw std::runtime_error("raw client: recv: Connection reset by peer");
            fail("recv");
        }
        got += static_cast<std::size_t>(n);
    }
}

} // namespace bench
