// A wait with a time-out under a steady stream of signals ends by the
// time-out: an interruption does not start it afresh.

#include "Transport.h"
#include "support/IntervalTimer.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvo {
namespace test {
namespace {

using std::chrono::milliseconds;

// The bool goes to IntervalTimer and into the test name, true as "Restarting" and false as
// "Interrupting", so both timer setups face the same checks.
class WaiterUnderSignals : public ::testing::TestWithParam<bool> {};

TEST_P(WaiterUnderSignals, TimesOutByTheTimeOut)
{
    ScriptedPeer peer(ScriptedPeer::Transport::TCP);
    peer.setConnectionDeadline(std::chrono::seconds(20));
    nubo::io::Waiter connectWaiter;
    nubo::io::TCPClientSocket client(loopback(), peer.port(), connectWaiter, 64, 64);
    ASSERT_TRUE(connectFully(client, connectWaiter)) << client.getErrorCode();
    nubo::io::Event readable;
    readable.handle = client.getHandle();
    readable.interest = nubo::io::Event::Readable;
    nubo::io::Waiter waiter;
    waiter.add(readable);

    // Created once the connection is up, so that its signals fall on the measured wait and not on
    // the connecting.
    IntervalTimer timer(milliseconds(50), GetParam());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter.wait(600), 0);
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(readable.fired);
    EXPECT_EQ(waiter.getErrorCode(), 0u);
    // 590 rather than 600 leaves 10 ms for rounding; the cast to milliseconds alone drops any
    // fraction.
    EXPECT_GE(took, 590);
    EXPECT_LT(took, 1000) << "each signal started the time-out afresh";
    // Shows that signals did arrive during the test; without them the timing checks would pass and
    // prove nothing. About 12 fit into 600 ms, so 3 leaves room for a slow machine.
    EXPECT_GE(timer.fired(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Transport, WaiterUnderSignals, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Restarting" : "Interrupting");
                         });

} // namespace
} // namespace test
} // namespace tarvo
