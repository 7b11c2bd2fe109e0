// The client's time limit and reconnect helper against the stand-in: a
// stalled stand-in, one that drops its clients, and one that is stopped and
// started again.

#include "SimFixture.h"
#include "support/SystemCodes.h"

#include <tarvo/Exceptions.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/Reconnector.h>
#include <tarvo/XPlane.h>

#include <chrono>
#include <string>

using namespace tarvo;
using namespace tarvo::sim;
using namespace tarvo::sim::test;
using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;
using PeerTransport = tarvo::test::ScriptedPeer::Transport;

const char* const COM1 = "sim/cockpit/radios/com1_freq_hz";
const char* const LATITUDE = "sim/flightmodel/position/latitude";
// An array dataref. The restart test fills its elements 0 to 7 and reads four of them from element
// 2.
const char* const N1 = "sim/flightmodel/engine/ENGN_N1_";

enum class Via { TCP, Local };

// Becomes the last part of each test's name, where GoogleTest takes letters, digits and
// underscores and needs a different name for each parameter.
std::string viaName(const ::testing::TestParamInfo<Via>& info) { return info.param == Via::TCP ? "Tcp" : "Local"; }

class Resilience : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override
    {
        options = frozenOptions();
        sim.start(options);
    }
    void connect(XPlane& client)
    {
        if (GetParam() == Via::TCP)
            client.connectTCP("127.0.0.1", sim.port());
        else
            client.connectLocal(sim.channel());
    }
    // Tests that reconnect must come through here and not through the client: ensureConnected
    // takes no address, so it relies on the one given to the Reconnector.
    void connect(Reconnector& r)
    {
        if (GetParam() == Via::TCP)
            r.connectTCP("127.0.0.1", sim.port());
        else
            r.connectLocal(sim.channel());
    }
    // The system code for an expired wait is looked up by transport, so one test body can check
    // both.
    unsigned long timedOut() const
    {
        return tarvo::test::codes::timedOut(GetParam() == Via::TCP ? PeerTransport::TCP : PeerTransport::Local);
    }

    Options options;
    Simulator sim;
};

INSTANTIATE_TEST_SUITE_P(Sim, Resilience, ::testing::Values(Via::TCP, Via::Local), viaName);

TEST_P(Resilience, StalledStandInTimesOutWithinTheLimitAndTheConnectionStaysFailed)
{
    XPlane x;
    x.setTimeout(milliseconds(300));
    connect(x);
    EXPECT_EQ(x.getInt(COM1), 12345);
    sim.stall(true);
    // Taken after the stall begins and the first answer is in, so it times the stalled request
    // alone.
    Clock::time_point start = Clock::now();
    try {
        x.getInt(COM1);
        ADD_FAILURE() << "a stalled stand-in answered";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getErrorCode(), timedOut());
    }
    auto took = Clock::now() - start;
    // The lower bound leaves 10 ms for coarse timers; the upper one, 1800 ms in all, leaves room
    // for a busy machine.
    EXPECT_GE(took, milliseconds(290));
    EXPECT_LT(took, milliseconds(300 + 1500));
    EXPECT_TRUE(x.hasFailed());
    EXPECT_EQ(x.getErrorCode(), timedOut());
    // The failure sticks: a later call throws as well, until the client disconnects and connects
    // anew.
    EXPECT_THROW(x.getInt(COM1), IOException);

    // A stalled stand-in still takes new clients: connecting is no proof of life.
    XPlane other;
    other.setTimeout(milliseconds(300));
    connect(other);
    EXPECT_THROW(other.getInt(COM1), IOException);

    // Ending the stall does not revive x by itself, hence the disconnect before the new connect.
    sim.stall(false);
    x.disconnect();
    connect(x);
    EXPECT_EQ(x.getInt(COM1), 12345);
}

TEST_P(Resilience, DroppedClientsFailAndReconnect)
{
    XPlane x;
    Reconnector r(x);
    connect(r);
    EXPECT_EQ(x.getInt(COM1), 12345);
    ASSERT_TRUE(sim.waitClients(1));
    sim.dropClients();
    // Without this wait the next call could run before the drop has taken effect.
    ASSERT_TRUE(sim.waitClients(0));
    EXPECT_THROW(x.getInt(COM1), IOException);
    EXPECT_TRUE(x.hasFailed());
    // True means a connection had to be made again; the second call below finds it working and
    // returns false.
    EXPECT_TRUE(r.ensureConnected());
    EXPECT_EQ(x.getInt(COM1), 12345);
    EXPECT_FALSE(r.ensureConnected());
}

// The stand-in restarted on the same local channel, with fresh datarefs.
TEST(ResilienceRestart, RegisteredGetterExecutesAgainWithFreshValues)
{
    Options options = frozenOptions();
    options.tcp = false;
    Simulator sim;
    sim.start(options);

    XPlane x;
    // Declared before the Reconnector, whose callback holds a reference to it. The callback stores
    // the attempt first and then counts, so it returns false from the hundredth attempt on.
    std::vector<Reconnector::Attempt> attempts;
    Reconnector::Policy policy;
    policy.initialDelay = milliseconds(20);
    Reconnector r(x, policy, [&](const Reconnector::Attempt& a) {
        attempts.push_back(a);
        return attempts.size() < 100;
    });
    r.connectLocal(sim.channel());
    MultiGetter& getter = x.createMultiGetter();
    getter.addInt(COM1);
    getter.addDouble(LATITUDE);
    // Four elements from offset 2, so result index i stands for element i + 2.
    getter.addFloatArray(N1, 4, 2);
    getter.registerInXPlane();
    getter.execute();
    EXPECT_EQ(getter.getInt(0), 12345);

    sim.stop();
    // This failing call is also what lets the client notice the stop before ensureConnected is
    // asked.
    EXPECT_THROW(getter.execute(), IOException);
    sim.start(options);
    // Values unlike those read before the stop, so results left over from the first run would fail
    // the checks below.
    sim.datarefs().setNumber(COM1, 11880);
    sim.datarefs().setNumber(LATITUDE, 47.4647);
    for (int i = 0; i < 8; ++i)
        sim.datarefs().setNumber(N1, 20.5 + i, i);

    EXPECT_TRUE(r.ensureConnected());
    ASSERT_FALSE(attempts.empty());
    EXPECT_TRUE(attempts.back().connected);
    EXPECT_TRUE(getter.isRegistered());
    getter.execute();
    EXPECT_EQ(getter.getInt(0), 11880);
    // Compared with what the store returns, not with the literal, so any rounding in the store is
    // on both sides.
    EXPECT_EQ(getter.getDouble(1), sim.datarefs().number(LATITUDE));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(getter.getFloatArray(2, 0)[i], static_cast<float>(sim.datarefs().number(N1, static_cast<int>(i) + 2)));
}

} // namespace
