// SPDX-License-Identifier: MIT
/// @file Sockets.h
#pragma once

#include "nubo/io/BufferedStream.h"
#include "nubo/io/Export.h"
#include "nubo/io/Waiter.h"

#include <cstddef>
#include <string>

#if defined(_WIN32)
#  include <winsock2.h>
#else
#  include <netinet/in.h>
#endif

namespace nubo {
namespace io {

/// Connectors are driven by a loop: connect() gives true once connected; on
/// false with the socket's error code 0 the caller waits on the waiter and
/// calls connect() again.
class NUBO_API LocalConnector {
public:
    virtual ~LocalConnector();
    /// One step of connecting: true once connected.
    virtual bool connect() = 0;
};

/// The TCP side of the connect loop; as LocalConnector.
class NUBO_API TCPConnector {
public:
    virtual ~TCPConnector();
    /// One step of connecting: true once connected.
    virtual bool connect() = 0;
};

/// The local channel. On Linux a Unix-domain stream socket in the abstract
/// namespace, named by the channel name alone; the peer must run as our own
/// user or as root, or the connect fails with EACCES.
class NUBO_API LocalClientSocket : public BufferedStream, public LocalConnector {
public:
    /// A socket for the channel @p name, waiting through @p waiter, with
    /// buffers of the given sizes; connects nothing yet.
    LocalClientSocket(const std::string& name, Waiter& waiter, std::size_t readBufferSize,
                      std::size_t writeBufferSize);
    /// One step of connecting; see LocalConnector.
    bool connect() override;

    /// @cond INTERNAL
private:
    std::string name;
    /// @endcond
};

/// IPv4 TCP with TCP_NODELAY.
class NUBO_API TCPClientSocket : public BufferedStream, public TCPConnector {
public:
    /// Dotted quad or host name (its first IPv4 address). Text that cannot be
    /// converted gives INADDR_NONE, which the connector refuses with
    /// EADDRNOTAVAIL rather than connecting anywhere.
    static in_addr str2address(const std::string& host);
    /// As str2address(), telling why text gives no address: 0 with
    /// @p address set, or EADDRNOTAVAIL (Windows: WSAEADDRNOTAVAIL) for text
    /// that names no IPv4 host, or EAGAIN (Windows: WSATRY_AGAIN) when the
    /// resolver could not answer now, which a later try may change. Host
    /// names go to the system's resolver, which no time limit bounds.
    static unsigned long resolve(const std::string& host, in_addr& address);

    /// A socket for @p address and @p port, waiting through @p waiter, with
    /// buffers of the given sizes; connects nothing yet.
    TCPClientSocket(const in_addr& address, unsigned short port, Waiter& waiter,
                    std::size_t readBufferSize, std::size_t writeBufferSize);
    /// One step of connecting; see TCPConnector.
    bool connect() override;

    /// @cond INTERNAL
private:
    in_addr address;
    unsigned short port;
    /// @endcond
};

} // namespace io
} // namespace nubo
