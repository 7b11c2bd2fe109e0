// Failing system calls and malformed replies: every operation whose sends
// or receives fail must report the call's own error code and stay failed;
// connects whose calls fail must leave nothing open; replies that cannot be
// parsed safely fail the stream with EPROTO; counts that promise more than
// arrives must not make the client allocate for them.

#include "AllocationProbe.h"
#include "Exchanges.h"
#include "HostileSupport.h"
#include "loopback/Loopback.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>


using namespace tarvo;
using namespace tarvo::test;

namespace {

using Transport = ScriptedPeer::Transport;
using W = ByteWriter;

std::atomic<unsigned> socketCalls{0};

ssize_t brokenSend(int, const void*, size_t, int)
{
    ++socketCalls;
    errno = EPIPE;
    return -1;
}

// Breaks the gathering form of send with the same code, so a request fails alike whichever of the
// two calls carries it.
ssize_t brokenSendmsg(int, const msghdr*, int)
{
    ++socketCalls;
    errno = EPIPE;
    return -1;
}

// Uses a code other than EPIPE, so a failed receive can't be taken for a failed send. The
// descriptor isn't touched: real sends still reach the peer while this is installed.
ssize_t brokenRecv(int, void*, size_t, int)
{
    ++socketCalls;
    errno = ETIMEDOUT;
    return -1;
}

// A failed stream stays failed with code: requests throw without a socket call.
void expectStaysFailed(XPlane& x, unsigned long code)
{
    unsigned before = socketCalls;
    // Two rounds, because the first refused request must neither clear the stored error nor
    // replace it for the next one.
    for (int round = 0; round < 2; ++round) {
        try {
            x.getDouble("abc");
            ADD_FAILURE() << "a failed stream served a request";
        } catch (const IOException& e) {
            EXPECT_EQ(e.getErrorCode(), code);
        }
    }
    EXPECT_EQ(socketCalls, before);
    // Disconnecting ends the failed state: the same request now reports a missing connection
    // instead of the old code.
    x.disconnect();
    EXPECT_THROW(x.getDouble("abc"), NotConnectedException);
}

struct CallFault {
    const char* name;
    std::function<void(nubo::io::posix::SysCalls&)> install;
    unsigned long code;
    // Whether the peer still gets the request: no when the sends are broken, yes when only the
    // receive is.
    bool requestArrives;
};

class FailingCalls : public ::testing::TestWithParam<std::tuple<int, Transport>> {
protected:
    // As a fixture member it is destroyed after every test, so the real calls return even when a
    // test leaves early.
    SeamGuard seam;
};

// The test parameter is an index into this table. The Values(0, 1) of the instantiation has to
// grow with it, or a new row never runs.
const CallFault callFaults[] = {
    {"SendFails",
     [](nubo::io::posix::SysCalls& c) {
         c.send = brokenSend;
         c.sendmsg = brokenSendmsg;
     },
     EPIPE, false},
    {"RecvFails", [](nubo::io::posix::SysCalls& c) { c.recv = brokenRecv; }, ETIMEDOUT, true},
};

// Each exchange gets its own peer and client, since a failed stream can't serve the next one. The
// operation must throw the installed code, keep throwing it, and leave at the peer just the bytes
// that could be sent.
TEST_P(FailingCalls, EveryExchangeReportsTheCallsErrorCode)
{
    const CallFault& fault = callFaults[std::get<0>(GetParam())];
    for (const Exchange& c : exchanges()) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(std::get<1>(GetParam()));
        XPlane x;
        // Connects through the real calls; the fault goes in afterwards, so that it hits the
        // exchange and not the connect.
        peer.connect(x);
        fault.install(seam.calls());
        try {
            c.run(x);
            ADD_FAILURE() << "the exchange went through";
        } catch (const IOException& e) {
            EXPECT_EQ(e.getErrorCode(), fault.code);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "expected IOException, got " << e.what();
        }
        // Runs with the fault still installed, so an attempt to use the socket would show in the
        // counter.
        expectStaysFailed(x, fault.code);
        // The next pass has to connect with real calls, and it installs the fault anew.
        nubo::io::posix::resetSysCalls();
        Bytes sent = peer.received(0, std::chrono::milliseconds(0));
        if (fault.requestArrives) {
            // The client has disconnected by now. Once the peer has seen that end, no more bytes
            // can come, so what it received is complete and can be compared.
            EXPECT_TRUE(peer.waitClosed());
            sent = peer.received(0, std::chrono::milliseconds(0));
            // An operation of several requests stops at the first, as its reply is never read. If
            // the whole request had 30 bytes and firstRequest were 12, bytes 0 to 11 would be
            // expected.
            EXPECT_EQ(hex(sent), hex(Bytes(c.request.begin(), c.request.begin() + c.firstRequest)));
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

// Two faults times two transports give four tests; index 1 with TCP is named RecvFails_TCP.
INSTANTIATE_TEST_SUITE_P(Hostile, FailingCalls,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(Transport::TCP, Transport::Local)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Transport>>& info) {
                             return std::string(callFaults[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) == Transport::TCP ? "_TCP" : "_Local");
                         });

// ---- connecting ----------------------------------------------------------------------

int failingConnect(int, const sockaddr*, socklen_t)
{
    errno = ENETUNREACH;
    return -1;
}

// EINPROGRESS is the normal answer of a non-blocking connect that is under way, so it sends the
// client on to wait in poll.
int pendingConnect(int, const sockaddr*, socklen_t)
{
    errno = EINPROGRESS;
    return -1;
}

int failingPoll(pollfd*, nfds_t, int)
{
    errno = ENOMEM;
    return -1;
}

struct ConnectFault {
    const char* name;
    std::function<void(nubo::io::posix::SysCalls&)> install;
    unsigned long code;
};

const ConnectFault connectFaults[] = {
    {"ConnectFails", [](nubo::io::posix::SysCalls& c) { c.connect = failingConnect; }, ENETUNREACH},
    {"WaitFails",
     [](nubo::io::posix::SysCalls& c) {
         // The pending connect leads the client into its wait, where poll fails. The code to
         // report is then poll's ENOMEM, not the earlier EINPROGRESS.
         c.connect = pendingConnect;
         c.poll = failingPoll;
     },
     ENOMEM},
};

class FailingConnect : public ::testing::TestWithParam<std::tuple<int, Transport>> {
protected:
    SeamGuard seam;
};

TEST_P(FailingConnect, LeavesNothingOpenAndCanBeRetried)
{
    const ConnectFault& fault = connectFaults[std::get<0>(GetParam())];
    ScriptedPeer peer(std::get<1>(GetParam()));
    // The script of the first connection that reaches the peer. The failing attempts never get
    // that far, so it is still unused when the real connect comes at the end.
    peer.script(0).reply(W().u8(0).f64(3.5));
    XPlane x;
    // Read once the peer and the client exist, so their own descriptors are part of the baseline.
    std::size_t fds = openDescriptors();
    fault.install(seam.calls());
    // Repeated on one object: a failed attempt must not hinder the next, and the descriptor count
    // must return to the baseline each time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            peer.connect(x);
            ADD_FAILURE() << "connected through a failing call";
        } catch (const IOException& e) {
            EXPECT_EQ(e.getErrorCode(), fault.code);
        }
        EXPECT_FALSE(x.isConnected());
        EXPECT_THROW(x.getDouble("abc"), NotConnectedException);
        EXPECT_EQ(openDescriptors(), fds);
    }
    // The object that failed three times must now connect and read the scripted value.
    nubo::io::posix::resetSysCalls();
    peer.connect(x);
    EXPECT_EQ(x.getDouble("abc"), 3.5);
}

INSTANTIATE_TEST_SUITE_P(Hostile, FailingConnect,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(Transport::TCP, Transport::Local)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Transport>>& info) {
                             return std::string(connectFaults[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) == Transport::TCP ? "_TCP" : "_Local");
                         });

// With every descriptor in use, a connect fails with EMFILE, and works
// again once one is free.
class DescriptorsExhausted : public ::testing::TestWithParam<Transport> {};

TEST_P(DescriptorsExhausted, ConnectFailsCleanly)
{
    ScriptedPeer peer(GetParam());
    // One script per connection, with different values: 8 shows the first connection answered, 9
    // the one made after the limit is lifted.
    peer.script(0).reply(W().u8(0).i32(8));
    peer.script(1).reply(W().u8(0).i32(9));
    XPlane x;
    // A first connection and exception also let the sanitizers' runtime
    // learn the types involved while it still has descriptors to check
    // memory with.
    peer.connect(x);
    EXPECT_EQ(x.getInt("abc"), 8);
    x.disconnect();
    // The peer must have let go of its end, or that descriptor frees up later.
    ASSERT_TRUE(peer.waitFinished(0));
    try {
        throw IOException(EMFILE);
    } catch (const Exception& e) {
        EXPECT_NE(e.what(), nullptr);
    }
    // dup returns the lowest free number, so every number below it is in use. With 0 to 9 open it
    // gives 10, and a limit of 10 allows only 0 to 9: the next descriptor fails with EMFILE.
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    rlimit tight = previous;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Kept for checking after the limit is restored, so that a failing assertion has descriptors
    // to report with. It stays 0 if the connect goes through.
    unsigned long code = 0;
    try {
        peer.connect(x);
    } catch (const IOException& e) {
        code = e.getErrorCode();
    }
    ::setrlimit(RLIMIT_NOFILE, &previous);
    EXPECT_EQ(code, static_cast<unsigned long>(EMFILE));
    EXPECT_FALSE(x.isConnected());
    peer.connect(x);
    EXPECT_EQ(x.getInt("abc"), 9);
}

INSTANTIATE_TEST_SUITE_P(Hostile, DescriptorsExhausted, ::testing::Values(Transport::TCP, Transport::Local),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::TCP ? std::string("TCP") : std::string("Local");
                         });

std::atomic<unsigned> connectCalls{0};

// A TCP connect that finds no free local port fails at once with that code.
int noPortConnect(int, const sockaddr*, socklen_t)
{
    ++connectCalls;
    errno = EAGAIN;
    return -1;
}

// EAGAIN has two meanings: on a local socket the backlog is full and waiting helps, on TCP no
// local port is free and waiting for the socket would not end. Exactly one connect call shows that
// the client didn't try again.
TEST(NoLocalPort, TcpConnectFailsInsteadOfWaiting)
{
    SeamGuard seam;
    ScriptedPeer peer;
    seam.calls().connect = noPortConnect;
    XPlane x;
    // The counter is shared with the backlog test, so it starts from zero here.
    connectCalls = 0;
    try {
        peer.connect(x);
        ADD_FAILURE() << "connected without a port";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getErrorCode(), static_cast<unsigned long>(EAGAIN));
    }
    EXPECT_EQ(connectCalls, 1u);
    EXPECT_FALSE(x.isConnected());
}

// A local channel whose backlog is full: the connect must wait for room,
// not spin on a socket that reports writable all along.
int countingConnect(int fd, const sockaddr* address, socklen_t length)
{
    ++connectCalls;
    return ::connect(fd, address, length);
}

TEST(FullBacklog, LocalConnectWaitsForRoom)
{
    SeamGuard seam;
    // The process id keeps test runs going on side by side from claiming the same channel.
    const std::string name = "tarvo-backlog-" + std::to_string(::getpid());
    int listener = loopback::listenLocal(name, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    // Fill the backlog.
    std::vector<int> waiting;
    // Even a backlog of 0 lets something queue on Linux, so the loop connects until the kernel
    // refuses instead of assuming a number.
    for (;;) {
        int fd = loopback::connectLocal(name, SOCK_NONBLOCK);
        if (fd < 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        waiting.push_back(fd);
        // Ends the test if the queue never fills, instead of looping until descriptors run out.
        ASSERT_LT(waiting.size(), 64u);
    }
    // Room comes once the server takes the queued connections and ours.
    std::thread server([&] {
        // Gives the client time to run into the full queue before room is made.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Runs once more than there are queued connections, the extra accept being for the client:
        // with 1 waiting it accepts twice.
        for (std::size_t i = 0; i <= waiting.size(); ++i) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    });
    seam.calls().connect = countingConnect;
    XPlane x;
    EXPECT_NO_THROW(x.connectLocal(name));
    // The thread uses waiting and listener by reference, so it must end before they are cleaned
    // up.
    server.join();
    // The server has already closed its end, but no exchange has met that yet, so the client still
    // counts as connected.
    EXPECT_TRUE(x.isConnected());
    EXPECT_LE(connectCalls, 3u) << "the connect loop spun";
    for (int fd : waiting)
        ::close(fd);
    ::close(listener);
}

// A TCP listener whose accept queue is full drops new handshakes, so a
// connect stays under way until the listener makes room (the retried
// handshake then completes) or goes away (the retry is refused).
class PendingTcpConnect : public ::testing::TestWithParam<bool> {};

TEST_P(PendingTcpConnect, EndsWhenTheListenerDecides)
{
    const bool makesRoom = GetParam();
    unsigned short port = 0;
    // The port goes in as 0 and comes back as the one the listener got.
    int listener = loopback::listenTcp(port, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    // Fill the accept queue; the kernel then drops further handshakes.
    std::vector<int> queued;
    // Non-blocking, so that a connect whose handshake is dropped doesn't hold up the test itself.
    for (int i = 0; i < 2; ++i)
        queued.push_back(loopback::connectTcp(port, SOCK_NONBLOCK));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<bool> done{false};
    std::vector<int> accepted;
    std::thread server([&] {
        // Lets the client's first handshake be dropped before the listener acts; otherwise the
        // connect might never be pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (makesRoom) {
            // Take whatever arrives until the client is through.
            for (int i = 0; i < 200 && !done; ++i) {
                // At most 200 waits of 50 ms, about 10 seconds when nothing arrives. That leaves
                // room for the kernel to resend the dropped handshake, which takes it about a
                // second.
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1)
                    continue;
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    accepted.push_back(fd);
            }
        } else {
            ::close(listener);
            // Keeps the cleanup at the end from closing the number twice. The main thread reads it
            // only after the join.
            listener = -1;
        }
    });
    XPlane x;
    unsigned long code = 0;
    try {
        x.connectTCP("127.0.0.1", port);
    } catch (const IOException& e) {
        code = e.getErrorCode();
    }
    // Ends the accept loop within one poll timeout; without it the join could wait for all the
    // rounds.
    done = true;
    server.join();
    if (makesRoom) {
        EXPECT_EQ(code, 0u);
        EXPECT_TRUE(x.isConnected());
    } else {
        EXPECT_EQ(code, static_cast<unsigned long>(ECONNREFUSED));
        EXPECT_FALSE(x.isConnected());
    }
    for (int fd : queued)
        ::close(fd);
    for (int fd : accepted)
        ::close(fd);
    if (listener >= 0)
        ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(Hostile, PendingTcpConnect, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ListenerMakesRoom") : std::string("ListenerGoesAway");
                         });

// ---- replies that cannot be trusted -------------------------------------------------------

struct Malformed {
    const char* name;
    Bytes reply;
    std::function<void(XPlane&)> run;
    // EPROTO where the count itself is invalid, ECONNRESET where the count is legal but the peer
    // closes before the promised elements have come.
    unsigned long code;
};

// Sets the layout the batch replies below follow: after the status byte comes the value of i, then
// the count for fa. In NegativeCountInBatch that is 5, then -2.
void defineBatch(MultiGetter& g)
{
    g.addInt("i");
    g.addFloatArray("fa", 4, 0);
}

const std::vector<Malformed>& malformed()
{
    // Built on first use, because the instantiation below asks for the size during static
    // initialization, before main runs.
    static const std::vector<Malformed> cases = {
        // A negative count has no meaning: the stream cannot be followed.
        {"NegativeCountIntoBuffer", W().u8(0).i32(-1).zeros(64),
         [](XPlane& x) {
             // The sevens show whether anything was written: a rejected count must leave the
             // caller's buffer alone. The exception is passed on so the test can check its code.
             float dest[4] = {7, 7, 7, 7};
             try {
                 x.getFloatArray("fa", dest, 4, 0);
             } catch (...) {
                 EXPECT_EQ(dest[0], 7.0f);
                 throw;
             }
         },
         EPROTO},
        {"NegativeCountAllocating", W().u8(0).i32(-100000).zeros(64),
         [](XPlane& x) {
             std::size_t n = 0;
             // Frees the array should the call return one after all, so a wrongly accepted reply
             // fails the test without also leaking.
             delete[] x.getIntArray("ia", n, 0);
         },
         EPROTO},
        {"NegativeCountInBatch", W().u8(0).i32(5).i32(-2).zeros(64),
         [](XPlane& x) {
             MultiGetter& g = x.createMultiGetter();
             defineBatch(g);
             g.execute();
         },
         EPROTO},
        // Counts that promise more than ever arrives: the peer sends a few
        // bytes and closes. No allocation may be made for the promise.
        {"HugeCountAllocating", W().u8(0).i32(0x7FFFFFFF).zeros(10),
         [](XPlane& x) {
             // The count promises 2147483647 floats, about 8 GiB, while only 10 bytes follow it.
             std::size_t n = 0;
             delete[] x.getFloatArray("fa", n, 0);
         },
         ECONNRESET},
        {"HugeCountString", W().u8(0).i32(0x7FFFFFFF).raw("abc", 3),
         [](XPlane& x) { x.getString("s", 0); }, ECONNRESET},
        {"HugeCountIntoBuffer", W().u8(0).i32(0x7FFFFFFF).zeros(20),
         [](XPlane& x) {
             unsigned char dest[4];
             x.getByteArray("ba", dest, 4, 0);
         },
         ECONNRESET},
        {"HugeCountInBatch", W().u8(0).i32(1).i32(0x7FFFFFFF).zeros(20),
         [](XPlane& x) {
             MultiGetter& g = x.createMultiGetter();
             defineBatch(g);
             g.execute();
         },
         ECONNRESET},
        {"HugeHotkeyCount", W().u8(0).u32(0xFFFFFFFFu).zeros(20),
         [](XPlane& x) {
             // This count is unsigned. Read as signed, 0xFFFFFFFF would be -1 and give EPROTO; as
             // a huge count it ends in ECONNRESET like the others.
             unsigned char states[2];
             x.queryHotkeys(states, 2);
         },
         ECONNRESET},
    };
    return cases;
}

class MalformedReply : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MalformedReply, FailsTheStreamWithoutAllocatingForIt)
{
    const Malformed& m = malformed()[GetParam()];
    ScriptedPeer peer;
    // The reply waits for the first request byte, and the close after it turns the missing
    // elements into an error instead of an endless wait.
    peer.script(0).awaitBytes(1).reply(m.reply).close();
    peer.setConnectionDeadline(std::chrono::seconds(5));
    XPlane x;
    peer.connect(x);
    // Reset after connecting, so that only what the operation allocates is measured. The limit
    // below is 4 MiB for a single allocation.
    resetLargestAllocation();
    try {
        m.run(x);
        ADD_FAILURE() << "accepted";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getErrorCode(), m.code);
    }
    // Some elements may be taken on trust before they arrive, never the count.
    EXPECT_LT(largestAllocation(), std::size_t(4) << 20);
    expectStaysFailed(x, m.code);
}

// Takes its range from the table, so a new row is tested without a change here.
INSTANTIATE_TEST_SUITE_P(Hostile, MalformedReply, ::testing::Range<std::size_t>(0, malformed().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(malformed()[info.param].name);
                         });

} // namespace
