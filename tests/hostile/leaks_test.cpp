// Thousands of connect/disconnect cycles (served, refused, and dropped at once
// by the peer), batch lifetimes and flat handles must leave the process's
// descriptors and heap as they found them.

#include "HostileSupport.h"
#include "loopback/Loopback.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/XPlane.h>
#include <tarvo/tarvo.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarvo;
using namespace tarvo::test;

namespace {

// Sets how small a leak shows: 16384 bytes of tolerance over 10000 cycles is about 1.6 bytes per
// cycle, or about 5 if only every third cycle leaks.
constexpr int cycles = 10000;
// Allocator bookkeeping may move a little; a leak of even a few bytes per
// cycle would exceed this many times over.
constexpr std::size_t heapTolerance = 16 * 1024;

enum class Transport { TCP, Local };

// A one-thread peer: serves "getInt" of a one-letter name (answering 42), or
// closes every connection the moment it arrives.
class LightPeer {
public:
    enum class Mode { Serve, CloseAtOnce };

    // The socket listens before the constructor returns, so a client can connect at once, even if
    // the thread hasn't run yet.
    LightPeer(Transport t, Mode m) : kind(t), mode(m)
    {
        // Tells apart peers of one process, such as the serving and the dropping one in the same
        // test; the process id tells apart the processes.
        static std::atomic<unsigned> counter{0};
        if (::pipe2(wake, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        if (kind == Transport::TCP) {
            listenFd = loopback::listenTcp(port, 128);
        } else {
            channel = "tarvo-light-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            listenFd = loopback::listenLocal(channel, 128);
        }
        if (listenFd < 0)
            throw std::runtime_error("listen");
        // Started last, since the loop uses the pipe and the listener from its first round.
        worker = std::thread([this] { loop(); });
    }

    ~LightPeer()
    {
        // The value doesn't matter: a readable pipe is what wakes the poll and ends the loop.
        char c = 0;
        (void)!::write(wake[1], &c, 1);
        // The worker owns the client map and its descriptors until it has ended, so nothing may be
        // closed before this.
        worker.join();
        for (auto& entry : clients)
            ::close(entry.first);
        ::close(listenFd);
        ::close(wake[0]);
        ::close(wake[1]);
    }

    void connect(XPlane& x) const
    {
        if (kind == Transport::TCP)
            x.connectTCP("127.0.0.1", port);
        else
            x.connectLocal(channel);
    }
    unsigned short tcpPort() const { return port; }

    // Waits until the peer holds no connection any more.
    bool waitIdle() const
    {
        for (int i = 0; i < 5000; ++i) {
            // Reads the atomic count because the map belongs to the worker thread. A client that
            // got its answer has been counted already, so it can't be missed here. The wait gives
            // up after about 5 seconds.
            if (open == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    void loop()
    {
        for (;;) {
            // Rebuilt every round: entry 0 is the wake pipe, entry 1 the listener, and the clients
            // start at 2. A connection accepted in this round is polled from the next one on.
            std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
            for (auto& entry : clients)
                fds.push_back(pollfd{entry.first, POLLIN, 0});
            // An interrupted poll leaves every revents at 0, so the round does nothing and the
            // next one polls again.
            if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0)
                return;
            if (fds[1].revents != 0) {
                // Takes one connection per round. Others stay in the backlog, and the next poll
                // reports the listener again.
                int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // Such a connection enters neither the map nor the count, so waitIdle doesn't
                    // cover it.
                    if (mode == Mode::CloseAtOnce) {
                        ::close(fd);
                    } else {
                        clients[fd] = 0;
                        ++open;
                    }
                }
            }
            // Walks the poll list and not the map, so erasing a client on the way doesn't disturb
            // the loop.
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                int fd = fds[i].fd;
                unsigned char buffer[256];
                ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                // Zero is the client's orderly end, a negative value an error such as a reset;
                // both end the connection.
                if (n <= 0) {
                    ::close(fd);
                    clients.erase(fd);
                    // Lowered only after the close, so an idle peer has also given its descriptors
                    // back.
                    --open;
                    continue;
                }
                // Every four bytes are one getInt request of a one-letter name.
                std::size_t& pending = clients[fd];
                // Requests may arrive split or joined. Three bytes give no answer yet; five more
                // make eight, which gives two answers and leaves nothing pending.
                pending += static_cast<std::size_t>(n);
                for (; pending >= 4; pending -= 4) {
                    // A status byte of 0, then 42 as a 32-bit integer with the low byte first.
                    // MSG_NOSIGNAL keeps a client that has already gone from killing the process
                    // with SIGPIPE.
                    const unsigned char reply[5] = {0, 42, 0, 0, 0};
                    (void)!::send(fd, reply, sizeof(reply), MSG_NOSIGNAL);
                }
            }
        }
    }

    Transport kind;
    Mode mode;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    unsigned short port = 0;
    std::string channel;
    // Maps each client's descriptor to the bytes received but not yet answered, which stay below 4
    // between rounds.
    std::map<int, std::size_t> clients;
    std::atomic<int> open{0};
    std::thread worker;
};

// An address where nothing listens: a TCP port that is bound but not
// listening, or a channel name nobody serves.
class Refuser {
public:
    explicit Refuser(Transport t) : kind(t)
    {
        if (kind == Transport::TCP) {
            // Holding the port bound keeps other programs from listening on it, so connects stay
            // refused. The local case needs no socket, only a name without a listener.
            fd = loopback::bindTcp(port);
        }
    }
    ~Refuser()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void connect(XPlane& x) const
    {
        if (kind == Transport::TCP)
            x.connectTCP("127.0.0.1", port);
        else
            x.connectLocal("tarvo-nobody-" + std::to_string(::getpid()));
    }
    unsigned short tcpPort() const { return port; }

private:
    Transport kind;
    int fd = -1;
    unsigned short port = 0;
};

// Runs warm-up cycles, then the real ones, and compares descriptors and heap.
void expectNoGrowth(const std::function<void(int)>& cycle, const std::function<bool()>& settle)
{
    // Warm-up, so that buffers and tables made on first use have their final size before the
    // baseline is read.
    for (int i = 0; i < 300; ++i)
        cycle(i);
    // The peer lives in this process, so its ends count as open descriptors too. Both readings
    // wait until it has let go of them.
    ASSERT_TRUE(settle());
    std::size_t fdsBefore = openDescriptors();
    std::size_t heapBefore = heapInUse();
    for (int i = 0; i < cycles; ++i)
        cycle(i);
    ASSERT_TRUE(settle());
    // Descriptors must match exactly; only the heap is given some tolerance.
    EXPECT_EQ(openDescriptors(), fdsBefore);
    if (heapIsMeasurable()) {
        std::size_t heapAfter = heapInUse();
        EXPECT_LE(heapAfter, heapBefore + heapTolerance) << "heap grew from " << heapBefore << " to " << heapAfter;
    }
}

class Cycles : public ::testing::TestWithParam<Transport> {};

TEST_P(Cycles, ConnectDisconnectServedRefusedAndDropped)
{
    LightPeer serving(GetParam(), LightPeer::Mode::Serve);
    LightPeer dropping(GetParam(), LightPeer::Mode::CloseAtOnce);
    Refuser refusing(GetParam());
    unsigned served = 0, refused = 0, dropped = 0;

    expectNoGrowth(
        [&](int i) {
            XPlane x;
            // The three outcomes take turns, so traces left by one kind of ending meet the next
            // kind in the following cycle.
            switch (i % 3) {
            case 0:
                serving.connect(x);
                EXPECT_EQ(x.getInt("a"), 42);
                ++served;
                break;
            case 1:
                try {
                    refusing.connect(x);
                    ADD_FAILURE() << "connected to nobody";
                } catch (const IOException& e) {
                    EXPECT_EQ(e.getErrorCode(), static_cast<unsigned long>(ECONNREFUSED));
                    ++refused;
                }
                EXPECT_FALSE(x.isConnected());
                break;
            default:
                // The connect itself succeeds, because the kernel completes it before the peer
                // accepts and closes.
                dropping.connect(x);
                try {
                    // The peer is gone: the reply never comes.
                    x.getInt("a");
                    ADD_FAILURE() << "a dropped connection answered";
                } catch (const IOException&) {
                    // The code isn't checked: whether the send or the receive meets the closed
                    // connection first depends on timing.
                    ++dropped;
                }
                break;
            }
            // Also runs after a refused connect, so disconnecting without a connection must do no
            // harm.
            x.disconnect();
        },
        [&] { return serving.waitIdle(); });
    // Each cycle has to end in exactly one of the three counters, 10300 with the warm-up. A cycle
    // that took an unexpected way leaves the sum short.
    EXPECT_EQ(served + refused + dropped, static_cast<unsigned>(cycles + 300));
}

TEST_P(Cycles, OneObjectReconnectedOverAndOver)
{
    LightPeer serving(GetParam(), LightPeer::Mode::Serve);
    XPlane x;
    // Registered-looking batches are not involved; plain batches stay with
    // the object across its connections.
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    expectNoGrowth(
        [&](int) {
            serving.connect(x);
            EXPECT_EQ(x.getInt("a"), 42);
            x.disconnect();
        },
        [&] { return serving.waitIdle(); });
}

INSTANTIATE_TEST_SUITE_P(Hostile, Cycles, ::testing::Values(Transport::TCP, Transport::Local),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::TCP ? std::string("TCP") : std::string("Local");
                         });

TEST(BatchLifetimes, CreateFillDestroy)
{
    // Outlives all the cycles, so the memory has to come back through destroyMultiBuffer and not
    // through the destructor.
    XPlane x;
    expectNoGrowth(
        [&](int i) {
            // Even cycles use a getter, odd ones a setter, both through their common base.
            MultiBuffer& b = i % 2 == 0 ? static_cast<MultiBuffer&>(x.createMultiGetter())
                                        : static_cast<MultiBuffer&>(x.createMultiSetter());
            b.addInt("sim/a");
            b.addFloatArray("sim/fa", 16, 2);
            b.addByteArray("sim/s", 40, 0);
            // Entries are numbered in the order they were added: 0 is the int, 1 the float array,
            // 2 the byte array and 3 the double added later.
            b.setInt(0, i);
            b.setString(2, "text", 0);
            b.addDouble("sim/d"); // releases the value buffer again
            b.setDouble(3, 1.5);
            EXPECT_TRUE(x.destroyMultiBuffer(b));
        },
        [] { return true; });
}

TEST(BatchLifetimes, BatchesLeftToTheirConnection)
{
    expectNoGrowth(
        [&](int i) {
            // Created inside the cycle, so its destructor is what must free the three batches,
            // which nobody destroys explicitly.
            XPlane x;
            for (int k = 0; k < 3; ++k) {
                MultiGetter& g = x.createMultiGetter();
                // Sizes run from 1 to 7, so the cycles don't all ask the allocator for the same
                // blocks.
                g.addIntArray("sim/ia", static_cast<std::size_t>(i % 7 + 1), 0);
                g.finalize();
            }
        },
        [] { return true; });
}

TEST(FlatHandles, ConnectCreateDestroy)
{
    LightPeer serving(Transport::TCP, LightPeer::Mode::Serve);
    Refuser refusing(Transport::TCP);
    int firstHandle = -1;
    expectNoGrowth(
        [&](int i) {
            // Every fourth connect is refused. It must use up no handle, or the next cycle would
            // not get the first one again.
            if (i % 4 == 3) {
                EXPECT_EQ(tarvo_connect_tcp_port("127.0.0.1", refusing.tcpPort()), -1);
                return;
            }
            int h = tarvo_connect_tcp_port("127.0.0.1", serving.tcpPort());
            ASSERT_GE(h, 0);
            if (firstHandle < 0)
                firstHandle = h;
            // Released handles are reused, so the table does not grow.
            EXPECT_EQ(h, firstHandle);
            int g = tarvo_multi_create_getter(h);
            int s = tarvo_multi_create_setter(h);
            ASSERT_GE(g, 0);
            ASSERT_GE(s, 0);
            EXPECT_GE(tarvo_multi_add_int(g, "a"), 0);
            EXPECT_GE(tarvo_multi_add_float_array(s, "fa", 8, 0), 0);
            EXPECT_EQ(tarvo_multi_finalize(s), 1);
            int v = 0;
            EXPECT_EQ(tarvo_get_int(&v, h, "a"), 0);
            EXPECT_EQ(v, 42);
            // The getter is destroyed by hand in some cycles only. Otherwise it is left, as the
            // setter always is, for tarvo_destroy to release with the connection.
            if (i % 2 == 0) {
                EXPECT_EQ(tarvo_multi_destroy_buffer(h, g), 0);
            }
            // A failure recorded as the last error is freed with the record.
            EXPECT_EQ(tarvo_get_int(&v, h, nullptr), -1);
            EXPECT_EQ(tarvo_destroy(h), 0);
        },
        [&] { return serving.waitIdle(); });
}

} // namespace
