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

// Connectors are driven by a loop: connect() gives true once connected; on
// false with the socket's error code 0 the caller waits on the waiter and
// calls connect() again.
class NUBO_API LocalConnector {
public:
    virtual ~LocalConnector();
    virtual bool connect() = 0;
};

class NUBO_API TCPConnector {
public:
    virtual ~TCPConnector();
    virtual bool connect() = 0;
};

// The local channel. On Linux a Unix-domain stream socket in the abstract
// namespace, named by the channel name alone; the peer must run as our own
// user or as root, or the connect fails with EACCES.
class NUBO_API LocalClientSocket : public BufferedStream, public LocalConnector {
public:
    LocalClientSocket(const std::string& name, Waiter& waiter, std::size_t readBufferSize,
                      std::size_t writeBufferSize);
    bool connect() override;

private:
    std::string name;
};

// IPv4 TCP with TCP_NODELAY.
class NUBO_API TCPClientSocket : public BufferedStream, public TCPConnector {
public:
    // Dotted quad or host name (its first IPv4 address). Text that cannot be
    // converted gives INADDR_NONE, which the connector refuses with
    // EADDRNOTAVAIL rather than connecting anywhere.
    static in_addr str2address(const std::string& host);

    TCPClientSocket(const in_addr& address, unsigned short port, Waiter& waiter,
                    std::size_t readBufferSize, std::size_t writeBufferSize);
    bool connect() override;

private:
    in_addr address;
    unsigned short port;
};

} // namespace io
} // namespace nubo
