// The fixed local channel "tarvo": connecting to it and reconnecting over it.

#include "FlatFixture.h"

#include <tarvo/Exceptions.h>

using namespace tarvo::test;
using Transport = ScriptedPeer::Transport;

namespace {

// Runs handles against the local channel while the fixture's own peer serves TCP, and checks the
// exact bytes that arrive at either. A handle first opened over TCP moves to the channel when it
// reconnects, and its registered batch has to be registered again there. The channel's peer is
// created inside a test, because connects made before that point must fail. Byte counts in the
// scripts run on from the start of a connection.
class FlatChannel : public FlatTest {
protected:
    const Bytes reg = ByteWriter().u8(0x11).i32(1).text("i").u8(0x01);

    // A connection over TCP with a getter of one int registered: its handle,
    // the batch's through b.
    int registeredOverTCP(int& b)
    {
        peer.script().awaitBytes(reg.size()).reply(ByteWriter().u8(0).i32(3));
        int h = open();
        b = tarvo_multi_create_getter(h);
        EXPECT_EQ(tarvo_multi_add_int(b, "i"), 0);
        EXPECT_EQ(tarvo_multi_register(b), 0);
        return h;
    }
};

TEST_F(FlatChannel, ConnectFailsWithoutAServerAndConsumesNoHandle)
{
    // Opening and destroying a handle first shows which number is free, so getting the same number
    // from the later connect proves that the failed one took none.
    int first = open();
    destroy(first);
    EXPECT_EQ(tarvo_connect(), -1);

    ScriptedPeer channel(Transport::Local, "tarvo");
    channel.script().awaitBytes(3).reply(ByteWriter().u8(0).i32(21));
    int h = tarvo_connect();
    ASSERT_GE(h, 0);
    opened.push_back(h);
    EXPECT_EQ(h, first);
    int v = 0;
    EXPECT_EQ(tarvo_get_int(&v, h, "x"), 0);
    EXPECT_EQ(v, 21);
    EXPECT_EQ(hex(sentInAll(h, channel)), hex(ByteWriter().u8(0x01).text("x").u8(0x01)));
}

TEST_F(FlatChannel, ReconnectUsesTheLocalChannelAndRegistersAgain)
{
    int b = -1;
    int h = registeredOverTCP(b);
    EXPECT_EQ(hex(sentInAll(h, peer)), hex(reg));

    // Nobody serves the channel yet: fails, records nothing.
    EXPECT_EQ(tarvo_reconnect(h), -1);
    expectNoError(h);

    ScriptedPeer channel(Transport::Local, "tarvo");
    // The channel answers the repeated registration with 9 where TCP had answered 3, so the
    // execute has to carry 9; sending the old id would break the byte comparison below.
    Bytes execute = ByteWriter().u8(0x13).i32(9);
    channel.script()
        .awaitBytes(reg.size())
        .reply(ByteWriter().u8(0).i32(9))
        .awaitBytes(reg.size() + execute.size())
        .reply(ByteWriter().u8(0).i32(77));
    EXPECT_EQ(tarvo_reconnect(h), 0);
    EXPECT_EQ(tarvo_multi_execute(b), 0) << "with the new registration";
    int v = 0;
    EXPECT_EQ(tarvo_multi_get_int(&v, b, 0), 0);
    EXPECT_EQ(v, 77);
    Bytes both = reg;
    both.insert(both.end(), execute.begin(), execute.end());
    EXPECT_EQ(hex(sentInAll(h, channel)), hex(both));
    EXPECT_EQ(peer.connections(), 1u) << "not reconnected over TCP";
    expectNoError(h);
}

TEST_F(FlatChannel, RegisterAfterAFailedReregistrationRegistersOnThisConnection)
{
    int b = -1;
    int h = registeredOverTCP(b);
    ASSERT_EQ(tarvo_disconnect(h), 0);

    ScriptedPeer channel(Transport::Local, "tarvo");
    channel.setConnectionDeadline(std::chrono::seconds(10));
    // All three registrations travel over one connection: the first is sent by the reconnect, the
    // other two by the explicit register calls. A refused registration therefore fails the
    // reconnect but leaves the connection open.
    channel.script()
        .awaitBytes(reg.size())
        .reply(ByteWriter().u8(0x02).i32(0))
        .awaitBytes(2 * reg.size())
        .reply(ByteWriter().u8(0x02).i32(0))
        .awaitBytes(3 * reg.size())
        .reply(ByteWriter().u8(0).i32(9));
    EXPECT_EQ(tarvo_reconnect(h), -1) << "its registration again was refused";
    expectNoError(h);
    EXPECT_EQ(tarvo_multi_register(b), -1) << "refused on this connection";
    expectError(h, TARVO_ERROR_PROTOCOL, 2,
                tarvo::ProtocolException(tarvo::ProtocolException::UNKNOWN_DATAREF, true, 0).what());
    EXPECT_EQ(tarvo_get_last_error_position(h), 0);
    tarvo_clear_last_error(h);
    EXPECT_EQ(tarvo_multi_register(b), 0);
    expectNoError(h);
    EXPECT_EQ(hex(sentInAll(h, channel)), hex(ByteWriter().raw(reg).raw(reg).raw(reg)));
}

} // namespace
