// The opt-in time limit against scripted peers: a silent peer fails the
// stream with the time-out code, a slow but steady reply is never cut off,
// a refusal leaves the connection usable, and a reply that is already
// waiting costs no more calls than without a limit.

#include "WireFixture.h"

#include <tarvo/Protocol.h>

#include <stdexcept>
#include <thread>

namespace tarvo {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: CI machines and Wine are slow to wake.
const milliseconds margin(1500);

Bytes getIntRequest(const char* name) { return ByteWriter().u8(COMMAND_GET_SINGLE).text(name).u8(TYPE_INT); }
Bytes intReply(std::int32_t v) { return ByteWriter().u8(RESULT_OK).i32(v); }

using TimeLimit = WireAnyTransport;

TEST_P(TimeLimit, SilentPeerFailsTheStreamWithinTheLimitUntilReconnected)
{
    const Bytes request = getIntRequest("a/int");
    peer.script(0).awaitBytes(request.size()); // reads, never answers
    peer.script(1).awaitBytes(request.size()).reply(intReply(7));
    x.setTimeout(milliseconds(200));
    connect();
    EXPECT_FALSE(x.hasFailed());
    EXPECT_EQ(x.getErrorCode(), 0u);

    const unsigned long code = codes::timedOut(GetParam());
    Clock::time_point start = Clock::now();
    IOException e = expectThrow<IOException>([&] { x.getInt("a/int"); });
    auto took = Clock::now() - start;
    EXPECT_EQ(e.getErrorCode(), code);
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, milliseconds(200) + margin);

    // Failed, not gone: the program can tell without provoking an exception.
    EXPECT_TRUE(x.isConnected());
    EXPECT_TRUE(x.hasFailed());
    EXPECT_EQ(x.getErrorCode(), code);
    EXPECT_EQ(expectThrow<IOException>([&] { x.getInt("a/int"); }).getErrorCode(), code);
    EXPECT_EQ(hex(peer.received(0)), hex(request)) << "a failed stream sends nothing more";

    x.disconnect();
    EXPECT_FALSE(x.hasFailed());
    EXPECT_EQ(x.getErrorCode(), 0u);
    connect();
    EXPECT_EQ(x.getTimeout(), milliseconds(200)) << "the limit stays for later connects";
    EXPECT_EQ(x.getInt("a/int"), 7);
    EXPECT_FALSE(x.hasFailed());
}

TEST_P(TimeLimit, SlowButSteadyReplyIsNeverCutOff)
{
    // 40 floats in 8-byte pieces 50 ms apart: over a second in all, each
    // wait far below the limit.
    ByteWriter reply;
    reply.u8(RESULT_OK).i32(40);
    for (int i = 0; i < 40; ++i)
        reply.f32(static_cast<float>(i) + 0.5f);
    const Bytes request = ByteWriter().u8(COMMAND_GET_SINGLE).text("fa").u8(TYPE_FLOAT_ARRAY).i32(40).i32(0);
    peer.script().awaitBytes(request.size()).replyInPieces(reply, 8, milliseconds(50));
    x.setTimeout(milliseconds(400));
    connect();
    float got[40] = {};
    Clock::time_point start = Clock::now();
    ASSERT_EQ(x.getFloatArray("fa", got, 40, 0), 40u);
    EXPECT_GT(Clock::now() - start, milliseconds(400)) << "the reply took longer than the limit in all";
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(got[i], static_cast<float>(i) + 0.5f);
    EXPECT_FALSE(x.hasFailed());
    EXPECT_EQ(hex(sentInAll()), hex(request));
}

TEST_P(TimeLimit, RefusalLeavesTheConnectionUsable)
{
    peer.script()
        .awaitBytes(getIntRequest("no/such").size())
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF))
        .awaitBytes(getIntRequest("no/such").size() + getIntRequest("a/int").size())
        .reply(intReply(-3));
    x.setTimeout(milliseconds(300));
    connect();
    EXPECT_EQ(expectThrow<ProtocolException>([&] { x.getInt("no/such"); }).getErrorCode(),
              ProtocolException::UNKNOWN_DATAREF);
    EXPECT_FALSE(x.hasFailed());
    EXPECT_EQ(x.getInt("a/int"), -3);
}

TEST_P(TimeLimit, TakesEffectOnTheOpenConnectionAndZeroRemovesIt)
{
    const Bytes request = getIntRequest("a/int");
    // First a late answer, then none at all.
    peer.script().awaitBytes(request.size()).pause(milliseconds(400)).reply(intReply(5)).awaitBytes(2 * request.size());
    connect();
    x.setTimeout(milliseconds(100));
    x.setTimeout(milliseconds(0));
    EXPECT_EQ(x.getInt("a/int"), 5) << "no limit any more";
    x.setTimeout(milliseconds(150));
    EXPECT_EQ(expectThrow<IOException>([&] { x.getInt("a/int"); }).getErrorCode(), codes::timedOut(GetParam()));
}

TEST_P(TimeLimit, AReplyAlreadyWaitingTakesOneReceive)
{
    // The answer is there before the request even leaves.
    peer.script().reply(intReply(11)).awaitBytes(getIntRequest("a/int").size());
    x.setTimeout(milliseconds(5000));
    connect();
    std::this_thread::sleep_for(milliseconds(200));
    CountedCalls calls;
    EXPECT_EQ(x.getInt("a/int"), 11);
    EXPECT_EQ(calls.sends(), 1);
    EXPECT_EQ(calls.receives(), 1);
}

TARVO_BOTH_TRANSPORTS(TimeLimit);

TEST_F(WireTcp, NegativeTimeLimitIsRefusedAndChangesNothing)
{
    x.setTimeout(milliseconds(250));
    EXPECT_THROW(x.setTimeout(milliseconds(-1)), std::invalid_argument);
    EXPECT_EQ(x.getTimeout(), milliseconds(250));
}

TEST_F(WireTcp, NotConnectedHasNotFailed)
{
    EXPECT_FALSE(x.isConnected());
    EXPECT_FALSE(x.hasFailed());
    EXPECT_EQ(x.getErrorCode(), 0u);
}

} // namespace
} // namespace test
} // namespace tarvo
