// The loopback endpoints on Linux: sockets, the local channel in the
// abstract Unix namespace.

#include "loopback/Loopback.h"
#include "loopback/SystemHalf.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

namespace tarvo {
namespace loopback {

namespace {

Socket connected(Socket s, const sockaddr* address, socklen_t length, int typeFlags)
{
    if (s == noSocket)
        return noSocket;
    // A non-blocking connect reports EINPROGRESS while the handshake still runs, so the caller
    // gets the socket and has to wait for the outcome itself. Without SOCK_NONBLOCK in typeFlags
    // the same errno is a failure.
    if (::connect(s, address, length) == 0 || ((typeFlags & SOCK_NONBLOCK) && errno == EINPROGRESS))
        return s;
    return detail::failed(s);
}

} // namespace

Socket detail::tcpSocket(int typeFlags)
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | typeFlags, 0);
}

Socket detail::failed(Socket s)
{
    // close() may set errno itself, so the value is saved before and put back after.
    int error = errno;
    closeSocket(s);
    errno = error;
    return noSocket;
}

void useSockets() {}

void closeSocket(Socket s)
{
    if (s != noSocket)
        ::close(s);
}

Socket connectTcp(unsigned short port, int typeFlags)
{
    sockaddr_in a = loopbackAt(port);
    // A failed tcpSocket needs no check here: connected() returns noSocket before it touches
    // errno.
    return connected(detail::tcpSocket(typeFlags), reinterpret_cast<sockaddr*>(&a), sizeof(a), typeFlags);
}

socklen_t localAddress(const std::string& channel, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // One byte of sun_path is kept for the leading zero that marks an abstract name; a longer
    // channel name is cut to fit.
    std::size_t length = std::min(channel.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, channel.data(), length);
    // The length must cover exactly the bytes used, because an abstract name is compared by length
    // and trailing zeros would belong to it. For "tarvo" it is the offset of sun_path plus 1 plus
    // 5.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

Socket bindLocal(const std::string& channel)
{
    Socket s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == noSocket)
        return noSocket;
    sockaddr_un a;
    socklen_t length = localAddress(channel, a);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), length) != 0)
        return detail::failed(s);
    return s;
}

Socket listenLocal(const std::string& channel, int backlog)
{
    Socket s = bindLocal(channel);
    if (s != noSocket && ::listen(s, backlog) != 0)
        return detail::failed(s);
    return s;
}

Socket connectLocal(const std::string& channel, int typeFlags)
{
    sockaddr_un a;
    socklen_t length = localAddress(channel, a);
    return connected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | typeFlags, 0), reinterpret_cast<sockaddr*>(&a),
                     length, typeFlags);
}

} // namespace loopback
} // namespace tarvo
