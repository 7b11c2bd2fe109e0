#include "nubo/io/detail/Parts.h"
#include "nubo/io/detail/Platform.h"
#include "nubo/io/posix/SysCalls.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace nubo {
namespace io {
namespace detail {

namespace {

// Waits by poll until fd is ready for events: 0 once it is, else the code,
// ETIMEDOUT after limitMs (>= 0) or what poll says.
int awaitReady(int fd, short events, int limitMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs < 0 ? 0 : limitMs);
    pollfd p{fd, events, 0};
    int wait = limitMs;
    for (;;) {
        int n = posix::sysCalls().poll(&p, 1, wait);
        if (n > 0)
            return 0;
        if (n == 0)
            return ETIMEDOUT;
        if (errno != EINTR)
            return errno;
        if (limitMs >= 0) {
            // An interruption does not restart the limit.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

// After a send or receive failed with errno: 0 to call again, else the code
// to fail with. With a time limit the socket blocks with the limit as its
// own timer (setLimited), so the call itself is all the fast path costs.
int retryOrFail(int fd, short events, int limitMs)
{
    int code = errno;
    if (code == EINTR) {
        // A new call would start the socket's timer afresh; a signal storm
        // must not hold the limit off, so the wait goes on by poll.
        return limitMs < 0 ? 0 : awaitReady(fd, events, limitMs);
    }
    if (code == EAGAIN || code == EWOULDBLOCK) {
        // With a limit the timer ran out; without one the socket was handed
        // over non-blocking, so wait for it rather than fail.
        return limitMs < 0 ? awaitReady(fd, events, -1) : ETIMEDOUT;
    }
    return code;
}

} // namespace

void closeNative(NativeHandle handle) { ::close(handle); }

unsigned long sendParts(NativeHandle fd, const unsigned char* first, std::size_t firstLength, const Piece* pieces,
                        std::size_t count, int limitMs)
{
#ifdef IOV_MAX
    constexpr std::size_t most = IOV_MAX < maxSendParts ? IOV_MAX : maxSendParts;
#else
    constexpr std::size_t most = 16; // what POSIX promises
#endif
    PartCursor left(first, firstLength, pieces, count);
    while (!left.done()) {
        iovec parts[most];
        std::size_t n = left.gather(most, SSIZE_MAX, [&parts, i = std::size_t(0)](const unsigned char* p,
                                                                               std::size_t length) mutable {
            parts[i++] = {const_cast<unsigned char*>(p), length};
        });
        ssize_t sent;
        if (n == 1) {
            sent = posix::sysCalls().send(fd, parts[0].iov_base, parts[0].iov_len, MSG_NOSIGNAL);
        } else {
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = n;
            sent = posix::sysCalls().sendmsg(fd, &message, MSG_NOSIGNAL);
        }
        if (sent < 0) {
            if (int code = retryOrFail(fd, POLLOUT, limitMs))
                return static_cast<unsigned long>(code);
            continue;
        }
        left.advance(static_cast<std::size_t>(sent));
    }
    return 0;
}

std::size_t receiveAtLeast(NativeHandle fd, unsigned char* buffer, std::size_t min,
                           std::size_t max, int limitMs, unsigned long& error)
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
        if (int code = retryOrFail(fd, POLLIN, limitMs)) {
            error = static_cast<unsigned long>(code);
            return got;
        }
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

unsigned long timedOutErrorCode(bool) { return ETIMEDOUT; }

unsigned long protocolErrorCode() { return EPROTO; }

unsigned long outOfMemoryErrorCode() { return ENOMEM; }

unsigned long noAddressErrorCode() { return EADDRNOTAVAIL; }

} // namespace detail
} // namespace io
} // namespace nubo
