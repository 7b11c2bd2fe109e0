// The scripted peer's sockets on Linux: loopback TCP and the abstract local
// namespace, woken through a pipe when the peer stops.

#include "PeerTransport.h"

#include "loopback/Loopback.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo {
namespace test {
namespace detail {

namespace {

// Serves the peer's connections over sockets. The listener polls its socket together with the read
// end of a pipe: accept hands out a connection object for a client, and stop writes to the pipe to
// end the wait. Both factories make the pipe first, then the socket, and pass the three
// descriptors to the listener, which closes them when destroyed.
class SocketConnection : public PeerConnection {
public:
    explicit SocketConnection(int fd) : fd(fd) {}
    ~SocketConnection() override { ::close(fd); }

    Received receive(std::uint8_t* buffer, std::size_t capacity, std::size_t& got, int timeoutMs) override
    {
        got = 0;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return Received::Nothing;
        ssize_t k = ::recv(fd, buffer, capacity, 0);
        // 0 means the client closed its end or abort shut the socket down; below 0 is an error
        // such as a reset.
        if (k <= 0)
            return Received::Closed;
        got = static_cast<std::size_t>(k);
        return Received::Data;
    }

    void send(const std::uint8_t* p, std::size_t n) override
    {
        while (n != 0) {
            // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which
            // by default ends the process.
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return;
            // send may take only a part: if 4 of 10 bytes go out, the next round sends the
            // remaining 6.
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }

    // Shutdown wakes a poll or recv blocked in another thread, while the descriptor stays reserved
    // until the destructor closes it.
    void abort() override { ::shutdown(fd, SHUT_RDWR); }

private:
    int fd;
};

class SocketListener : public PeerListener {
public:
    // Takes a listening socket.
    explicit SocketListener(int fd, int wakeRead, int wakeWrite) : fd(fd), wakeRead(wakeRead), wakeWrite(wakeWrite) {}
    ~SocketListener() override
    {
        ::close(fd);
        ::close(wakeRead);
        ::close(wakeWrite);
    }

    std::unique_ptr<PeerConnection> accept() override
    {
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return nullptr;
            }
            // Checked before the socket, so that stop wins over a client waiting at the same
            // moment.
            if (p[1].revents != 0)
                return nullptr;
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                return std::unique_ptr<PeerConnection>(new SocketConnection(client));
        }
    }

    void stop() override
    {
        // Nothing reads this byte, so the pipe stays readable and later calls of accept return
        // null too.
        char c = 0;
        (void)!::write(wakeWrite, &c, 1);
    }

private:
    int fd;
    int wakeRead;
    int wakeWrite;
};

// The pipe that wakes accept(), made before the socket as it always was.
void wakePipe(int (&fds)[2])
{
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
}

} // namespace

std::unique_ptr<PeerListener> listenTcp(unsigned short& port)
{
    int wake[2];
    wakePipe(wake);
    int fd = loopback::listenTcp(port, 64);
    if (fd < 0)
        throw std::runtime_error(std::string("TCP listen failed: ") + std::strerror(errno));
    return std::unique_ptr<PeerListener>(new SocketListener(fd, wake[0], wake[1]));
}

std::unique_ptr<PeerListener> listenLocal(const std::string& channel, unsigned)
{
    int wake[2];
    wakePipe(wake);
    int fd = loopback::listenLocal(channel, 64);
    if (fd < 0)
        throw std::runtime_error(std::string("local listen failed: ") + std::strerror(errno));
    return std::unique_ptr<PeerListener>(new SocketListener(fd, wake[0], wake[1]));
}

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

void useSockets() { loopback::useSockets(); }

} // namespace detail
} // namespace test
} // namespace tarvo
