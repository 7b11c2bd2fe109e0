// Both interfaces reach the stand-in on the default local channel "tarvo".

#include "sim/Simulator.h"

#include <gtest/gtest.h>
#include <tarvo/XPlane.h>
#include <tarvo/tarvo.h>

#include <stdexcept>

using namespace tarvo::sim;

namespace {

TEST(DefaultChannel, ObjectAndFlatConnectWithoutNaming)
{
    Options o;
    o.tcp = false;
    o.channel = "tarvo";
    o.tickHz = 0;
    Simulator sim;
    try {
        sim.start(o);
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "the default channel is in use outside the tests: " << e.what();
    }

    tarvo::XPlane x;
    x.connect();
    EXPECT_EQ(x.getInt("sim/cockpit/radios/com1_freq_hz"), 12345);

    int conn = tarvo_connect();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(tarvo_set_int(conn, "sim/cockpit/radios/com1_freq_hz", 12600), 0);
    int value = 0;
    EXPECT_EQ(tarvo_get_int(&value, conn, "sim/cockpit/radios/com1_freq_hz"), 0);
    EXPECT_EQ(value, 12600);
    EXPECT_EQ(x.getInt("sim/cockpit/radios/com1_freq_hz"), 12600);
    tarvo_destroy(conn);
}

} // namespace
