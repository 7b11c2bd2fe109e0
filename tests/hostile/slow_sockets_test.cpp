// Sockets that deliver one byte at a time, accept one byte at a time, or are
// interrupted: every exchange must still complete with the exact bytes. Then
// multi-megabyte transfers through a peer that reads slowly through a small
// receive buffer, with partial sends, and with a timer signal firing
// throughout. Each runs without a time limit and with one, which must never
// fire on a peer that is slow but steady.

#include "Exchanges.h"
#include "HostileSupport.h"
#include "loopback/Loopback.h"
#include "support/IntervalTimer.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using namespace tarvo;
using namespace tarvo::test;

namespace {

using Transport = ScriptedPeer::Transport;
using W = ByteWriter;

std::string transportName(Transport t) { return t == Transport::TCP ? "TCP" : "Local"; }

// Far above every single wait here, far below the suite's own time-out.
const std::chrono::milliseconds limit(5000);

std::string limitName(bool limited) { return limited ? "_Limited" : ""; }

// ---- faults through the seam --------------------------------------------------------

std::atomic<std::size_t> sendCap{0}; // 0: no cap

ssize_t cappedSend(int fd, const void* data, size_t length, int flags)
{
    std::size_t cap = sendCap;
    return ::send(fd, data, cap != 0 && length > cap ? cap : length, flags);
}

ssize_t cappedSendmsg(int fd, const msghdr* message, int flags)
{
    std::size_t cap = sendCap;
    if (cap == 0)
        return ::sendmsg(fd, message, flags);
    // Send at most cap bytes from the front of the vector.
    iovec parts[8];
    msghdr m = *message;
    std::size_t n = 0, left = cap;
    for (std::size_t i = 0; i < message->msg_iovlen && i < 8 && left != 0; ++i) {
        parts[n] = message->msg_iov[i];
        if (parts[n].iov_len > left)
            parts[n].iov_len = left;
        left -= parts[n].iov_len;
        ++n;
    }
    m.msg_iov = parts;
    m.msg_iovlen = n;
    return ::sendmsg(fd, &m, flags);
}

ssize_t oneByteRecv(int fd, void* buffer, size_t length, int flags)
{
    return ::recv(fd, buffer, length == 0 ? 0 : 1, flags);
}

// Every other call of each kind is interrupted before it does anything.
struct Interrupter {
    static bool next(std::atomic<unsigned>& n) { return (n++ & 1u) == 0; }
    static std::atomic<unsigned> sends, sendmsgs, recvs, polls;
};
std::atomic<unsigned> Interrupter::sends{0}, Interrupter::sendmsgs{0}, Interrupter::recvs{0}, Interrupter::polls{0};

ssize_t interruptedSend(int fd, const void* data, size_t length, int flags)
{
    if (Interrupter::next(Interrupter::sends)) {
        errno = EINTR;
        return -1;
    }
    return ::send(fd, data, length, flags);
}

ssize_t interruptedSendmsg(int fd, const msghdr* message, int flags)
{
    if (Interrupter::next(Interrupter::sendmsgs)) {
        errno = EINTR;
        return -1;
    }
    return ::sendmsg(fd, message, flags);
}

ssize_t interruptedRecv(int fd, void* buffer, size_t length, int flags)
{
    if (Interrupter::next(Interrupter::recvs)) {
        errno = EINTR;
        return -1;
    }
    return ::recv(fd, buffer, length, flags);
}

int interruptedPoll(pollfd* fds, nfds_t count, int timeoutMs)
{
    if (Interrupter::next(Interrupter::polls)) {
        errno = EINTR;
        return -1;
    }
    return ::poll(fds, count, timeoutMs);
}

// A socket handed over non-blocking says "not now" every other call.
std::atomic<unsigned> wouldBlockCalls{0};

ssize_t wouldBlockRecv(int fd, void* buffer, size_t length, int flags)
{
    if ((wouldBlockCalls++ & 1u) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::recv(fd, buffer, length, flags);
}

ssize_t wouldBlockSend(int fd, const void* data, size_t length, int flags)
{
    if ((wouldBlockCalls++ & 1u) == 0) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return ::send(fd, data, length, flags);
}

enum class Fault { OneByteReplies, OneByteSends, Interrupted, WouldBlock };

std::string faultName(Fault f)
{
    switch (f) {
    case Fault::OneByteReplies: return "OneByteReplies";
    case Fault::OneByteSends: return "OneByteSends";
    case Fault::Interrupted: return "Interrupted";
    default: return "WouldBlock";
    }
}

void install(SeamGuard& seam, Fault f)
{
    switch (f) {
    case Fault::OneByteReplies: seam.calls().recv = oneByteRecv; break;
    case Fault::OneByteSends:
        sendCap = 1;
        seam.calls().send = cappedSend;
        seam.calls().sendmsg = cappedSendmsg;
        break;
    case Fault::Interrupted:
        seam.calls().send = interruptedSend;
        seam.calls().sendmsg = interruptedSendmsg;
        seam.calls().recv = interruptedRecv;
        seam.calls().poll = interruptedPoll;
        break;
    case Fault::WouldBlock:
        seam.calls().recv = wouldBlockRecv;
        seam.calls().send = wouldBlockSend;
        break;
    }
}

class FaultySocket : public ::testing::TestWithParam<std::tuple<Fault, Transport, bool>> {
protected:
    ~FaultySocket() override { sendCap = 0; }
    SeamGuard seam;
};

TEST_P(FaultySocket, EveryExchangeCompletesWithExactBytes)
{
    install(seam, std::get<0>(GetParam()));
    for (const Exchange& c : exchanges()) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(std::get<1>(GetParam()));
        peer.setConnectionDeadline(std::chrono::seconds(10));
        peer.script().awaitBytes(c.firstRequest).reply(c.reply);
        XPlane x;
        if (std::get<2>(GetParam()))
            x.setTimeout(limit);
        peer.connect(x);
        expectWholeReply(c, x);
        x.disconnect();
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_EQ(hex(peer.received(0, std::chrono::milliseconds(0))), hex(c.request));
    }
}

std::string faultySocketName(const ::testing::TestParamInfo<std::tuple<Fault, Transport, bool>>& info)
{
    return faultName(std::get<0>(info.param)) + "_" + transportName(std::get<1>(info.param)) +
           limitName(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Hostile, FaultySocket,
                         ::testing::Combine(::testing::Values(Fault::OneByteReplies, Fault::OneByteSends,
                                                              Fault::Interrupted, Fault::WouldBlock),
                                            ::testing::Values(Transport::TCP, Transport::Local),
                                            ::testing::Values(false)),
                         faultySocketName);
// With a limit the library's socket blocks with its own timer, whose "would
// block" is the limit running out: there is no handed-over non-blocking
// socket to stand for.
INSTANTIATE_TEST_SUITE_P(HostileLimited, FaultySocket,
                         ::testing::Combine(::testing::Values(Fault::OneByteReplies, Fault::OneByteSends,
                                                              Fault::Interrupted),
                                            ::testing::Values(Transport::TCP, Transport::Local),
                                            ::testing::Values(true)),
                         faultySocketName);

// ---- a slow peer for large transfers --------------------------------------------------

// Accepts one connection with a small receive buffer and runs a session on
// it in its own thread, which never takes the test's timer signal.
class SlowPeer {
public:
    explicit SlowPeer(Transport t) : kind(t)
    {
        static std::atomic<unsigned> counter{0};
        if (kind == Transport::TCP) {
            listenFd = loopback::bindTcp(port);
        } else {
            channel = "tarvo-slow-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            listenFd = loopback::bindLocal(channel);
        }
        EXPECT_GE(listenFd, 0) << std::strerror(errno);
        // Before listening, so that accepted connections take the small buffer.
        shrink(listenFd);
        EXPECT_EQ(::listen(listenFd, 4), 0);
    }

    ~SlowPeer()
    {
        if (worker.joinable())
            worker.join();
        ::close(listenFd);
    }

    void start(std::function<void(int)> session)
    {
        worker = std::thread([this, session] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            pollfd p{listenFd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                return;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            session(fd);
            ::close(fd);
        });
    }

    void connect(XPlane& x) const
    {
        if (kind == Transport::TCP)
            x.connectTCP("127.0.0.1", port);
        else
            x.connectLocal(channel);
    }

private:
    static void shrink(int fd)
    {
        int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }

    Transport kind;
    int listenFd = -1;
    unsigned short port = 0;
    std::string channel;
    std::thread worker;
};

// Reads exactly n bytes in small pieces, pausing now and then and, while
// holdUntil() says so, taking at most a piece per millisecond.
Bytes readSlowly(int fd, std::size_t n, const std::function<bool()>& holdUntil = [] { return false; })
{
    Bytes got(n);
    std::size_t at = 0, reads = 0;
    while (at < n) {
        ssize_t k = ::recv(fd, got.data() + at, std::min<std::size_t>(1500, n - at), 0);
        if (k <= 0) {
            got.resize(at);
            return got;
        }
        at += static_cast<std::size_t>(k);
        if (holdUntil() || ++reads % 64 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return got;
}

void sendInPieces(int fd, const Bytes& b, std::size_t piece,
                  const std::function<bool()>& holdUntil = [] { return false; })
{
    std::size_t at = 0, sends = 0;
    while (at < b.size()) {
        ssize_t k = ::send(fd, b.data() + at, std::min(piece, b.size() - at), MSG_NOSIGNAL);
        if (k <= 0)
            return;
        at += static_cast<std::size_t>(k);
        if (holdUntil() || ++sends % 64 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

Bytes pattern(std::size_t n, unsigned seed)
{
    Bytes b(n);
    std::uint32_t v = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        v = v * 1103515245u + 12345u;
        b[i] = static_cast<std::uint8_t>(v >> 24);
    }
    return b;
}

// Sends a multi-megabyte byte array, then fetches one just as large with the
// allocating getter and one into the caller's buffer; the peer checks every
// byte it receives. holdUntil lets the peer dawdle until a condition holds.
void largeRoundTrip(Transport transport, bool limited, const std::function<bool()>& holdUntil)
{
    const std::size_t size = 3u << 20;
    const Bytes outgoing = pattern(size, 1);
    const Bytes incoming = pattern(size, 2);
    const Bytes setRequest = W().u8(COMMAND_SET_SINGLE).text("big").u8(TYPE_BYTE_ARRAY).i32(static_cast<int>(size))
                                 .i32(0).raw(outgoing);
    const Bytes getNewRequest = W().u8(COMMAND_GET_SINGLE).text("big").u8(TYPE_BYTE_ARRAY).i32(-1).i32(0);
    const Bytes getIntoRequest = W().u8(COMMAND_GET_SINGLE).text("big").u8(TYPE_BYTE_ARRAY)
                                     .i32(static_cast<int>(size)).i32(0);
    const Bytes getReply = W().u8(0).i32(static_cast<int>(size)).raw(incoming);

    std::atomic<bool> setIntact{false}, getNewIntact{false}, getIntoIntact{false};
    SlowPeer peer(transport);
    peer.start([&](int fd) {
        setIntact = readSlowly(fd, setRequest.size(), holdUntil) == setRequest;
        sendInPieces(fd, W().u8(0), 1);
        getNewIntact = readSlowly(fd, getNewRequest.size()) == getNewRequest;
        sendInPieces(fd, getReply, 3001, holdUntil);
        getIntoIntact = readSlowly(fd, getIntoRequest.size()) == getIntoRequest;
        sendInPieces(fd, getReply, 1499, holdUntil);
    });

    XPlane x;
    if (limited)
        x.setTimeout(limit);
    peer.connect(x);
    ASSERT_NO_THROW(x.setByteArray("big", outgoing.data(), size, 0));
    EXPECT_TRUE(setIntact) << "the request arrived altered";

    std::size_t length = 0;
    std::unique_ptr<unsigned char[]> got;
    ASSERT_NO_THROW(got.reset(x.getByteArray("big", length, 0)));
    ASSERT_EQ(length, size);
    EXPECT_EQ(std::memcmp(got.get(), incoming.data(), size), 0);
    EXPECT_TRUE(getNewIntact);

    std::unique_ptr<unsigned char[]> dest(new unsigned char[size]);
    ASSERT_EQ(x.getByteArray("big", dest.get(), size, 0), size);
    EXPECT_EQ(std::memcmp(dest.get(), incoming.data(), size), 0);
    EXPECT_TRUE(getIntoIntact);
}

class LargeTransfer : public ::testing::TestWithParam<std::tuple<Transport, bool>> {
protected:
    ~LargeTransfer() override { sendCap = 0; }
    SeamGuard seam;
};

TEST_P(LargeTransfer, PartialSendsToASlowReader)
{
    // Whatever the kernel would take, every send call moves at most an odd
    // few kilobytes, so the transport must carry on after short sends.
    sendCap = 7919;
    seam.calls().send = cappedSend;
    seam.calls().sendmsg = cappedSendmsg;
    largeRoundTrip(std::get<0>(GetParam()), std::get<1>(GetParam()), [] { return false; });
}

// ---- a timer signal without SA_RESTART ---------------------------------------------------

TEST_P(LargeTransfer, TimerSignalFiresThroughout)
{
    // Interrupted calls fail with EINTR.
    IntervalTimer timer(std::chrono::microseconds(200), false);
    // The peer holds back until the client has taken a good number of
    // signals while blocked in its calls.
    largeRoundTrip(std::get<0>(GetParam()), std::get<1>(GetParam()), [&] { return timer.fired() < 100; });
    EXPECT_GE(timer.fired(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Hostile, LargeTransfer,
                         ::testing::Combine(::testing::Values(Transport::TCP, Transport::Local), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Transport, bool>>& info) {
                             return transportName(std::get<0>(info.param)) + limitName(std::get<1>(info.param));
                         });

} // namespace
