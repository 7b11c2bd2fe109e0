#pragma once

// A connection to the stand-in below the library, for clients that
// misbehave: over TCP to 127.0.0.1, or over the local channel (an abstract
// Unix socket on Linux, the named pipe on Windows).

#include "support/PeerTransport.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace tarvo {
namespace sim {
namespace test {

class RawClient {
public:
    // connected() tells whether it worked.
    RawClient(std::uint16_t port) { connectTCP(port); }
    RawClient(const std::string& channel) { connectLocal(channel); }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

#ifdef _WIN32
    bool connected() const { return s != INVALID_SOCKET || pipe != INVALID_HANDLE_VALUE; }

    bool sendAll(const unsigned char* data, std::size_t size)
    {
        if (s != INVALID_SOCKET)
            return ::send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0) == static_cast<int>(size);
        DWORD n = 0;
        return ::WriteFile(pipe, data, static_cast<DWORD>(size), &n, nullptr) && n == size;
    }

    // Half-closes a TCP connection: the stand-in reads the end of the input.
    void stopSending()
    {
        if (s != INVALID_SOCKET)
            ::shutdown(s, SD_SEND);
    }

    // The next byte from the stand-in, or -1 once the connection has ended.
    int receiveByte()
    {
        unsigned char b = 0;
        if (s != INVALID_SOCKET)
            return ::recv(s, reinterpret_cast<char*>(&b), 1, 0) == 1 ? b : -1;
        DWORD n = 0;
        return ::ReadFile(pipe, &b, 1, &n, nullptr) && n == 1 ? b : -1;
    }

    void close()
    {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        s = INVALID_SOCKET;
        if (pipe != INVALID_HANDLE_VALUE)
            ::CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }

private:
    void connectTCP(std::uint16_t port)
    {
        tarvo::test::detail::useSockets();
        s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            close();
    }

    void connectLocal(const std::string& channel)
    {
        std::string path = "\\\\.\\pipe\\" + channel;
        ::WaitNamedPipeA(path.c_str(), 5000);
        pipe = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    SOCKET s = INVALID_SOCKET;
    HANDLE pipe = INVALID_HANDLE_VALUE;
#else
    bool connected() const { return fd >= 0; }

    bool sendAll(const unsigned char* data, std::size_t size)
    {
        return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }

    // Half-closes the connection: the stand-in reads the end of the input.
    void stopSending() { ::shutdown(fd, SHUT_WR); }

    // The next byte from the stand-in, or -1 once the connection has ended.
    int receiveByte()
    {
        unsigned char b = 0;
        return ::recv(fd, &b, 1, 0) == 1 ? b : -1;
    }

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    void connectTCP(std::uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            close();
    }

    void connectLocal(const std::string& channel)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, channel.data(), channel.size());
        if (fd >= 0
            && ::connect(fd, reinterpret_cast<sockaddr*>(&a),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + channel.size()))
                   != 0)
            close();
    }

    int fd = -1;
#endif
};

} // namespace test
} // namespace sim
} // namespace tarvo
