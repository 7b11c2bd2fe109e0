#include "ScriptedPeer.h"

#include <tarvo/XPlane.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarvo {
namespace test {

// ---- ByteWriter --------------------------------------------------------------

ByteWriter& ByteWriter::raw(const void* data, std::size_t n)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
    return *this;
}
ByteWriter& ByteWriter::raw(const Bytes& b) { return raw(b.data(), b.size()); }
ByteWriter& ByteWriter::u8(std::uint8_t v) { return raw(&v, 1); }
ByteWriter& ByteWriter::u16(std::uint16_t v) { return raw(&v, 2); }
ByteWriter& ByteWriter::i32(std::int32_t v) { return raw(&v, 4); }
ByteWriter& ByteWriter::u32(std::uint32_t v) { return raw(&v, 4); }
ByteWriter& ByteWriter::f32(float v) { return raw(&v, 4); }
ByteWriter& ByteWriter::f64(double v) { return raw(&v, 8); }
ByteWriter& ByteWriter::zeros(std::size_t n)
{
    out.insert(out.end(), n, 0);
    return *this;
}
ByteWriter& ByteWriter::length(std::uint64_t v)
{
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v != 0)
            b |= 0x80;
        out.push_back(b);
    } while (v != 0);
    return *this;
}
ByteWriter& ByteWriter::text(const std::string& s) { return length(s.size()).raw(s.data(), s.size()); }

std::string hex(const Bytes& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i != 0)
            s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// ---- Script ------------------------------------------------------------------------

Script& Script::reply(const Bytes& b)
{
    steps.push_back(Step{Step::Reply, b});
    return *this;
}
Script& Script::replyInPieces(const Bytes& b, std::size_t piece, std::chrono::milliseconds gap)
{
    Step s{Step::Reply, b};
    s.piece = piece;
    s.gap = gap;
    steps.push_back(s);
    return *this;
}
Script& Script::awaitBytes(std::size_t total)
{
    Step s{Step::Await, {}};
    s.count = total;
    steps.push_back(s);
    return *this;
}
Script& Script::pause(std::chrono::milliseconds d)
{
    Step s{Step::Pause, {}};
    s.gap = d;
    steps.push_back(s);
    return *this;
}
Script& Script::close()
{
    steps.push_back(Step{Step::Close, {}});
    return *this;
}

// ---- ScriptedPeer --------------------------------------------------------------------

namespace {
std::atomic<unsigned> channelCounter{0};

void sendAllOrStop(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n != 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}
} // namespace

ScriptedPeer::ScriptedPeer(Transport t, const std::string& channel) : kind(t)
{
    if (::pipe(wakePipe) != 0)
        throw std::runtime_error("pipe failed");
    if (kind == Transport::TCP) {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
        socklen_t len = sizeof(a);
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        tcpPort = ntohs(a.sin_port);
    } else {
        channelName = channel.empty()
                          ? "tarvo-test-" + std::to_string(::getpid()) + "-" + std::to_string(channelCounter++)
                          : channel;
        listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, channelName.data(), channelName.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + channelName.size());
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), len) != 0)
            throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
    }
    if (::listen(listenFd, 64) != 0)
        throw std::runtime_error("listen failed");
    acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedPeer::~ScriptedPeer()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        for (int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    char c = 0;
    (void)!::write(wakePipe[1], &c, 1);
    acceptor.join();
    for (std::thread& t : handlers)
        t.join();
    ::close(listenFd);
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
}

Script& ScriptedPeer::script(std::size_t connection)
{
    std::lock_guard<std::mutex> lock(mutex);
    return scripts[connection];
}

void ScriptedPeer::connect(tarvo::XPlane& x) const
{
    if (kind == Transport::TCP)
        x.connectTCP("127.0.0.1", tcpPort);
    else
        x.connectLocal(channelName);
}

void ScriptedPeer::acceptLoop()
{
    for (;;) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents != 0)
            return;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        std::size_t index = recorded.size();
        recorded.emplace_back();
        closedByClient.push_back(false);
        finishedByPeer.push_back(false);
        openFds.push_back(fd);
        handlers.emplace_back([this, fd, index] { serve(fd, index); });
        changed.notify_all();
    }
}

void ScriptedPeer::serve(int fd, std::size_t index)
{
    Script script;
    std::chrono::milliseconds limit{0};
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = scripts.find(index);
        if (found != scripts.end())
            script = found->second;
        limit = deadline;
    }
    const auto endOfService = std::chrono::steady_clock::now() + limit;
    auto expired = [&] { return limit.count() != 0 && std::chrono::steady_clock::now() >= endOfService; };

    // Reads what is there (waiting up to timeoutMs); false once the client closed.
    auto pump = [&](int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, timeoutMs);
        if (n <= 0)
            return true;
        std::uint8_t buffer[65536];
        ssize_t k = ::recv(fd, buffer, sizeof(buffer), 0);
        if (k <= 0) {
            std::lock_guard<std::mutex> lock(mutex);
            closedByClient[index] = true;
            changed.notify_all();
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex);
        recorded[index].insert(recorded[index].end(), buffer, buffer + k);
        changed.notify_all();
        return true;
    };
    auto received = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded[index].size();
    };
    auto stop = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    };

    bool open = true;
    for (const Script::Step& step : script.steps) {
        if (!open || stop())
            break;
        switch (step.kind) {
        case Script::Step::Reply:
            if (step.piece == 0) {
                sendAllOrStop(fd, step.bytes.data(), step.bytes.size());
            } else {
                for (std::size_t at = 0; at < step.bytes.size(); at += step.piece) {
                    std::size_t n = std::min(step.piece, step.bytes.size() - at);
                    sendAllOrStop(fd, step.bytes.data() + at, n);
                    if (step.gap.count() != 0)
                        std::this_thread::sleep_for(step.gap);
                }
            }
            break;
        case Script::Step::Await:
            while (open && received() < step.count && !stop()) {
                if (expired())
                    open = false;
                else
                    open = pump(20);
            }
            break;
        case Script::Step::Pause:
            std::this_thread::sleep_for(step.gap);
            break;
        case Script::Step::Close:
            open = false;
            break;
        }
    }
    // Without a close step, keep recording until the client goes away.
    bool scriptedClose = !script.steps.empty() && script.steps.back().kind == Script::Step::Close;
    while (open && !scriptedClose && !stop() && !expired())
        open = pump(20);
    if (scriptedClose) {
        // Take in what already arrived so tests can still see it.
        for (int i = 0; i < 1000 && pump(0);) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (int& f : openFds)
        if (f == fd)
            f = -1;
    ::close(fd);
    finishedByPeer[index] = true;
    changed.notify_all();
}

Bytes ScriptedPeer::waitReceived(std::size_t count, std::size_t connection, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [&] {
        return connection < recorded.size() && recorded[connection].size() >= count;
    });
    return connection < recorded.size() ? recorded[connection] : Bytes();
}

Bytes ScriptedPeer::received(std::size_t connection, std::chrono::milliseconds settle) const
{
    std::this_thread::sleep_for(settle);
    std::lock_guard<std::mutex> lock(mutex);
    return connection < recorded.size() ? recorded[connection] : Bytes();
}

std::size_t ScriptedPeer::connections() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return recorded.size();
}

bool ScriptedPeer::waitClosed(std::size_t connection, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return connection < closedByClient.size() && closedByClient[connection];
    });
}

bool ScriptedPeer::waitFinished(std::size_t connection, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return connection < finishedByPeer.size() && finishedByPeer[connection];
    });
}

void ScriptedPeer::setConnectionDeadline(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> lock(mutex);
    deadline = limit;
}

} // namespace test
} // namespace tarvo
