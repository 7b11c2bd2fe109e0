/*
 * Sends one integer query through the client to a scripted peer and checks both directions, the
 * decoded 42 and the six request bytes.
 */
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/XPlane.h>

using namespace tarvo;
using namespace tarvo::test;

TEST(Smoke, GetIntOverTcp)
{
    ScriptedPeer peer;
    peer.script().reply(ByteWriter().u8(0).i32(42));
    XPlane x;
    peer.connect(x);
    EXPECT_EQ(x.getInt("abc"), 42);
    EXPECT_EQ(hex(peer.waitReceived(6)), hex(ByteWriter().u8(1).text("abc").u8(1)));
}
