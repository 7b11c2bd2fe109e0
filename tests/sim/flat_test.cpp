// The flat interface against the stand-in over TCP.

#include "SimFixture.h"

#include <tarvo/tarvo.h>

#include <cstring>
#include <string>

using namespace tarvo::sim;
using namespace tarvo::sim::test;

namespace {

const char* const COM1 = "sim/cockpit/radios/com1_freq_hz";
const char* const THROTTLE = "sim/cockpit2/engine/actuators/throttle_ratio";
const char* const ICAO = "sim/aircraft/view/acf_ICAO";
const char* const LATITUDE = "sim/flightmodel/position/latitude";
const char* const PSI = "sim/flightmodel/position/psi";

class Flat : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start(frozenOptions());
        conn = tarvo_connect_tcp_port("127.0.0.1", sim.port());
        ASSERT_GE(conn, 0);
    }
    // Runs before the members are destroyed, so the connection is closed while the simulator still
    // exists.
    void TearDown() override { tarvo_destroy(conn); }

    // Presets the sub-code to -1, so a value left from an earlier failure cannot satisfy a check.
    int lastError(int* sub)
    {
        *sub = -1;
        return tarvo_get_last_error(conn, sub);
    }

    Simulator sim;
    int conn = -1;
};

TEST_F(Flat, ScalarsArraysAndText)
{
    int i = 0;
    ASSERT_EQ(tarvo_get_int(&i, conn, COM1), 0);
    EXPECT_EQ(i, 12345);
    ASSERT_EQ(tarvo_set_int(conn, COM1, 12100), 0);
    EXPECT_EQ(sim.datarefs().number(COM1), 12100);

    float f = 0;
    ASSERT_EQ(tarvo_set_float(conn, PSI, 270.5f), 0);
    ASSERT_EQ(tarvo_get_float(&f, conn, PSI), 0);
    EXPECT_EQ(f, 270.5f);
    double d = 0;
    ASSERT_EQ(tarvo_get_double(&d, conn, LATITUDE), 0);
    EXPECT_EQ(d, sim.datarefs().number(LATITUDE));

    const float t[2] = {0.3f, 0.4f};
    ASSERT_EQ(tarvo_set_float_array(conn, THROTTLE, t, 2, 13), 0);
    float got[8] = {};
    // The return value is the number of elements delivered: from offset 12 of 16 just 4 are left,
    // though 8 were asked for. The write at offset 13 therefore shows up at index 1 and 2.
    EXPECT_EQ(tarvo_get_float_array(got, 8, 12, conn, THROTTLE), 4);
    EXPECT_EQ(got[1], 0.3f);
    EXPECT_EQ(got[2], 0.4f);
    size_t length = 0;
    float* all = tarvo_get_float_array_new(&length, 0, conn, THROTTLE);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(length, 16u); // engines as catalogued
    EXPECT_EQ(all[14], 0.4f);
    // The array was allocated for the caller, who must free it with delete[].
    delete[] all;

    unsigned char icao[40];
    EXPECT_EQ(tarvo_get_byte_array(icao, sizeof icao, 0, conn, ICAO), 40);
    EXPECT_EQ(std::memcmp(icao, "C172\0", 5), 0);
}

TEST_F(Flat, RefusalsBecomeTheLastError)
{
    int i = 0, sub = 0;
    EXPECT_EQ(tarvo_get_int(&i, conn, "sim/no/such"), -1);
    EXPECT_EQ(lastError(&sub), TARVO_ERROR_PROTOCOL);
    // The sub-code is the protocol's own result code: 2 for an unknown dataref, 255 for the
    // refused write to a read-only one.
    EXPECT_EQ(sub, 2);
    EXPECT_EQ(tarvo_set_double(conn, LATITUDE, 1.0), -1);
    EXPECT_EQ(lastError(&sub), TARVO_ERROR_PROTOCOL);
    EXPECT_EQ(sub, 255);
    EXPECT_EQ(tarvo_get_int(&i, conn, COM1), 0);
}

TEST_F(Flat, BatchesRegisteredAndNot)
{
    int setter = tarvo_multi_create_setter(conn);
    ASSERT_GE(setter, 0);
    EXPECT_EQ(tarvo_multi_add_int(setter, COM1), 0);
    // Adding returns the index of the new entry, so the second one gives 1.
    EXPECT_EQ(tarvo_multi_add_float_array(setter, THROTTLE, 2, 0), 1);
    ASSERT_EQ(tarvo_multi_set_int(setter, 0, 11990), 0);
    const float t[2] = {0.6f, 0.7f};
    // The array form returns the number of elements stored, while the scalar form above returns 0
    // for success.
    EXPECT_EQ(tarvo_multi_set_float_array(setter, 1, t, 2, 0), 2);
    ASSERT_EQ(tarvo_multi_execute(setter), 0);
    EXPECT_EQ(sim.datarefs().number(COM1), 11990);

    int getter = tarvo_multi_create_getter(conn);
    ASSERT_GE(getter, 0);
    tarvo_multi_add_int(getter, COM1);
    tarvo_multi_add_float_array(getter, THROTTLE, 8, 0);
    tarvo_multi_add_byte_array(getter, ICAO, 40, 0);
    ASSERT_EQ(tarvo_multi_register(getter), 0);
    ASSERT_EQ(tarvo_multi_execute(getter), 0);
    int i = 0;
    ASSERT_EQ(tarvo_multi_get_int(&i, getter, 0), 0);
    EXPECT_EQ(i, 11990);
    // Points to data held by the getter, so unlike the array from tarvo_get_float_array_new it is
    // not freed here.
    const float* thr = tarvo_multi_get_float_array_ptr(getter, 1, 0);
    ASSERT_NE(thr, nullptr);
    EXPECT_EQ(thr[1], 0.7f);
    EXPECT_STREQ(tarvo_multi_get_string_ptr(getter, 2, 0), "C172");

    int broken = tarvo_multi_create_getter(conn);
    tarvo_multi_add_int(broken, COM1);
    tarvo_multi_add_int(broken, "sim/no/such");
    EXPECT_EQ(tarvo_multi_register(broken), -1);
    int sub = 0;
    EXPECT_EQ(lastError(&sub), TARVO_ERROR_PROTOCOL);
    // This is the code for an unknown dataref, not the position of the bad entry, which would be
    // 1.
    EXPECT_EQ(sub, 2);
    // The failed registration of another batch must leave this registered one working on the same
    // connection.
    EXPECT_EQ(tarvo_multi_execute(getter), 0);
}

TEST_F(Flat, ServicesAndHotkeys)
{
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(tarvo_get_versions(conn, &a, &b, &c), 0);
    EXPECT_EQ(a, 12100);
    EXPECT_EQ(tarvo_show_message(conn, "flat hello", 1.0f), 0);
    EXPECT_EQ(sim.messages().back(), "flat hello");
    const unsigned short codes[2] = {3, 4};
    ASSERT_EQ(tarvo_register_hotkeys(conn, codes, 2), 0);
    sim.pressHotkey(4);
    unsigned char states[2] = {9, 9};
    ASSERT_EQ(tarvo_query_hotkeys(conn, states, 2), 0);
    EXPECT_EQ(states[0], 0);
    // Code 4 was registered second, so its press appears in slot 1.
    EXPECT_EQ(states[1], 1);
}

} // namespace
