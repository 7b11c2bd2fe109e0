#pragma once

// Connecting nubo::io sockets by hand, the way XPlane's connect loop does,
// and the system's codes the transport tests expect.

#include <nubo/io/Sockets.h>
#include <nubo/io/Waiter.h>

#include <cerrno>

namespace tarvo {
namespace test {

#if defined(_WIN32)
constexpr unsigned long addressUnavailable = WSAEADDRNOTAVAIL;
#else
constexpr unsigned long addressUnavailable = EADDRNOTAVAIL;
#endif

// Runs the connector to the end: true once connected, false on failure
// (the stream's error code tells why).
template <class Socket> bool connectFully(Socket& socket, nubo::io::Waiter& waiter)
{
    while (!socket.connect()) {
        if (socket.getErrorCode() != 0)
            return false;
        if (waiter.wait(-1) < 0)
            return false;
    }
    return true;
}

inline in_addr loopback() { return nubo::io::TCPClientSocket::str2address("127.0.0.1"); }

} // namespace test
} // namespace tarvo
