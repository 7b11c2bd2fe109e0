#pragma once

// A connection to the stand-in below the library, for clients that
// misbehave: over TCP to 127.0.0.1, or over the local channel (an abstract
// Unix socket on Linux, the named pipe on Windows).

#include "loopback/Loopback.h"

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tarvo {
namespace sim {
namespace test {

class RawClient {
public:
    // connected() tells whether it worked.
    RawClient(std::uint16_t port) : s(loopback::connectTcp(port)) {}
#ifdef _WIN32
    RawClient(const std::string& channel) : pipe(loopback::connectLocal(channel, 5000)) {}
#else
    RawClient(const std::string& channel) : s(loopback::connectLocal(channel)) {}
#endif
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

#ifdef _WIN32
    bool connected() const { return s != loopback::noSocket || pipe != INVALID_HANDLE_VALUE; }

    bool sendAll(const unsigned char* data, std::size_t size)
    {
        if (s != loopback::noSocket)
            return ::send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0) == static_cast<int>(size);
        DWORD n = 0;
        return ::WriteFile(pipe, data, static_cast<DWORD>(size), &n, nullptr) && n == size;
    }

    // The next byte from the stand-in, or -1 once the connection has ended.
    int receiveByte()
    {
        unsigned char b = 0;
        if (s != loopback::noSocket)
            return ::recv(s, reinterpret_cast<char*>(&b), 1, 0) == 1 ? b : -1;
        DWORD n = 0;
        return ::ReadFile(pipe, &b, 1, &n, nullptr) && n == 1 ? b : -1;
    }

    void close()
    {
        loopback::closeSocket(s);
        s = loopback::noSocket;
        if (pipe != INVALID_HANDLE_VALUE)
            ::CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }

private:
    loopback::Socket s = loopback::noSocket;
    HANDLE pipe = INVALID_HANDLE_VALUE;
#else
    bool connected() const { return s != loopback::noSocket; }

    bool sendAll(const unsigned char* data, std::size_t size)
    {
        return ::send(s, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }

    // The next byte from the stand-in, or -1 once the connection has ended.
    int receiveByte()
    {
        unsigned char b = 0;
        return ::recv(s, &b, 1, 0) == 1 ? b : -1;
    }

    void close()
    {
        loopback::closeSocket(s);
        s = loopback::noSocket;
    }

private:
    loopback::Socket s = loopback::noSocket;
#endif
};

} // namespace test
} // namespace sim
} // namespace tarvo
