// The fixed local channel name; registered with the channel lock.

#include "WireFixture.h"

#include <tarvo/Protocol.h>

#include <string>

using namespace tarvo;
using namespace tarvo::test;

namespace {

TEST(WireDefaultChannel, ConnectUsesTheChannelNamedTarvo)
{
    EXPECT_STREQ(XPlane::defaultChannel, "tarvo");
    EXPECT_EQ(XPlane::defaultTCPPort, 22610);

    // connect() takes no name, so the peer has to serve the fixed channel itself, unlike tests
    // that take the name from peer.channel().
    ScriptedPeer peer(Transport::Local, "tarvo");
    peer.setConnectionDeadline(std::chrono::seconds(10));
    peer.script().reply(okInt(21));
    XPlane x;
    x.connect();
    EXPECT_TRUE(x.isConnected());
    EXPECT_EQ(x.getInt("sim/t"), 21);
    x.disconnect();
    // The close marks the end of the data, so received() below needs no waiting time.
    ASSERT_TRUE(peer.waitClosed());
    EXPECT_EQ(hex(peer.received(0, std::chrono::milliseconds(0))),
              hex(ByteWriter().u8(COMMAND_GET_SINGLE).text("sim/t").u8(TYPE_INT)));
}

} // namespace
