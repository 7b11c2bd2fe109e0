#include "nubo/io/detail/Platform.h"
#include "nubo/io/posix/Deadline.h"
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

// Waits by poll until fd is ready for events: 0 once it is, else the code,
// ETIMEDOUT once the deadline has passed or what poll says.
int awaitReady(int fd, short events, const posix::Deadline& deadline)
{
    pollfd p{fd, events, 0};
    for (;;) {
        int n = posix::sysCalls().poll(&p, 1, deadline.leftMs());
        if (n > 0)
            return 0;
        if (n == 0)
            return ETIMEDOUT;
        if (errno != EINTR)
            return errno;
    }
}

// One wait of a transfer for the peer. With a time limit the socket blocks
// with the limit as its own timer (setLimited), so the call itself is all the
// fast path costs. A signal ends such a call early, and a new one would start
// the timer afresh; so once interrupted, the wait goes on by poll up to the
// same deadline, with calls that do not block.
class TransferWait {
public:
    explicit TransferWait(int limitMs) : deadline(limitMs) {}

    // For the next send or receive.
    int flags() const { return interrupted ? MSG_DONTWAIT : 0; }

    // Bytes moved and more to move: the next wait is a new one.
    void progressed()
    {
        deadline.restart();
        interrupted = false;
    }

    // After a send or receive failed with errno: 0 to call again, else the
    // code to fail with.
    int retryOrFail(int fd, short events)
    {
        int code = errno;
        if (code == EINTR) {
            if (!deadline.limited())
                return 0;
            interrupted = true;
            return awaitReady(fd, events, deadline);
        }
        if (code == EAGAIN || code == EWOULDBLOCK) {
            // A blocking call with a limit: its timer ran out. Without a
            // limit the socket was handed over non-blocking, so wait for it
            // rather than fail.
            if (deadline.limited() && !interrupted)
                return ETIMEDOUT;
            return awaitReady(fd, events, deadline);
        }
        return code;
    }

private:
    posix::Deadline deadline;
    bool interrupted = false;
};

} // namespace

void closeNative(NativeHandle handle) { ::close(handle); }

unsigned long sendAll(NativeHandle fd, const unsigned char* first, std::size_t firstLength,
                      const unsigned char* second, std::size_t secondLength, int limitMs)
{
    TransferWait wait(limitMs);
    while (firstLength + secondLength != 0) {
        ssize_t n;
        const int flags = MSG_NOSIGNAL | wait.flags();
        if (secondLength == 0 || firstLength == 0) {
            const unsigned char* p = firstLength != 0 ? first : second;
            std::size_t len = firstLength != 0 ? firstLength : secondLength;
            n = posix::sysCalls().send(fd, p, len, flags);
        } else {
            iovec parts[2] = {{const_cast<unsigned char*>(first), firstLength},
                              {const_cast<unsigned char*>(second), secondLength}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            n = posix::sysCalls().sendmsg(fd, &message, flags);
        }
        if (n < 0) {
            if (int code = wait.retryOrFail(fd, POLLOUT))
                return static_cast<unsigned long>(code);
            continue;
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
        if (firstLength + secondLength != 0)
            wait.progressed();
    }
    return 0;
}

std::size_t receiveAtLeast(NativeHandle fd, unsigned char* buffer, std::size_t min,
                           std::size_t max, int limitMs, unsigned long& error)
{
    TransferWait wait(limitMs);
    std::size_t got = 0;
    while (got < min) {
        ssize_t n = posix::sysCalls().recv(fd, buffer + got, max - got, wait.flags());
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            if (got < min)
                wait.progressed();
            continue;
        }
        if (n == 0) {
            error = ECONNRESET;
            return got;
        }
        if (int code = wait.retryOrFail(fd, POLLIN)) {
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

    // An interruption does not restart the time-out.
    posix::Deadline deadline(timeoutMs);
    int n;
    do {
        n = posix::sysCalls().poll(fds.data(), fds.size(), deadline.leftMs());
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
