// The waiter's contract: which events fired, 0 on time-out, and no blocking
// when nothing could ever wake it.

#include "Transport.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace test {
namespace {

using nubo::io::Event;
using nubo::io::TCPClientSocket;
using nubo::io::Waiter;

// Each test starts with a connected client that has nothing to read, because the peer sends its
// one byte, 0x2A, only after it has received a byte.
class WaiterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        peer.script(0).awaitBytes(1).reply({0x2A});
        ASSERT_TRUE(connectFully(client, connectWaiter)) << client.getErrorCode();
        readable.handle = client.getHandle();
        readable.interest = Event::Readable;
    }

    // Declaration order matters here: client's initializer calls peer.port() and takes
    // connectWaiter, so both must be constructed before it.
    ScriptedPeer peer{ScriptedPeer::Transport::TCP};
    Waiter connectWaiter;
    TCPClientSocket client{loopback(), peer.port(), connectWaiter, 64, 64};
    Waiter waiter;
    Event readable;
};

TEST(WaiterEmpty, ReturnsAtOnceWithNothingRegistered)
{
    Waiter waiter;
    // -1 sets no time limit, so a waiter that blocked while empty would hang the test here.
    EXPECT_EQ(waiter.wait(-1), 0);
    EXPECT_EQ(waiter.getErrorCode(), 0u);

    Event removed;
    removed.handle = 0;
    removed.interest = Event::Readable;
    removed.fired = true;
    waiter.add(removed);
    waiter.remove(removed);
    EXPECT_EQ(waiter.wait(-1), 0);
}

TEST_F(WaiterTest, TimesOutWithNothingFiredUntilBytesArrive)
{
    waiter.add(readable);
    readable.fired = true; // stale from an earlier round
    EXPECT_EQ(waiter.wait(50), 0);
    EXPECT_FALSE(readable.fired);

    ASSERT_TRUE(client.write("x", 1) && client.flush());
    // The byte written above releases the peer's reply, so this unlimited wait has something to
    // end it.
    EXPECT_EQ(waiter.wait(-1), 1);
    EXPECT_TRUE(readable.fired);
    unsigned char answer = 0;
    ASSERT_TRUE(client.read(&answer, 1));
    EXPECT_EQ(answer, 0x2A);
}

TEST_F(WaiterTest, MarksOnlyTheEventsThatFired)
{
    Event writable;
    writable.handle = client.getHandle();
    writable.interest = Event::Writable;
    waiter.add(readable);
    waiter.add(writable);
    waiter.add(writable); // added once only

    // A newly connected socket has room to send, so writable fires, while the peer still waits for
    // its byte. The result is 1, not 2, although writable was added twice.
    EXPECT_EQ(waiter.wait(1000), 1);
    EXPECT_TRUE(writable.fired);
    EXPECT_FALSE(readable.fired);

    // One removal must undo both adds, or this poll would count writable again.
    waiter.remove(writable);
    EXPECT_EQ(waiter.wait(0), 0);
    EXPECT_FALSE(readable.fired);
}

} // namespace
} // namespace test
} // namespace tarvo
