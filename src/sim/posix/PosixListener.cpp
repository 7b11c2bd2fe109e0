// Listening on Linux: TCP and the local channel as an abstract Unix socket,
// one poll() for both, and a pipe that wakes everything for a stop.

#include "sim/BindAddress.h"
#include "sim/Listener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarvo {
namespace sim {

namespace {

std::runtime_error failure(const std::string& what, int code)
{
    return std::runtime_error(what + ": " + std::strerror(code));
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int listenTCP(const std::string& host, std::uint16_t port, std::uint16_t& bound)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = resolveBindAddress(host);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw failure("tcp socket", errno);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EADDRINUSE)
            throw std::runtime_error("tcp port " + std::to_string(port) + " on " + host + " is taken");
        throw failure("tcp " + host + ":" + std::to_string(port), e);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    setNonBlocking(fd);
    return fd;
}

// Abstract namespace: the address is a zero byte and the name, nothing more.
int listenLocal(const std::string& name)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 > sizeof addr.sun_path)
        throw std::runtime_error("local channel name \"" + name + "\" is empty or too long");
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw failure("local socket", errno);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EADDRINUSE)
            throw std::runtime_error("local channel \"" + name + "\" is taken");
        throw failure("local channel \"" + name + "\"", e);
    }
    setNonBlocking(fd);
    return fd;
}

class SocketClient : public Client {
public:
    SocketClient(int socket, int wakeFd) : fd(socket), wake(wakeFd) {}
    ~SocketClient() override { close(); }

    Received receive(unsigned char* into, std::size_t room, std::size_t wanted, std::size_t& got,
                     int quietMs) override
    {
        got = 0;
        // poll() wakes only once this much has arrived, or the short wait
        // is over and something has.
        int lowWater = static_cast<int>(std::min(std::min(wanted, room), maxLowWater));
        if (lowWater != lowWaterSet && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) == 0)
            lowWaterSet = lowWater;
        auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(quietMs);
        // With a mark, wait first: a read at once would take the little
        // that has come since the last one.
        bool waitFirst = lowWaterSet > 1;
        for (;;) {
            if (waitFirst) {
                Received woke = waitForBytes(quietMs, quietUntil);
                if (woke != Data)
                    return woke;
            }
            waitFirst = true;
            ssize_t n = ::recv(fd, into, room, 0);
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                return Data;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                return Gone;
            if (errno == EINTR)
                waitFirst = false;
        }
    }

    bool send(const unsigned char* data, std::size_t size) override
    {
        while (size > 0) {
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                    return false;
                if (fds[1].revents)
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    void drain(int quietMs, std::size_t limit) override
    {
        ::shutdown(fd, SHUT_WR);
        unsigned char chunk[65536];
        std::size_t dropped = 0;
        while (dropped < limit) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            int ready = ::poll(fds, 2, quietMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || fds[1].revents)
                return;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                return;
            dropped += static_cast<std::size_t>(n);
        }
    }

    void close() override
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // The peer sees the end, and the serving thread's poll wakes.
    void hangUp() override { ::shutdown(fd, SHUT_RDWR); }

private:
    // Data once bytes can be read (those below the mark after a short
    // wait), Quiet at quietUntil when quietMs >= 0, Gone on a stop.
    Received waitForBytes(int quietMs, std::chrono::steady_clock::time_point quietUntil)
    {
        for (;;) {
            int wait = quietMs;
            if (quietMs >= 0)
                wait = static_cast<int>(std::max<std::int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - std::chrono::steady_clock::now())
                           .count()));
            if (lowWaterSet > 1 && (wait < 0 || wait > lowWaterWaitMs))
                wait = lowWaterWaitMs;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            int ready = ::poll(fds, 2, wait);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || (ready > 0 && fds[1].revents))
                return Gone;
            if (ready > 0)
                return Data;
            // Bytes below the mark are no silence: take them.
            int waiting = 0;
            if (lowWaterSet > 1 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)
                return Data;
            if (quietMs >= 0 && std::chrono::steady_clock::now() >= quietUntil)
                return Quiet;
        }
    }

    // Well below any socket's receive buffer, which the mark must not pass.
    static constexpr std::size_t maxLowWater = 64 * 1024;
    // How long bytes below the mark may wait. A whole request brings the
    // mark's bytes; so only one with a fault early in it (answered before
    // it ends) waits this long for its answer.
    static constexpr int lowWaterWaitMs = 50;

    int fd;
    int wake;
    int lowWaterSet = 1;
};

class PosixListener : public Listener {
public:
    PosixListener(const ServerOptions& options, Logger logger) : log(std::move(logger))
    {
        try {
            if (::pipe2(wake, O_CLOEXEC) != 0)
                throw failure("pipe", errno);
            if (options.tcp)
                tcpFd = listenTCP(options.bindAddress, options.port, boundPort);
            if (!options.channel.empty())
                localFd = listenLocal(options.channel);
        } catch (...) {
            closeAll();
            throw;
        }
    }

    ~PosixListener() override { closeAll(); }

    std::uint16_t port() const override { return boundPort; }

    bool wait(std::vector<Accepted>& clients) override
    {
        for (;;) {
            pollfd fds[3] = {{wake[0], POLLIN, 0}, {tcpFd, POLLIN, 0}, {localFd, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (fds[0].revents)
                return false;
            if (fds[1].revents)
                accept(tcpFd, false, clients);
            if (fds[2].revents)
                accept(localFd, true, clients);
            return true;
        }
    }

    void stop() override
    {
        char byte = 1;
        while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }

private:
    void accept(int listener, bool local, std::vector<Accepted>& clients)
    {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The listener stays readable while descriptors are short: back
                // off instead of spinning, but wake at once for a stop.
                pollfd stop{wake[0], POLLIN, 0};
                ::poll(&stop, 1, 100);
            }
            return;
        }
        if (local) {
            // Any local user could reach an abstract name; serve only our own
            // user and root, as the client accepts only those as the simulator.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0
                || (cred.uid != ::getuid() && cred.uid != 0)) {
                if (log)
                    log("refused a local client of user " + std::to_string(cred.uid));
                ::close(fd);
                return;
            }
        } else {
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        Accepted a;
        a.client.reset(new SocketClient(fd, wake[0]));
        a.local = local;
        clients.push_back(std::move(a));
    }

    void closeAll()
    {
        for (int* fd : {&tcpFd, &localFd, &wake[0], &wake[1]}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    Logger log;
    int tcpFd = -1, localFd = -1;
    int wake[2] = {-1, -1};
    std::uint16_t boundPort = 0;
};

} // namespace

std::unique_ptr<Listener> Listener::open(const ServerOptions& options, Logger log)
{
    return std::unique_ptr<Listener>(new PosixListener(options, std::move(log)));
}

} // namespace sim
} // namespace tarvo
