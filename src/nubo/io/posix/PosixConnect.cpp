#include "nubo/io/detail/Platform.h"
#include "nubo/io/posix/Deadline.h"
#include "nubo/io/posix/SysCalls.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace nubo {
namespace io {
namespace detail {

namespace {

bool setBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The socket's own timer for blocking calls that wait as a send does (also
// the connect of a full backlog) or as a receive does; < 0 for none.
bool setTimer(int fd, int option, int limitMs)
{
    // A timer of zero would mean none.
    int ms = limitMs < 0 ? 0 : limitMs == 0 ? 1 : limitMs;
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof(limit)) == 0;
}

Progress failed(unsigned long& error, int code)
{
    error = static_cast<unsigned long>(code);
    return Progress::Failed;
}

Progress connected(int fd, unsigned long& error)
{
    if (!setBlocking(fd))
        return failed(error, errno);
    return Progress::Done;
}

} // namespace

unsigned long startNetwork() { return 0; }

unsigned long setLimited(NativeHandle fd, int limitMs)
{
    if (!setTimer(fd, SO_SNDTIMEO, limitMs) || !setTimer(fd, SO_RCVTIMEO, limitMs))
        return static_cast<unsigned long>(errno);
    return 0;
}

Progress openLocal(const std::string& name, NativeHandle& handle, int limitMs, unsigned long& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof(address.sun_path))
        return failed(error, ENAMETOOLONG);
    if (handle == invalidHandle) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return failed(error, errno);
        handle = fd;
    }
    // Abstract namespace: a zero byte, then the name, no terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    int fd = handle;
    int result = posix::sysCalls().connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    if (result != 0 && errno == EAGAIN) {
        // The server's backlog is full. Nothing is under way, and the socket
        // reports writable all along, so waiting on it would spin; let the
        // kernel wait for room instead.
        if (!setBlocking(fd))
            return failed(error, errno);
        // A signal ends the call early; the next one waits only for what is
        // left of the limit.
        posix::Deadline deadline(limitMs);
        for (;;) {
            if (deadline.limited()) {
                int left = deadline.leftMs();
                if (left == 0)
                    return failed(error, ETIMEDOUT);
                if (!setTimer(fd, SO_SNDTIMEO, left))
                    return failed(error, errno);
            }
            result = posix::sysCalls().connect(fd, reinterpret_cast<sockaddr*>(&address), length);
            if (result == 0 || errno != EINTR)
                break;
        }
        // The timer ran out.
        if (result != 0 && errno == EAGAIN && limitMs >= 0)
            return failed(error, ETIMEDOUT);
    }
    if (result != 0 && errno != EISCONN) {
        if (errno == EINPROGRESS || errno == EALREADY || errno == EINTR)
            return Progress::Pending;
        return failed(error, errno);
    }

    // Abstract names carry no permissions: only our own user or root may
    // pose as the simulator.
    ucred peer{};
    socklen_t peerLength = sizeof(peer);
    if (posix::sysCalls().getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0)
        return failed(error, errno);
    if (peer.uid != ::geteuid() && peer.uid != 0)
        return failed(error, EACCES);
    return connected(fd, error);
}

NativeHandle openTCP(unsigned long& error)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = static_cast<unsigned long>(errno);
        return invalidHandle;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

Progress startConnect(NativeHandle fd, const in_addr& address, unsigned short port, unsigned long& error)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = address;
    if (posix::sysCalls().connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        // Only these leave an attempt under way; EAGAIN here means no local
        // port is free, and waiting on the idle socket would spin.
        if (errno == EINPROGRESS || errno == EINTR)
            return Progress::Pending;
        return failed(error, errno);
    }
    return connected(fd, error);
}

Progress finishConnect(NativeHandle fd, unsigned long& error)
{
    int code = 0;
    socklen_t codeLength = sizeof(code);
    if (posix::sysCalls().getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &codeLength) != 0)
        code = errno;
    if (code != 0)
        return failed(error, code);
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        if (errno == ENOTCONN)
            return Progress::Pending;
        return failed(error, errno);
    }
    return connected(fd, error);
}

} // namespace detail
} // namespace io
} // namespace nubo
