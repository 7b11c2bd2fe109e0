#include "nubo/io/detail/Platform.h"
#include "nubo/io/posix/SysCalls.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace nubo {
namespace io {
namespace detail {

namespace {

// A blocking socket should not say EAGAIN, but a socket may have been handed
// over non-blocking; wait for it rather than fail.
bool awaitReady(int fd, short events)
{
    pollfd p{fd, events, 0};
    int n;
    do {
        n = posix::sysCalls().poll(&p, 1, -1);
    } while (n < 0 && errno == EINTR);
    return n >= 0;
}

} // namespace

void closeNative(NativeHandle handle) { ::close(handle); }

unsigned long sendAll(NativeHandle fd, const unsigned char* first, std::size_t firstLength,
                      const unsigned char* second, std::size_t secondLength)
{
    while (firstLength + secondLength != 0) {
        ssize_t n;
        if (secondLength == 0 || firstLength == 0) {
            const unsigned char* p = firstLength != 0 ? first : second;
            std::size_t len = firstLength != 0 ? firstLength : secondLength;
            n = posix::sysCalls().send(fd, p, len, MSG_NOSIGNAL);
        } else {
            iovec parts[2] = {{const_cast<unsigned char*>(first), firstLength},
                              {const_cast<unsigned char*>(second), secondLength}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            n = posix::sysCalls().sendmsg(fd, &message, MSG_NOSIGNAL);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitReady(fd, POLLOUT))
                continue;
            return static_cast<unsigned long>(errno);
        }
        std::size_t sent = static_cast<std::size_t>(n);
        if (sent >= firstLength) {
            sent -= firstLength;
            firstLength = 0;
            second += sent;
            secondLength -= sent;
        } else {
            first += sent;
            firstLength -= sent;
        }
    }
    return 0;
}

std::size_t receiveAtLeast(NativeHandle fd, unsigned char* buffer, std::size_t min,
                           std::size_t max, unsigned long& error)
{
    std::size_t got = 0;
    while (got < min) {
        ssize_t n = posix::sysCalls().recv(fd, buffer + got, max - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            error = ECONNRESET;
            return got;
        }
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitReady(fd, POLLIN))
            continue;
        error = static_cast<unsigned long>(errno);
        return got;
    }
    return got;
}

int waitEvents(Event* const* events, std::size_t count, int timeoutMs, unsigned long& error)
{
    std::vector<pollfd> fds;
    fds.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        short mask = 0;
        if (events[i]->interest & Event::Readable)
            mask |= POLLIN;
        if (events[i]->interest & Event::Writable)
            mask |= POLLOUT;
        fds.push_back(pollfd{events[i]->handle, mask, 0});
    }

    int n;
    do {
        n = posix::sysCalls().poll(fds.data(), fds.size(), timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = static_cast<unsigned long>(errno);
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i)
        events[i]->fired = fds[i].revents != 0;
    return n;
}

unsigned long protocolErrorCode() { return EPROTO; }

unsigned long outOfMemoryErrorCode() { return ENOMEM; }

unsigned long noAddressErrorCode() { return EADDRNOTAVAIL; }

} // namespace detail
} // namespace io
} // namespace nubo
