// Both interfaces reach the stand-in on the default local channel "tarvo".

#include "TempDir.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>
#include <tarvo/XPlane.h>
#include <tarvo/tarvo.h>

#include <fstream>
#include <stdexcept>

using namespace tarvo::sim;
using tarvo::sim::test::TempDir;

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

// tarvo_reconnect replaces a record whose stream failed, over the local
// channel; its batches are registered anew and read fresh values. One batch
// names a dataref the restarted stand-in lacks: whichever order the
// re-registration takes, the other batch never runs by an ID of the
// connection before.
TEST(DefaultChannel, ReconnectReplacesAFailedRecordAndItsBatchesReadFreshValues)
{
    TempDir dir;
    const std::string extra = dir.path + "/extra.json";
    std::ofstream(extra) << R"([{"name": "test/extra", "type": "int", "writable": true, "value": 99}])";
    Options o;
    o.tcp = false;
    o.channel = "tarvo";
    o.tickHz = 0;
    o.datarefsFile = extra;
    Simulator sim;
    try {
        sim.start(o);
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "the default channel is in use outside the tests: " << e.what();
    }
    const char* com1 = "sim/cockpit/radios/com1_freq_hz";
    int conn = tarvo_connect();
    ASSERT_GE(conn, 0);
    int lost = tarvo_multi_create_getter(conn);
    int kept = tarvo_multi_create_getter(conn);
    ASSERT_EQ(tarvo_multi_add_int(lost, "test/extra"), 0);
    ASSERT_EQ(tarvo_multi_add_int(kept, com1), 0);
    ASSERT_EQ(tarvo_multi_register(lost), 0);
    ASSERT_EQ(tarvo_multi_register(kept), 0);
    int value = 0;
    ASSERT_EQ(tarvo_multi_execute(lost), 0);
    ASSERT_EQ(tarvo_multi_get_int(&value, lost, 0), 0);
    EXPECT_EQ(value, 99);

    sim.stop();
    EXPECT_EQ(tarvo_multi_execute(kept), -1);
    o.datarefsFile.clear();
    sim.start(o);
    {
        tarvo::XPlane other;
        other.connect();
        other.setInt(com1, 12600);
    }
    // The first attempt may stop at the batch whose dataref is gone; the
    // record is connected anyway, and a second attempt changes nothing.
    tarvo_reconnect(conn);
    EXPECT_EQ(tarvo_reconnect(conn), 0);
    EXPECT_EQ(tarvo_multi_execute(kept), 0);
    ASSERT_EQ(tarvo_multi_get_int(&value, kept, 0), 0);
    EXPECT_EQ(value, 12600);
    EXPECT_EQ(tarvo_multi_execute(lost), -1);
    EXPECT_EQ(tarvo_get_int(&value, conn, com1), 0);
    EXPECT_EQ(value, 12600);
    tarvo_destroy(conn);
}

} // namespace
