// The object interface against the stand-in, over TCP and the local channel.

#include "RawClient.h"
#include "SimFixture.h"
#include "TempDir.h"
#include "sim/Session.h"

#include <tarvo/MultiGetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/XPlane.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarvo;
using namespace tarvo::sim;
using namespace tarvo::sim::test;

namespace {

enum class Via { TCP, Local };

// The result becomes the suffix of the test name, as in Sim/EndToEnd.Hotkeys/Tcp, so it has to
// differ for each parameter value.
std::string viaName(const ::testing::TestParamInfo<Via>& info) { return info.param == Via::TCP ? "Tcp" : "Local"; }

const char* const COM1 = "sim/cockpit/radios/com1_freq_hz";
const char* const THROTTLE = "sim/cockpit2/engine/actuators/throttle_ratio";
const char* const N1 = "sim/flightmodel/engine/ENGN_N1_";
const char* const RUNNING = "sim/flightmodel/engine/ENGN_running";
const char* const TAILNUM = "sim/aircraft/view/acf_tailnum";
const char* const ICAO = "sim/aircraft/view/acf_ICAO";
const char* const LATITUDE = "sim/flightmodel/position/latitude";
const char* const LOCAL_X = "sim/flightmodel/position/local_x";
const char* const PSI = "sim/flightmodel/position/psi";
const char* const RUN_TIME = "sim/time/total_running_time_sec";

// Runs the call and hands back the code of the ProtocolException it throws. If the call returns
// normally the test is marked failed here, so the OTHER_ERROR returned after that cannot pass for
// an expected refusal. Other exception types are not caught and end the test.
ProtocolException::errorCode_t protocolError(const std::function<void()>& call, long* parameter = nullptr)
{
    try {
        call();
    } catch (const ProtocolException& e) {
        // An exception without a parameter gives -1, which cannot be mistaken for a batch
        // position, as those count from 0.
        if (parameter)
            *parameter = e.hasParameter() ? e.getParameter() : -1;
        return e.getErrorCode();
    }
    ADD_FAILURE() << "no ProtocolException";
    return ProtocolException::OTHER_ERROR;
}

class EndToEnd : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override
    {
        options = frozenOptions();
        sim.start(options);
        // Writes the port actually in use back into the options, so a later sim.start(options)
        // listens where clients already expect it.
        options.port = sim.port();
        connect(x);
    }

    // Takes the client as an argument because several tests open more than one, and each must use
    // the transport under test.
    void connect(XPlane& client)
    {
        if (GetParam() == Via::TCP)
            client.connectTCP("127.0.0.1", sim.port());
        else
            client.connectLocal(sim.channel());
    }

    // Members are destroyed in reverse order, so the client x goes before the simulator it talks
    // to.
    Options options;
    Simulator sim;
    XPlane x;
};

// Each TEST_P below runs twice, once per transport, with a new fixture each time.
INSTANTIATE_TEST_SUITE_P(Sim, EndToEnd, ::testing::Values(Via::TCP, Via::Local), viaName);

TEST_P(EndToEnd, ScalarsOfEveryType)
{
    EXPECT_EQ(x.getInt(COM1), 12345);
    x.setInt(COM1, 11880);
    EXPECT_EQ(x.getInt(COM1), 11880);
    EXPECT_EQ(sim.datarefs().number(COM1), 11880);

    // 181.25 and, further down, -0.125 have exact binary forms, so plain equality is enough.
    x.setFloat(PSI, 181.25f);
    EXPECT_EQ(x.getFloat(PSI), 181.25f);

    EXPECT_EQ(x.getDouble(LATITUDE), sim.datarefs().number(LATITUDE));
    x.setDouble(LOCAL_X, -0.125);
    EXPECT_EQ(x.getDouble(LOCAL_X), -0.125);

    // Changes the value behind the client's back. The client last saw 11880, so an answer kept
    // from that read would fail here.
    sim.datarefs().setNumber(COM1, 13000);
    EXPECT_EQ(x.getInt(COM1), 13000);
}

TEST_P(EndToEnd, ArraysWithOffsets)
{
    const float throttles[3] = {0.25f, 0.5f, 0.75f};
    // Count 3 and offset 2 fill elements 2, 3 and 4. The reads below expect 0.25 at index 2, 0.75
    // at index 4 and an untouched zero at index 1.
    x.setFloatArray(THROTTLE, throttles, 3, 2);
    float got[8] = {};
    EXPECT_EQ(x.getFloatArray(THROTTLE, got, 8, 0), 8u);
    EXPECT_EQ(got[1], 0.0f);
    EXPECT_EQ(got[2], 0.25f);
    EXPECT_EQ(got[4], 0.75f);
    EXPECT_EQ(sim.datarefs().number(THROTTLE, 3), 0.5);

    // Asking for more than is left gives what is left (engines are arrays
    // of 16, as catalogued).
    float tail[4] = {9, 9, 9, 9};
    // From offset 14 only elements 14 and 15 remain, so the call reports 2 and leaves the rest of
    // the buffer alone: tail[2] keeps its 9.
    EXPECT_EQ(x.getFloatArray(THROTTLE, tail, 4, 14), 2u);
    EXPECT_EQ(tail[2], 9.0f);

    std::size_t length = 0;
    // This form allocates the array and passes ownership to the caller, hence the unique_ptr.
    // Starting at element 3 of 16 leaves 13, and index 0 of the result is element 3, set to 0.5
    // above.
    std::unique_ptr<float[]> all(x.getFloatArray(THROTTLE, length, 3));
    ASSERT_EQ(length, 13u);
    EXPECT_EQ(all[0], 0.5f);

    const int running[2] = {1, 1};
    // Sets the last two flags, 14 and 15. Flag 0 is already 1 in the default data and flag 13
    // stays 0, which pins down both edges of the write.
    x.setIntArray(RUNNING, running, 2, 14);
    std::unique_ptr<int[]> flags(x.getIntArray(RUNNING, length, 0));
    ASSERT_EQ(length, 16u);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[13], 0);
    EXPECT_EQ(flags[15], 1);

    // Writes that run past the end or start beyond it are refused whole.
    const float five[5] = {1, 1, 1, 1, 1};
    // Offset 12 is valid, but 12 + 5 = 17 passes the 16 elements, so the length is what gets
    // blamed.
    EXPECT_EQ(protocolError([&] { x.setFloatArray(THROTTLE, five, 5, 12); }), ProtocolException::INVALID_LENGTH);
    // The offset is checked even when no elements are to be written: 17 lies beyond the end of a
    // 16-element array.
    EXPECT_EQ(protocolError([&] { x.setFloatArray(THROTTLE, five, 0, 17); }), ProtocolException::INVALID_OFFSET);
    EXPECT_EQ(protocolError([&] { x.getFloatArray(THROTTLE, got, 1, 17); }), ProtocolException::INVALID_OFFSET);
    EXPECT_EQ(sim.datarefs().number(THROTTLE, 4), 0.75);
}

TEST_P(EndToEnd, StringsAndByteArrays)
{
    EXPECT_EQ(x.getString(TAILNUM, 0), "N172SP");
    // The offset counts bytes, so starting at 1 drops the C of C172.
    EXPECT_EQ(x.getString(ICAO, 1), "172");
    std::size_t length = 0;
    std::unique_ptr<unsigned char[]> bytes(x.getByteArray(ICAO, length, 0));
    // Unlike getString, the byte form does not stop at the first zero: it returns the whole
    // 40-byte array, terminator and all.
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(std::memcmp(bytes.get(), "C172\0", 5), 0);

    // Read-only in the simulator.
    const char* const uiName = "sim/aircraft/view/acf_ui_name";
    EXPECT_EQ(protocolError([&] { x.setString(uiName, "D-EFGH", 40, 0); }), ProtocolException::OTHER_ERROR);
    EXPECT_EQ(x.getString(uiName, 0), "");

    // A writable byte array of the test's own.
    sim.stop();
    TempDir dir;
    std::string file = dir.path + "/datarefs.json";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The text has exactly eight characters and fills byte[8] with no terminator, so leftovers
        // of it stay visible after the partial write below.
        std::fputs(R"([{"name": "test/text", "type": "byte[8]", "writable": true, "value": "previous"}])", f);
        std::fclose(f);
    }
    options.datarefsFile = file;
    sim.start(options);
    // start has read the file by now. With it gone, the checks below can only be served from the
    // values in memory.
    std::filesystem::remove(file);
    // The client still holds its connection to the stopped run and has to drop it before
    // connecting again.
    x.disconnect();
    connect(x);
    // Length 4 includes the terminating zero, so bytes 2 to 5 become a, b, c and 0. With the old
    // p, r in front and u, s behind, the array reads "prabc", a zero, "us".
    x.setString("test/text", "abc", 4, 2);
    EXPECT_EQ(x.getString("test/text", 0), "prabc");
    // Byte 5 is the terminator itself, so a string read from there is empty although u and s
    // follow it.
    EXPECT_EQ(x.getString("test/text", 5), "");
    unsigned char raw[8];
    EXPECT_EQ(x.getByteArray("test/text", raw, 8, 0), 8u);
    EXPECT_EQ(std::memcmp(raw, "prabc\0us", 8), 0);
}

TEST_P(EndToEnd, RefusalsKeepTheConnectionUsable)
{
    // The refusals run back to back on one connection. If any of them left bytes unread on either
    // side, the next answer would be misread and the final getInt would not give 12345.
    EXPECT_EQ(protocolError([&] { x.getInt("sim/no/such/dataref"); }), ProtocolException::UNKNOWN_DATAREF);
    EXPECT_EQ(protocolError([&] { x.getFloat(COM1); }), ProtocolException::INVALID_TYPE);
    EXPECT_EQ(protocolError([&] { x.setDouble(LATITUDE, 0); }), ProtocolException::OTHER_ERROR);
    EXPECT_EQ(protocolError([&] { x.showMessage("late", -2); }), ProtocolException::INVALID_DURATION);
    float none[1];
    EXPECT_EQ(protocolError([&] { x.getFloatArray(COM1, none, 1, 0); }), ProtocolException::INVALID_TYPE);
    EXPECT_EQ(x.getInt(COM1), 12345);
}

TEST_P(EndToEnd, UnregisteredBatches)
{
    MultiSetter& setter = x.createMultiSetter();
    std::size_t com = setter.addInt(COM1);
    // Count 2 and offset 1 make this entry stand for throttle elements 1 and 2. The offset passed
    // to setFloatArray below is relative to the entry, so t[1] ends up in element 2.
    std::size_t thr = setter.addFloatArray(THROTTLE, 2, 1);
    std::size_t x2 = setter.addDouble(LOCAL_X);
    setter.setInt(com, 12500);
    const float t[2] = {0.1f, 0.2f};
    setter.setFloatArray(thr, t, 2, 0);
    setter.setDouble(x2, 42.5);
    setter.execute();
    // execute works without a registration and does not create one.
    EXPECT_FALSE(setter.isRegistered());
    EXPECT_EQ(sim.datarefs().number(COM1), 12500);
    EXPECT_FLOAT_EQ(static_cast<float>(sim.datarefs().number(THROTTLE, 2)), 0.2f);

    MultiGetter& getter = x.createMultiGetter();
    std::size_t g0 = getter.addInt(COM1);
    std::size_t g1 = getter.addFloatArray(THROTTLE, 3, 0);
    std::size_t g2 = getter.addByteArray(ICAO, 10, 0);
    std::size_t g3 = getter.addDouble(LOCAL_X);
    getter.execute();
    EXPECT_EQ(getter.getInt(g0), 12500);
    // This entry starts at element 0, so index 1 is the element that received 0.1 from the setter.
    EXPECT_EQ(getter.getFloatArray(g1, 0)[1], 0.1f);
    EXPECT_EQ(getter.getString(g2, 0), "C172");
    EXPECT_EQ(getter.getDouble(g3), 42.5);
}

TEST_P(EndToEnd, RegisteredBatches)
{
    // The client object hands out a reference and keeps the batch itself, so the tests never
    // delete one; destroyMultiBuffer gives a batch back early.
    MultiGetter& getter = x.createMultiGetter();
    std::size_t com = getter.addInt(COM1);
    std::size_t n1 = getter.addFloatArray(N1, 8, 0);
    getter.registerInXPlane();
    EXPECT_EQ(getter.getRegistrationID(), 0);

    MultiSetter& setter = x.createMultiSetter();
    std::size_t sCom = setter.addInt(COM1);
    std::size_t sN1 = setter.addFloatArray(N1, 2, 6);
    setter.registerInXPlane();
    // Getters and setters draw from one sequence of IDs: the getter took 0, so the setter gets 1.
    EXPECT_EQ(setter.getRegistrationID(), 1);

    // New values in each round show that a registered batch carries current data and not what it
    // held when registered. Round 2 writes 12002 and 2.5.
    for (int round = 0; round < 3; ++round) {
        setter.setInt(sCom, 12000 + round);
        const float v[2] = {float(round), float(round) + 0.5f};
        // The setter entry covers elements 6 and 7, so v[1] arrives in element 7, which the getter
        // reads as index 7 of its eight.
        setter.setFloatArray(sN1, v, 2, 0);
        setter.execute();
        getter.execute();
        EXPECT_EQ(getter.getInt(com), 12000 + round);
        EXPECT_EQ(getter.getFloatArray(n1, 0)[7], float(round) + 0.5f);
    }

    getter.unregisterFromXPlane();
    EXPECT_FALSE(getter.isRegistered());
    getter.execute(); // now unregistered, still answers
    EXPECT_EQ(getter.getInt(com), 12002);
}

TEST_P(EndToEnd, BatchesLargerThanABufferArriveWhole)
{
    MultiSetter& setter = x.createMultiSetter();
    MultiGetter& getter = x.createMultiGetter();
    const int entries = 3000; // far beyond one 4096-byte buffer either way
    // Each turn adds one setter entry but two getter entries, so in the getter the int of turn i
    // has index 2i and the array has 2i + 1.
    for (int i = 0; i < entries; ++i) {
        setter.addFloatArray(THROTTLE, 1, static_cast<std::size_t>(i % 8));
        getter.addInt(COM1);
        getter.addFloatArray(THROTTLE, 8, 0);
    }
    for (int i = 0; i < entries; ++i) {
        const float v = static_cast<float>(i % 8) / 10;
        // v ends with each turn, long before execute, so the setter has to take the value over
        // during this call.
        setter.setFloatArray(static_cast<std::size_t>(i), &v, 1, 0);
    }
    setter.execute();
    getter.execute();
    // Repeats the read as a registered batch, so the large exchange is covered with and without an
    // ID.
    getter.registerInXPlane();
    getter.execute();
    // With 3000 turns the last two entries are 5998 and 5999. Checking the very end shows that
    // nothing was lost or shifted on the way; a single missing byte would disturb these values.
    EXPECT_EQ(getter.getInt(2 * entries - 2), 12345);
    EXPECT_FLOAT_EQ(getter.getFloatArray(2 * entries - 1, 0)[7], 0.7f);
}

TEST_P(EndToEnd, BatchWithAnUnknownDatarefNamesItsPosition)
{
    MultiGetter& getter = x.createMultiGetter();
    getter.addInt(COM1);
    getter.addFloat(PSI);
    getter.addFloat("sim/no/such/dataref");
    long position = 0;
    EXPECT_EQ(protocolError([&] { getter.registerInXPlane(); }, &position), ProtocolException::UNKNOWN_DATAREF);
    // Positions count from 0, so the third entry is reported as 2.
    EXPECT_EQ(position, 2);
    EXPECT_FALSE(getter.isRegistered());
    // The failed registration leaves the batch unregistered but usable, so execute tries it anyway
    // and meets the same refusal at the same position.
    EXPECT_EQ(protocolError([&] { getter.execute(); }, &position), ProtocolException::UNKNOWN_DATAREF);
    EXPECT_EQ(position, 2);

    MultiSetter& setter = x.createMultiSetter();
    setter.addInt(COM1);
    setter.addDouble(LATITUDE); // read-only: the whole batch is refused
    setter.setInt(0, 1);
    EXPECT_EQ(protocolError([&] { setter.execute(); }), ProtocolException::OTHER_ERROR);
    // COM1 comes before the read-only entry in the batch, yet keeps its old value: the batch is
    // checked as a whole before anything is written.
    EXPECT_EQ(sim.datarefs().number(COM1), 12345);
}

TEST_P(EndToEnd, ClientsKeepTheirOwnRegistrations)
{
    XPlane other;
    connect(other);
    MultiGetter& mine = x.createMultiGetter();
    mine.addInt(COM1);
    mine.registerInXPlane();
    MultiGetter& theirs = other.createMultiGetter();
    // The two batches differ in layout, so answering one connection with the other's registration
    // would show up in the values.
    theirs.addFloatArray(THROTTLE, 1, 0);
    theirs.addInt(COM1);
    theirs.registerInXPlane();
    // IDs are never given twice in a run, whichever connection asks.
    EXPECT_EQ(mine.getRegistrationID(), 0);
    EXPECT_EQ(theirs.getRegistrationID(), 1);

    sim.datarefs().setNumber(COM1, 12222);
    mine.execute();
    theirs.execute();
    EXPECT_EQ(mine.getInt(0), 12222);
    // 0.8 is the default for the first throttle element.
    EXPECT_FLOAT_EQ(theirs.getFloatArray(0, 0)[0], 0.8f);
    EXPECT_EQ(theirs.getInt(1), 12222);

    // Unregistering on one connection leaves the other's batch alone.
    mine.unregisterFromXPlane();
    theirs.execute();
    EXPECT_EQ(theirs.getInt(1), 12222);
}

TEST_P(EndToEnd, Hotkeys)
{
    const unsigned short codes[3] = {42, 7, 1000};
    x.registerHotkeys(codes, 3);
    // Filled with 9 so that untouched slots would show. The fourth slot has no hotkey behind it
    // and must still come back as 0.
    unsigned char states[4] = {9, 9, 9, 9};
    x.queryHotkeys(states, 4);
    EXPECT_EQ(std::vector<unsigned char>(states, states + 4), (std::vector<unsigned char>{0, 0, 0, 0}));
    sim.pressHotkey(42);
    sim.pressHotkey(1000);
    x.queryHotkeys(states, 4);
    // States follow the order of registration, not the size of the codes: 42 is slot 0, 7 is slot
    // 1 and 1000 is slot 2.
    EXPECT_EQ(std::vector<unsigned char>(states, states + 4), (std::vector<unsigned char>{1, 0, 1, 0}));
    // The query above consumed the presses, so asking again without a new press gives zeros.
    x.queryHotkeys(states, 3);
    EXPECT_EQ(std::vector<unsigned char>(states, states + 3), (std::vector<unsigned char>{0, 0, 0}));
    x.unregisterHotkeys();
    // With no hotkeys registered the press has nowhere to go, and the query still succeeds with
    // zeros.
    sim.pressHotkey(42);
    x.queryHotkeys(states, 2);
    EXPECT_EQ(std::vector<unsigned char>(states, states + 2), (std::vector<unsigned char>{0, 0}));
}

TEST_P(EndToEnd, Services)
{
    int a = 0, b = 0, c = 0;
    x.getVersions(a, b, c);
    EXPECT_EQ(a, 12100);
    EXPECT_EQ(b, 410);
    EXPECT_EQ(c, 1);
    x.reloadPlugins();
    EXPECT_EQ(sim.reloads(), 1);
    x.showMessage("hello from the test", 3.0f);
    // Comparing the whole list also shows that the message arrived exactly once.
    EXPECT_EQ(sim.messages(), std::vector<std::string>{"hello from the test"});
    // No situation directory was given.
    EXPECT_EQ(protocolError([&] { x.saveSituation("here.sit"); }), ProtocolException::OTHER_ERROR);
}

TEST_P(EndToEnd, ValuesMoveWithTheFlight)
{
    double lat = x.getDouble(LATITUDE);
    float time = x.getFloat(RUN_TIME);
    float n1[8];
    x.getFloatArray(N1, n1, 8, 0);
    // Simulated time moves by the amount given here, which is why the running time can be expected
    // at exactly two seconds more.
    sim.advance(2.0);
    EXPECT_NE(x.getDouble(LATITUDE), lat);
    EXPECT_FLOAT_EQ(x.getFloat(RUN_TIME), time + 2.0f);
    float later[8];
    x.getFloatArray(N1, later, 8, 0);
    EXPECT_NE(later[0], n1[0]);
    EXPECT_EQ(later[1], 0.0f); // a single engine

    // Set through the store because clients may not write this dataref. While it is 1, advance
    // must leave the position exactly as it was.
    sim.datarefs().setNumber("sim/time/paused", 1);
    lat = x.getDouble(LATITUDE);
    sim.advance(2.0);
    EXPECT_EQ(x.getDouble(LATITUDE), lat);
}

TEST_P(EndToEnd, ADroppedClientLeavesTheOthersServed)
{
    // A raw client that sends half a request and goes away.
    std::unique_ptr<RawClient> raw(GetParam() == Via::TCP ? new RawClient(sim.port()) : new RawClient(sim.channel()));
    ASSERT_TRUE(raw->connected());
    const unsigned char half[] = {COMMAND_SET_SINGLE, 30, 's', 'i', 'm'};
    ASSERT_TRUE(raw->sendAll(half, sizeof half));

    XPlane other;
    connect(other);
    MultiGetter& g = other.createMultiGetter();
    g.addInt(COM1);
    g.registerInXPlane();
    raw->close();
    EXPECT_TRUE(sim.waitClients(2));

    x.disconnect(); // and a library client that leaves
    EXPECT_TRUE(sim.waitClients(1));
    // The registration was made while the raw client was still connected and must outlive both
    // departures.
    g.execute();
    EXPECT_EQ(g.getInt(0), 12345);
    EXPECT_EQ(other.getInt(COM1), 12345);
}

TEST_P(EndToEnd, AnUnknownCommandIsAnsweredBeforeTheConnectionEnds)
{
    // The answer written just before closing must still arrive.
    std::unique_ptr<RawClient> raw(GetParam() == Via::TCP ? new RawClient(sim.port()) : new RawClient(sim.channel()));
    ASSERT_TRUE(raw->connected());
    // The extra bytes after the unknown command matter: closing a TCP socket with unread input can
    // send a reset, which may discard an answer still on its way.
    const unsigned char unknown[] = {0xEE, 1, 2, 3};
    ASSERT_TRUE(raw->sendAll(unknown, sizeof unknown));
    EXPECT_EQ(raw->receiveByte(), RESULT_INVALID_COMMAND);
    // After the single answer byte nothing more may come, just the end of the connection.
    EXPECT_EQ(raw->receiveByte(), -1);
    EXPECT_EQ(x.getInt(COM1), 12345);
}

TEST_P(EndToEnd, TextsPastTheStandInsBoundsAreRefusedInStep)
{
    // Longer than any name the stand-in looks up, but read whole: simply
    // unknown, every time, and the connection goes on.
    for (std::size_t length : {std::size_t(5000), std::size_t(70000), std::size_t(1) << 20}) {
        std::string name(length, 'a');
        // Repeating the request would bring out a name that was read only in part, as its
        // remaining bytes would be taken for the next command.
        for (int round = 0; round < 10; ++round)
            EXPECT_EQ(protocolError([&] { x.getInt(name.c_str()); }), ProtocolException::UNKNOWN_DATAREF) << length;
        EXPECT_EQ(protocolError([&] { x.setInt(name.c_str(), 1); }), ProtocolException::UNKNOWN_DATAREF) << length;
        MultiGetter& batch = x.createMultiGetter();
        batch.addInt(COM1);
        batch.addInt(name);
        long position = -1;
        EXPECT_EQ(protocolError([&] { batch.registerInXPlane(); }, &position), ProtocolException::UNKNOWN_DATAREF);
        EXPECT_EQ(position, 1);
        // Released in each turn so that batches with very long names do not pile up in the client.
        x.destroyMultiBuffer(batch);
    }
    std::string message(70000, 'm');
    EXPECT_EQ(protocolError([&] { x.showMessage(message.c_str(), 1); }), ProtocolException::OTHER_ERROR);
    EXPECT_EQ(protocolError([&] { x.saveSituation(message.c_str()); }), ProtocolException::OTHER_ERROR);
    // The oversized texts above must also have been consumed in full for this answer to line up.
    EXPECT_EQ(x.getInt(COM1), 12345);
}

TEST_P(EndToEnd, ARequestPastEveryBoundIsReadBeforeTheAnswerAndTheClose)
{
    // Larger than any request may be: answered and the connection closed,
    // but only after the stand-in has taken in what was sent, so the
    // answer arrives every time instead of a reset.
    std::string name(Session::maxRequestBytes + 1, 'a');
    for (int round = 0; round < 3; ++round) {
        // A new client in each round, because the connection does not survive the refusal. The
        // fixture's own client stays connected throughout and must still be served at the end.
        XPlane client;
        connect(client);
        EXPECT_EQ(protocolError([&] { client.getInt(name.c_str()); }), ProtocolException::UNKNOWN_DATAREF);
        EXPECT_THROW(client.getInt(COM1), IOException);
    }
    EXPECT_EQ(x.getInt(COM1), 12345);
}

TEST_P(EndToEnd, ManyClientsConnectingAtOnceAreAllServed)
{
    // More at once than the local channel has listening at any moment (one
    // pipe instance on Windows): the others wait their turn, none is lost.
    const int count = 48;
    // Both vectors get their full size before any thread starts, and each thread writes just its
    // own index, so no lock is needed.
    std::vector<int> got(count, -1);
    std::vector<std::string> failed(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // i is captured by value because the loop goes on changing it; the rest is captured by
        // reference, so the threads must be joined before this scope ends.
        threads.emplace_back([&, i] {
            try {
                XPlane client;
                connect(client);
                for (int round = 0; round < 3; ++round)
                    got[i] = client.getInt(COM1);
            } catch (const std::exception& e) {
                // An exception leaving a thread function would terminate the whole test program,
                // so it is kept as text and checked after the join.
                failed[i] = e.what();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(got[i], 12345) << "client " << i;
        EXPECT_EQ(failed[i], "") << "client " << i;
    }
    EXPECT_TRUE(sim.waitClients(1));
}

TEST_P(EndToEnd, ARegisteredBatchSurvivesARestart)
{
    MultiGetter& getter = x.createMultiGetter();
    getter.addInt(COM1);
    getter.addByteArray(TAILNUM, 8, 0);
    // Created second but registered first, so it gets ID 0 and the getter 1. The order of creation
    // and the order of IDs differ on purpose of the check below: each batch must find its own
    // layout again after the restart.
    MultiGetter& earlier = x.createMultiGetter();
    earlier.addInt(COM1);
    earlier.registerInXPlane();
    getter.registerInXPlane();
    EXPECT_EQ(getter.getRegistrationID(), 1);
    getter.execute();

    x.disconnect();
    sim.stop();
    sim.start(options); // same port and channel, fresh values
    ASSERT_EQ(sim.port(), options.port);
    // Differs from the default 12345 and from anything read before, so the reads below must come
    // from the new run.
    sim.datarefs().setNumber(COM1, 12710);
    connect(x);
    // Connecting again is enough: the test does not call registerInXPlane a second time, yet both
    // batches count as registered and execute.
    EXPECT_TRUE(getter.isRegistered());
    EXPECT_TRUE(earlier.isRegistered());
    getter.execute();
    EXPECT_EQ(getter.getInt(0), 12710);
    EXPECT_EQ(getter.getString(1, 0), "N172SP");
    earlier.execute();
    EXPECT_EQ(earlier.getInt(0), 12710);
}

TEST(SimulatorSituations, SavedOnlyInsideTheirDirectory)
{
    TempDir situations;
    const std::string dir = situations.path;
    Simulator sim;
    Options o = frozenOptions();
    o.situationsDir = dir;
    sim.start(o);
    XPlane x;
    x.connectTCP("127.0.0.1", sim.port());
    x.setInt(COM1, 12900);
    x.saveSituation("cruise.sit");
    // Covers the two ways out of the directory, climbing with .. and an absolute path.
    EXPECT_EQ(protocolError([&] { x.saveSituation("../escape.sit"); }), ProtocolException::OTHER_ERROR);
    EXPECT_EQ(protocolError([&] { x.saveSituation("/tmp/escape.sit"); }), ProtocolException::OTHER_ERROR);
    x.disconnect();
    sim.stop();

    // A saved situation serves again as a dataref file.
    o.datarefsFile = dir + "/cruise.sit";
    sim.start(o);
    x.connectTCP("127.0.0.1", sim.port());
    EXPECT_EQ(x.getInt(COM1), 12900);
    EXPECT_EQ(x.getString(ICAO, 0), "C172");
    EXPECT_FALSE(exists(dir + "/../escape.sit"));
}

TEST(SimulatorStart, RefusesTakenEndpoints)
{
    Simulator first, second;
    Options o = frozenOptions();
    first.start(o);
    Options sameChannel = frozenOptions();
    // Just the channel is made to match here, and just the port in the next attempt, so each
    // collision is tested separately.
    sameChannel.channel = first.channel();
    EXPECT_THROW(second.start(sameChannel), std::runtime_error);
    Options samePort = frozenOptions();
    samePort.port = first.port();
    EXPECT_THROW(second.start(samePort), std::runtime_error);
    EXPECT_FALSE(second.running());
    // Nothing of the failed attempt is left holding the channel.
    first.stop();
    // The same object that failed twice must start now, using the channel that the first simulator
    // has released.
    second.start(sameChannel);
    EXPECT_TRUE(second.running());
}

} // namespace
