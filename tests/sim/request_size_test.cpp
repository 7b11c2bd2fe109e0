// The stand-in's bound on the size of one request, seen from a client that
// sends it over a real socket: every entry within its own bounds, the whole
// far past what one request may be.

#include "RawClient.h"
#include "SimFixture.h"
#include "sim/Session.h"
#include "support/ScriptedPeer.h"

#include <tarvo/Protocol.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo {
namespace sim {
namespace test {
namespace {

using tarvo::test::ByteWriter;
using tarvo::test::Bytes;

// Batch sets of whole-size int arrays under a name the stand-in lacks: each
// entry is a valid size, and decoding reaches every entry before the name is
// looked up.
constexpr std::int32_t elements = Session::maxElements;
constexpr std::size_t entryBytes = static_cast<std::size_t>(elements) * 4;

Bytes entryHeader()
{
    return ByteWriter().text("tarvo/test/nothing").u8(TYPE_INT_ARRAY).i32(elements).i32(0);
}

Bytes batchHeader(std::int32_t entries) { return ByteWriter().u8(COMMAND_SET_MULTI).i32(entries); }

class RequestSize : public ::testing::Test {
protected:
    void SetUp() override
    {
        Options o = frozenOptions();
        o.port = 0;
        sim.start(o);
    }

    // Sends the batch of count entries, its first sendBytes at most.
    static void sendBatch(RawClient& c, std::int32_t count, std::size_t sendBytes)
    {
        static const std::vector<unsigned char> values(entryBytes, 0);
        Bytes head = batchHeader(count);
        Bytes entry = entryHeader();
        ASSERT_TRUE(c.sendAll(head.data(), head.size()));
        std::size_t sent = head.size();
        for (std::int32_t i = 0; i < count && sent < sendBytes; ++i) {
            ASSERT_TRUE(c.sendAll(entry.data(), entry.size()));
            std::size_t room = sendBytes - sent > entry.size() ? sendBytes - sent - entry.size() : 0;
            std::size_t n = std::min(entryBytes, room);
            ASSERT_TRUE(c.sendAll(values.data(), n));
            sent += entry.size() + n;
        }
    }

    Simulator sim;
};

TEST_F(RequestSize, ABatchWithinTheBoundIsAnsweredAndTheConnectionGoesOn)
{
    RawClient c(sim.port());
    ASSERT_TRUE(c.connected());
    const std::int32_t count = static_cast<std::int32_t>(Session::maxRequestBytes / entryBytes) - 1;
    for (int round = 0; round < 2; ++round) {
        sendBatch(c, count, static_cast<std::size_t>(-1));
        // Unknown at entry 0, and nothing else.
        for (int expected : {int(RESULT_UNKNOWN_DATAREF), 0, 0, 0, 0})
            EXPECT_EQ(c.receiveByte(), expected) << "round " << round;
    }
}

TEST_F(RequestSize, ABatchPastTheBoundIsRefusedBeforeItEndsAndTheConnectionCloses)
{
    // Five times what a request may be, sent only a little past the bound,
    // then no more: the refusal must come from the size alone.
    RawClient c(sim.port());
    ASSERT_TRUE(c.connected());
    const std::int32_t count = static_cast<std::int32_t>(5 * Session::maxRequestBytes / entryBytes);
    sendBatch(c, count, Session::maxRequestBytes + entryBytes / 4);
    c.stopSending();
    EXPECT_EQ(c.receiveByte(), RESULT_OTHER_ERROR);
    EXPECT_EQ(c.receiveByte(), -1);
}

} // namespace
} // namespace test
} // namespace sim
} // namespace tarvo
