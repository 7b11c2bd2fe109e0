#pragma once

// A loopback TCP port that is bound but never listening: connecting to it is
// refused, and nobody else can take it while the object lives.

#include <gtest/gtest.h>

#if defined(_WIN32)
#  include <winsock2.h>
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace tarvo {
namespace test {

class RefusingPort {
public:
    RefusingPort()
    {
#if defined(_WIN32)
        WSADATA data;
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        using Length = int;
#else
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        using Length = socklen_t;
#endif
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Length len = sizeof(a);
        if (fd == none || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot reserve a port";
        number = ntohs(a.sin_port);
    }
    ~RefusingPort()
    {
#if defined(_WIN32)
        ::closesocket(fd);
        if (started)
            ::WSACleanup();
#else
        ::close(fd);
#endif
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    unsigned short port() const { return number; }

private:
#if defined(_WIN32)
    static constexpr SOCKET none = INVALID_SOCKET;
    SOCKET fd = none;
    bool started = false;
#else
    static constexpr int none = -1;
    int fd = none;
#endif
    unsigned short number = 0;
};

} // namespace test
} // namespace tarvo
