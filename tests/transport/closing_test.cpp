// The server closing in the middle of a reply fails the stream with the
// system's code for it, over either channel, and the failure sticks.

#include "Transport.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarvo {
namespace test {
namespace {

using nubo::io::BufferedStream;
using nubo::io::Waiter;
using Transport = ScriptedPeer::Transport;

#if defined(_WIN32)
// On Windows a pipe and a socket report the closed peer with different codes; elsewhere both
// channels are sockets and share one.
constexpr unsigned long closedPipe = ERROR_BROKEN_PIPE;
constexpr unsigned long closedSocket = WSAECONNRESET;
#else
constexpr unsigned long closedPipe = ECONNRESET;
constexpr unsigned long closedSocket = ECONNRESET;
#endif

class ClosingMidReply : public ::testing::TestWithParam<Transport> {};

TEST_P(ClosingMidReply, FailsTheStreamWithTheClosedCode)
{
    ScriptedPeer peer(GetParam());
    // Waiting for one byte keeps the connection open until the client's request is there. The two
    // bytes of the reply are fewer than the four the client reads, so the close falls inside that
    // read.
    peer.script(0).awaitBytes(1).reply({1, 2}).close();
    Waiter waiter;
    std::unique_ptr<BufferedStream> stream;
    bool connected = false;
    if (GetParam() == Transport::TCP) {
        auto socket = std::make_unique<nubo::io::TCPClientSocket>(loopback(), peer.port(), waiter, 64, 64);
        // Connecting needs the concrete socket type; afterwards the base class is enough for both
        // channels.
        connected = connectFully(*socket, waiter);
        stream = std::move(socket);
    } else {
        auto socket = std::make_unique<nubo::io::LocalClientSocket>(peer.channel(), waiter, 64, 64);
        connected = connectFully(*socket, waiter);
        stream = std::move(socket);
    }
    ASSERT_TRUE(connected) << stream->getErrorCode();

    ASSERT_TRUE(stream->write("?", 1) && stream->flush());
    unsigned char reply[4] = {};
    EXPECT_FALSE(stream->read(reply, 4));
    const unsigned long expected = GetParam() == Transport::TCP ? closedSocket : closedPipe;
    EXPECT_EQ(stream->getErrorCode(), expected);
    // A new attempt to send could fail with another code, such as that of a broken pipe. The
    // unchanged code shows that the first failure is kept.
    EXPECT_FALSE(stream->write("?", 1));
    EXPECT_EQ(stream->getErrorCode(), expected);
}

INSTANTIATE_TEST_SUITE_P(Channels, ClosingMidReply, ::testing::Values(Transport::TCP, Transport::Local),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::TCP ? "TCP" : "Local";
                         });

} // namespace
} // namespace test
} // namespace tarvo
