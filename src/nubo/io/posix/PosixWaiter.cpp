/*
 * Waits for the registered events with one poll call and marks those that fired; the result is
 * their number, 0 on timeout or with no events, or -1 with errorCode set.
 */
#include "nubo/io/Waiter.h"
#include "nubo/io/posix/SysCalls.h"

#include <cerrno>
#include <vector>

namespace nubo {
namespace io {

int Waiter::wait(int timeoutMs)
{
    errorCode = 0;
    if (events.empty())
        return 0;

    std::vector<pollfd> fds;
    fds.reserve(events.size());
    for (Event* e : events) {
        short mask = 0;
        if (e->interest & Event::Readable)
            mask |= POLLIN;
        if (e->interest & Event::Writable)
            mask |= POLLOUT;
        fds.push_back(pollfd{e->handle, mask, 0});
        e->fired = false;
    }

    int n;
    do {
        n = posix::sysCalls().poll(fds.data(), fds.size(), timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        errorCode = static_cast<unsigned long>(errno);
        return -1;
    }
    // poll reports POLLERR and POLLHUP unasked, so a failed connect also fires its event.
    for (std::size_t i = 0; i < fds.size(); ++i)
        events[i]->fired = fds[i].revents != 0;
    return n;
}

} // namespace io
} // namespace nubo
