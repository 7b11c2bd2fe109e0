/*
 * Opens outgoing Unix-domain and IPv4 TCP connections for buffered streams. Each connect() is one
 * step of an attempt: true means connected with the descriptor back in blocking mode. False means
 * either that fail() recorded an error or that awaitWritable() was called and connect() has to be
 * called again. The descriptor stays in the stream between calls. To resume, the local socket
 * repeats the system call, while the TCP socket asks the kernel how the earlier one ended.
 */
#include "nubo/io/Sockets.h"
#include "nubo/io/posix/SysCalls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace nubo {
namespace io {

namespace {

// Clears only O_NONBLOCK and keeps the other status flags. On failure errno is still that of
// fcntl, and callers report it.
bool setBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// EINTR belongs here because an interrupted connect carries on in the kernel.
bool inProgress(int error)
{
    return error == EINPROGRESS || error == EALREADY || error == EINTR || error == EAGAIN;
}

} // namespace

LocalConnector::~LocalConnector() = default;
TCPConnector::~TCPConnector() = default;

// ---- local channel ---------------------------------------------------------

LocalClientSocket::LocalClientSocket(const std::string& n, Waiter& waiter, std::size_t readBufferSize,
                                     std::size_t writeBufferSize)
    : BufferedStream(waiter, readBufferSize, writeBufferSize), name(n)
{
}

bool LocalClientSocket::connect()
{
    // A recorded error ends the attempt: further calls return false without touching the socket.
    if (getErrorCode() != 0)
        return false;
    stopAwaiting();

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte is the leading zero. With a 108-byte sun_path, as on Linux, a 107-byte name
    // just fits and a 108-byte one gives ENAMETOOLONG.
    if (name.size() + 1 > sizeof(address.sun_path)) {
        fail(ENAMETOOLONG);
        return false;
    }
    // A repeated call finds the handle already set and continues with the same socket.
    if (getHandle() == invalidHandle) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fail(static_cast<unsigned long>(errno));
            return false;
        }
        setHandle(fd);
    }
    // Abstract namespace: a zero byte, then the name, no terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Every byte within this length is part of an abstract name, so passing sizeof(address) would
    // name a different socket. With sun_path at offset 2, a three-byte name gives 2 + 1 + 3 = 6.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    int fd = getHandle();
    int result = posix::sysCalls().connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    if (result != 0 && errno == EAGAIN) {
        // The server's backlog is full. Nothing is under way, and the socket
        // reports writable all along, so waiting on it would spin; let the
        // kernel wait for room instead.
        if (!setBlocking(fd)) {
            fail(static_cast<unsigned long>(errno));
            return false;
        }
        do {
            result = posix::sysCalls().connect(fd, reinterpret_cast<sockaddr*>(&address), length);
        } while (result != 0 && errno == EINTR);
    }
    // EISCONN means an earlier or interrupted attempt has since succeeded, so it goes on to the
    // peer check like a fresh success.
    if (result != 0 && errno != EISCONN) {
        if (inProgress(errno)) {
            awaitWritable();
            return false;
        }
        fail(static_cast<unsigned long>(errno));
        return false;
    }

    // Abstract names carry no permissions: only our own user or root may
    // pose as the simulator.
    ucred peer{};
    socklen_t peerLength = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) {
        fail(static_cast<unsigned long>(errno));
        return false;
    }
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        fail(EACCES);
        return false;
    }
    if (!setBlocking(fd)) {
        fail(static_cast<unsigned long>(errno));
        return false;
    }
    return true;
}

// ---- TCP ---------------------------------------------------------------------

in_addr TCPClientSocket::str2address(const std::string& host)
{
    in_addr result{};
    result.s_addr = INADDR_NONE;
    // c_str() would end at an embedded zero byte, and a shortened name would be looked up.
    if (host.empty() || host.find('\0') != std::string::npos)
        return result;
    if (::inet_pton(AF_INET, host.c_str(), &result) == 1)
        return result;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Reached only when the text is not a dotted address; the lookup may block the calling thread.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            if (a->ai_family == AF_INET) {
                // The first IPv4 result wins; later ones are not kept as fallbacks. The address is
                // copied out before the list is freed.
                result = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
                break;
            }
        }
    }
    if (found != nullptr)
        ::freeaddrinfo(found);
    return result;
}

TCPClientSocket::TCPClientSocket(const in_addr& a, unsigned short p, Waiter& waiter,
                                 std::size_t readBufferSize, std::size_t writeBufferSize)
    : BufferedStream(waiter, readBufferSize, writeBufferSize), address(a), port(p)
{
}

bool TCPClientSocket::connect()
{
    if (getErrorCode() != 0)
        return false;

    if (stopAwaiting()) {
        // A previous attempt is under way: did it finish?
        int fd = getHandle();
        int error = 0;
        socklen_t errorLength = sizeof(error);
        // Reading SO_ERROR also clears it, so the value has to be acted on here.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0)
            error = errno;
        if (error != 0) {
            fail(static_cast<unsigned long>(error));
            return false;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof(peer);
        // A zero SO_ERROR fits both a finished and a still pending connect. Having a peer proves
        // it finished; ENOTCONN means wait again.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            if (errno != ENOTCONN) {
                fail(static_cast<unsigned long>(errno));
                return false;
            }
            awaitWritable();
            return false;
        }
    } else {
        // INADDR_NONE is what str2address gives for text it could not
        // convert: never let it reach anywhere.
        if (address.s_addr == INADDR_NONE) {
            fail(EADDRNOTAVAIL);
            return false;
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fail(static_cast<unsigned long>(errno));
            return false;
        }
        setHandle(fd);
        // Sends small writes without waiting to merge them. The result is ignored because the
        // connection works without the option.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr = address;
        if (posix::sysCalls().connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
            // Only these leave an attempt under way; EAGAIN here means no
            // local port is free, and waiting on the idle socket would spin.
            if (errno != EINPROGRESS && errno != EINTR) {
                fail(static_cast<unsigned long>(errno));
                return false;
            }
            awaitWritable();
            return false;
        }
    }

    // Reached by an immediate connect and by a resumed one alike.
    if (!setBlocking(getHandle())) {
        fail(static_cast<unsigned long>(errno));
        return false;
    }
    return true;
}

} // namespace io
} // namespace nubo
