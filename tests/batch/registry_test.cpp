// The connection object's registry of batches: ownership, destruction, and
// registration again on every new connection.

#include "BatchFixture.h"

#include <algorithm>
#include <functional>
#include <memory>

using namespace tarvo;
using namespace tarvo::test;

namespace {

using BatchRegistry = BatchTest;

// Two batches are registered on connection 0, the third has an entry but is never registered, and
// the fourth has neither. Reconnecting must bring back exactly the first two, and the new IDs are
// read straight after connect(), with no other call between that could have registered them.
TEST_F(BatchRegistry, RegisteredBatchesAreRegisteredAgainBeforeConnectReturns)
{
    MultiGetter& g = x.createMultiGetter();
    MultiSetter& s = x.createMultiSetter();
    MultiGetter& never = x.createMultiGetter();
    MultiSetter& empty = x.createMultiSetter();
    g.addInt("g");
    s.addInt("s");
    never.addInt("n");
    // A value set locally needs no connection. It is read again after the reconnect, which must
    // leave it alone.
    never.setInt(0, 3);

    peer.script(0).reply(okWithID(4)).reply(okWithID(5));
    connect();
    g.registerInXPlane();
    s.registerInXPlane();
    x.disconnect();
    // disconnect() leaves the IDs in place. They are numbers of the old connection from here on,
    // until the next connect() replaces them.
    EXPECT_EQ(g.getRegistrationID(), 4);
    EXPECT_EQ(s.getRegistrationID(), 5);

    // The registry runs in address order; the first request gets ID 8.
    const bool getterFirst = std::less<MultiBuffer*>()(&g, &s);
    // Replies are used up in the order of the requests: two new IDs, then result byte 0 with a
    // single int for the execute below, because g has one entry.
    peer.script(1).reply(okWithID(8)).reply(okWithID(9)).reply(ByteWriter().u8(0).i32(12));
    connect();
    EXPECT_EQ(g.getRegistrationID(), getterFirst ? 8 : 9);
    EXPECT_EQ(s.getRegistrationID(), getterFirst ? 9 : 8);
    EXPECT_FALSE(never.isRegistered());
    EXPECT_FALSE(empty.isRegistered());
    EXPECT_EQ(never.getInt(0), 3);

    g.execute();
    EXPECT_EQ(g.getInt(0), 12);

    const Bytes getterRegistration = intBatch(0x11, {"g"});
    const Bytes setterRegistration = intBatch(0x21, {"s"});
    const Bytes both = getterFirst ? concat({getterRegistration, setterRegistration})
                                   : concat({setterRegistration, getterRegistration});
    // The comparison covers everything sent on connection 1, so a message for never or empty would
    // fail it too. The execute request has to carry g's new ID, 8 or 9 by address order, and not
    // the 4 of connection 0.
    EXPECT_EQ(hex(sentInAll(1)), hex(concat({both, request(0x13, g.getRegistrationID())})));
}

TEST_F(BatchRegistry, BatchChangedWhileDisconnectedIsRegisteredWithItsNewEntries)
{
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    peer.script(0).reply(okWithID(4));
    connect();
    g.registerInXPlane();
    x.disconnect();

    // Adding an entry while disconnected only changes the local batch. Both entries then go out in
    // the one registration that connect() sends.
    g.addInt("b");
    // The execute reply holds two ints because g now has two entries; index 1, the entry "b", gets
    // the second one, 2.
    peer.script(1).reply(okWithID(6)).reply(ByteWriter().u8(0).i32(1).i32(2));
    connect();
    EXPECT_EQ(g.getRegistrationID(), 6);
    // Registered as it is now: executed by the new ID, with no unregistration.
    g.execute();
    EXPECT_EQ(g.getInt(1), 2);
    // An unregistration would show here as a 0x12 request between the registration and the
    // execute.
    EXPECT_EQ(hex(sentInAll(1)), hex(concat({intBatch(0x11, {"a", "b"}), request(0x13, 6)})));
}

TEST_F(BatchRegistry, NeverConnectedObjectCreatesBatchesWithoutTraffic)
{
    MultiGetter& g = x.createMultiGetter();
    MultiSetter& s = x.createMultiSetter();
    EXPECT_EQ(&g.getXPlane(), &x);
    EXPECT_EQ(&s.getXPlane(), &x);
    g.addInt("a");
    g.setInt(0, 2);
    EXPECT_EQ(peer.connections(), 0u);

    // Nothing registered: connecting sends nothing either.
    peer.script(0).reply(ByteWriter().u8(0).i32(7));
    // The one scripted reply is meant for getInt(). If connect() sent a registration, that would
    // use the reply up and the value 7 would not arrive.
    connect();
    EXPECT_EQ(x.getInt("next"), 7);
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter().u8(0x01).text("next").u8(TYPE_INT)));
}

TEST_F(BatchRegistry, AnotherConnectionsBatchIsNotDestroyed)
{
    ScriptedPeer otherPeer;
    otherPeer.setConnectionDeadline(std::chrono::seconds(10));
    // The second reply answers the unregistration that destroying the batch sends near the end of
    // the test.
    otherPeer.script().reply(okWithID(3)).reply(ok);
    XPlane other;
    otherPeer.connect(other);
    MultiGetter& theirs = other.createMultiGetter();
    theirs.addInt("a");
    theirs.registerInXPlane();
    MultiGetter& ours = x.createMultiGetter();

    // Asked for a batch of the other object, destroyMultiBuffer() returns false and leaves it as
    // it was. The lines below go on using both references to prove it.
    EXPECT_FALSE(x.destroyMultiBuffer(theirs));
    EXPECT_FALSE(other.destroyMultiBuffer(ours));
    EXPECT_EQ(theirs.getRegistrationID(), 3);
    theirs.setInt(0, 5);
    EXPECT_EQ(theirs.getInt(0), 5);
    ours.addInt("b");
    EXPECT_EQ(ours.getInt(0), 0);

    // Each still holds its own: the owner's destruction unregisters.
    EXPECT_TRUE(other.destroyMultiBuffer(theirs));
    EXPECT_TRUE(x.destroyMultiBuffer(ours));
    other.disconnect();
    ASSERT_TRUE(otherPeer.waitFinished());
    EXPECT_EQ(hex(otherPeer.received(0, std::chrono::milliseconds(0))),
              hex(concat({intBatch(0x11, {"a"}), request(0x12, 3)})));
    // x never connected, so creating and destroying its batch reached no peer.
    EXPECT_EQ(peer.connections(), 0u);
}

TEST_F(BatchRegistry, DestroyingTheConnectionObjectSendsNothing)
{
    // Held by pointer so that the object can be destroyed in the middle of the test, while its
    // connection is still open.
    auto owner = std::make_unique<XPlane>();
    peer.script().reply(okWithID(4)).reply(okWithID(5));
    peer.connect(*owner);
    MultiGetter& g = owner->createMultiGetter();
    MultiSetter& s = owner->createMultiSetter();
    g.addInt("g");
    s.addInt("s");
    g.registerInXPlane();
    s.registerInXPlane();
    // g and s are references to batches that belong to the object destroyed here, so nothing below
    // may use them.
    owner.reset();

    ASSERT_TRUE(peer.waitFinished());
    // The registrations appear in the order of the calls, g before s. A 0x12 request after them
    // would mean that destruction had unregistered something.
    EXPECT_EQ(hex(peer.received(0, std::chrono::milliseconds(0))),
              hex(concat({intBatch(0x11, {"g"}), intBatch(0x21, {"s"})})));
}

TEST_F(BatchRegistry, FailedRegistrationOnConnectKeepsTheConnectionAndTheOldID)
{
    MultiGetter& g = x.createMultiGetter();
    MultiSetter& s = x.createMultiSetter();
    g.addInt("g");
    s.addInt("s");
    peer.script(0).reply(okWithID(4)).reply(okWithID(5));
    connect();
    g.registerInXPlane();
    s.registerInXPlane();
    x.disconnect();

    // std::less orders pointers to separate objects, for which a plain < promises no order. The
    // test needs to know which batch comes first, because that one receives the refusal.
    const bool getterFirst = std::less<MultiBuffer*>()(&g, &s);
    // The refusal is a result code followed by an int, which comes back as the exception's
    // parameter. The second reply is for getInt() further down; it would be used up too early if
    // the other batch were tried.
    peer.script(1)
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(0))
        .reply(ByteWriter().u8(0).i32(21));
    ProtocolException e = expectThrow<ProtocolException>([&] { connect(); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::UNKNOWN_DATAREF);
    EXPECT_TRUE(e.hasParameter());
    EXPECT_EQ(e.getParameter(), 0);

    // The first batch failed and keeps its ID; the second was not tried.
    EXPECT_TRUE(x.isConnected());
    EXPECT_EQ(g.getRegistrationID(), 4);
    EXPECT_EQ(s.getRegistrationID(), 5);
    connect(); // a socket exists: nothing happens
    EXPECT_EQ(x.getInt("next"), 21);
    EXPECT_EQ(hex(sentInAll(1)), hex(concat({getterFirst ? intBatch(0x11, {"g"}) : intBatch(0x21, {"s"}),
                                             ByteWriter().u8(0x01).text("next").u8(TYPE_INT)})));

    // The next connection tries both again.
    peer.script(2).reply(okWithID(6)).reply(okWithID(7));
    // connect() does nothing while a socket exists, so this line relies on connection 1 having
    // ended by the time sentInAll(1) returned.
    connect();
    // Address order decides which batch gets 6 and which gets 7, so the test asks only that the
    // old IDs are gone.
    EXPECT_TRUE(g.isRegistered() && g.getRegistrationID() != 4);
    EXPECT_TRUE(s.isRegistered() && s.getRegistrationID() != 5);
}

// The plugin numbers batches per connection: after a failed re-registration
// the old IDs may name other batches of the new connection, so none of them
// may be sent there.
TEST_F(BatchRegistry, IDsOfAnEarlierConnectionAreNeverSent)
{
    MultiGetter& g = x.createMultiGetter();
    MultiSetter& s = x.createMultiSetter();
    MultiGetter& h = x.createMultiGetter();
    g.addInt("g");
    s.addInt("s");
    h.addInt("h");
    peer.script(0).reply(okWithID(4)).reply(okWithID(5)).reply(okWithID(6));
    connect();
    g.registerInXPlane();
    s.registerInXPlane();
    h.registerInXPlane();
    x.disconnect();

    // The first re-registration is refused; the others are not tried.
    peer.script(1)
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(0))
        .reply(okWithID(0))
        .reply(ByteWriter().u8(RESULT_OK).i32(42));
    expectThrow<ProtocolException>([&] { connect(); });
    EXPECT_EQ(g.getRegistrationID(), 4);
    EXPECT_EQ(s.getRegistrationID(), 5);
    EXPECT_EQ(h.getRegistrationID(), 6);
    // The template argument is written out because the list mixes getter and setter pointers,
    // which have only the base class in common.
    MultiBuffer* first = std::min<MultiBuffer*>({&g, &s, &h}, std::less<MultiBuffer*>());
    const Bytes refused = first == &s ? intBatch(COMMAND_REGISTER_SET_MULTI, {"s"})
                                      : intBatch(COMMAND_REGISTER_GET_MULTI, {first == &g ? "g" : "h"});

    // Executing registers on this connection first, then runs by the new ID.
    g.execute();
    EXPECT_EQ(g.getInt(0), 42);
    // 0 is an ordinary ID: the batch counts as registered under it and is executed with it. Code
    // must not use 0 to mean "no registration".
    EXPECT_EQ(g.getRegistrationID(), 0);
    // Unregistering and destroying send nothing for an ID of the old connection.
    s.unregisterFromXPlane();
    EXPECT_FALSE(s.isRegistered());
    EXPECT_TRUE(x.destroyMultiBuffer(h));

    // If g was the refused batch, its registration appears twice in a row. No 0x12 request follows
    // for s or h, whose IDs 5 and 6 belong to connection 0.
    EXPECT_EQ(hex(sentInAll(1)), hex(concat({refused, intBatch(COMMAND_REGISTER_GET_MULTI, {"g"}),
                                             request(COMMAND_EXECUTE_GET_MULTI, 0)})));
}

TEST_F(BatchRegistry, RefusedRegistrationInsideExecuteRunsNothingAndIsTriedAgain)
{
    MultiSetter& s = x.createMultiSetter();
    s.addInt("s");
    peer.script(0).reply(okWithID(3));
    connect();
    s.registerInXPlane();
    x.disconnect();

    // One reply for each request: connect() is refused, the first execute() is refused while
    // registering, and the second execute() gets ID 8 and then its ok.
    peer.script(1)
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(0))
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(0))
        .reply(okWithID(8))
        .reply(ok);
    expectThrow<ProtocolException>([&] { connect(); });
    s.setInt(0, 7);
    ProtocolException e = expectThrow<ProtocolException>([&] { s.execute(); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::UNKNOWN_DATAREF);
    EXPECT_EQ(s.getRegistrationID(), 3);
    s.execute();
    EXPECT_EQ(s.getRegistrationID(), 8);

    const Bytes reg = intBatch(COMMAND_REGISTER_SET_MULTI, {"s"});
    // The value 7 was set before the refused execute() and is still sent by the next one. An
    // execute request follows only the third registration, the one that was granted.
    EXPECT_EQ(hex(sentInAll(1)), hex(concat({reg, reg, reg, ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(8).i32(7)})));
}

TEST_F(BatchRegistry, RegisterAfterAFailedReregistrationRegistersOnThisConnection)
{
    MultiGetter& g = x.createMultiGetter();
    g.addInt("g");
    peer.script(0).reply(okWithID(4));
    connect();
    g.registerInXPlane();
    x.disconnect();

    peer.script(1)
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(0))
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(0))
        .reply(okWithID(11))
        .reply(ByteWriter().u8(RESULT_OK).i32(5));
    expectThrow<ProtocolException>([&] { connect(); });
    EXPECT_EQ(g.getRegistrationID(), 4);

    // Refused again here, on this call: the old ID stays and is tried again.
    ProtocolException e = expectThrow<ProtocolException>([&] { g.registerInXPlane(); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::UNKNOWN_DATAREF);
    EXPECT_EQ(g.getRegistrationID(), 4);
    g.registerInXPlane();
    EXPECT_EQ(g.getRegistrationID(), 11);
    g.registerInXPlane(); // registered on this connection: sends nothing
    g.execute();
    EXPECT_EQ(g.getInt(0), 5);

    const Bytes reg = intBatch(COMMAND_REGISTER_GET_MULTI, {"g"});
    // Three registrations were sent by four attempts: connect(), the refused call and the granted
    // one each sent one, and the last call none.
    EXPECT_EQ(hex(sentInAll(1)), hex(concat({reg, reg, reg, request(COMMAND_EXECUTE_GET_MULTI, 11)})));
}

TEST(BatchRegistryLocal, RegisteredAgainOverTheLocalChannel)
{
    // The transport is chosen when the peer is constructed, so this test makes its own peer and
    // connection object.
    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    peer.setConnectionDeadline(std::chrono::seconds(10));
    peer.script(0).reply(okWithID(1));
    peer.script(1).reply(okWithID(2));
    XPlane x;
    MultiSetter& s = x.createMultiSetter();
    s.addInt("a");
    peer.connect(x);
    s.registerInXPlane();
    x.disconnect();
    peer.connect(x);
    EXPECT_EQ(s.getRegistrationID(), 2);
    x.disconnect();
    ASSERT_TRUE(peer.waitFinished(1));
    // The second connection carries the registration alone, sent by connect() itself, as the test
    // makes no other request there.
    EXPECT_EQ(hex(peer.received(1, std::chrono::milliseconds(0))), hex(intBatch(0x21, {"a"})));
}

} // namespace
