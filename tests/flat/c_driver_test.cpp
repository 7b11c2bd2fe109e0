// Serves the C caller (c_client.c) and checks every byte it sends.

#include "support/ScriptedPeer.h"
#include "cli/Child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace tarvo::test;

namespace {

struct Exchange {
    Bytes request;
    Bytes reply;
};

} // namespace

TEST(FlatFromC, SingleValuesBatchAndLastError)
{
    const std::vector<Exchange> conversation = {
        {ByteWriter().u8(0x01).text("sim/count").u8(0x01), ByteWriter().u8(0).i32(42)},
        {ByteWriter().u8(0x02).text("sim/speed").u8(0x02).f32(1.5f), ByteWriter().u8(0)},
        {ByteWriter().u8(0x11).i32(2).text("sim/a").u8(0x01).text("sim/b").u8(0x11).i32(2).i32(1),
         ByteWriter().u8(0).i32(4)},
        {ByteWriter().u8(0x13).i32(4), ByteWriter().u8(0).i32(-5).i32(2).f32(0.25f).f32(-2.0f)},
        {ByteWriter().u8(0x01).text("sim/missing").u8(0x01), ByteWriter().u8(0x02)},
    };

    ScriptedPeer peer;
    peer.setConnectionDeadline(std::chrono::seconds(30));
    Bytes expected;
    for (const Exchange& e : conversation) {
        expected.insert(expected.end(), e.request.begin(), e.request.end());
        peer.script().awaitBytes(expected.size()).reply(e.reply);
    }

    // Killed after a generous limit, so that a hang cannot stall ctest.
    const RunResult result = run({FLAT_C_CLIENT, std::to_string(peer.port())}, std::chrono::seconds(60));
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    ASSERT_TRUE(peer.waitClosed(0));
    // Destroying the connection sends nothing, not even an unregistration.
    EXPECT_EQ(hex(peer.received(0, std::chrono::milliseconds(0))), hex(expected));
}
