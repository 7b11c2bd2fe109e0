// The tool's time limit and --reconnect against the stand-in: a stalled
// stand-in is named within the limit, and watch and hotkeys keep going
// through a stand-in that is stopped and started again.

#include "StandIn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using namespace tarvo::test;
using std::chrono::milliseconds;

namespace {

const char* const COM1 = "sim/cockpit/radios/com1_freq_hz";

class StayingTest : public ::testing::Test {
protected:
    std::vector<std::string> local() const { return {"--channel", sim.channel()}; }

    // Stops the stand-in, leaves it down a while, and starts it again on the
    // same channel with fresh datarefs.
    void restart(milliseconds down)
    {
        tarvo::sim::Options o;
        o.tcp = false;
        o.channel = sim.channel();
        sim.sim().stop();
        std::this_thread::sleep_for(down);
        sim.sim().start(o);
    }

    StandIn sim;
};

TEST_F(StayingTest, StalledStandInIsNamedWithinTheLimit)
{
    sim.sim().stall(true);
    auto start = std::chrono::steady_clock::now();
    RunResult r = tool(local(), {"--timeout-ms", "300", "get", std::string(COM1) + ":int"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("no answer from "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(sim.channel()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--timeout-ms sets how long to wait (now 300 ms"), std::string::npos) << r.err;
    EXPECT_LT(took, milliseconds(5000)) << "the limit, not the default, decides";
}

// watch and hotkeys end by their --timeout even in a request that hangs, long
// before the default time limit.
TEST_F(StayingTest, TimeoutBoundsAStuckRequest)
{
    const std::vector<std::vector<std::string>> commands = {
        {"watch", std::string(COM1) + ":int", "--count", "2", "--timeout", "1"},
        {"hotkeys", "1", "--timeout", "1"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        // Stalled once the command is under way: watch's first tick takes two
        // answers (the batch's registration and its first reading).
        if (command[0] == "watch")
            sim.sim().stallAfter(2);
        else
            sim.sim().stall(true);
        auto start = std::chrono::steady_clock::now();
        Child child([&] {
            std::vector<std::string> argv{TARVO_TOOL_PATH, "--channel", sim.channel(), "--timeout-ms", "30000"};
            argv.insert(argv.end(), command.begin(), command.end());
            return argv;
        }());
        if (command[0] == "watch") {
            EXPECT_EQ(child.readLine(), std::string(COM1) + "=12345");
        }
        EXPECT_EQ(child.wait(), 3) << child.err();
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000 + 2500));
        EXPECT_NE(child.err().find("no answer from "), std::string::npos) << child.err();
        sim.sim().stall(false);
    }
}

TEST_F(StayingTest, TimeLimitIsAWholeNumberOfMilliseconds)
{
    for (const char* bad : {"-1", "1.5", "x", "99999999999"}) {
        RunResult r = tool(local(), {"--timeout-ms", bad, "get", std::string(COM1) + ":int"});
        EXPECT_EQ(r.code, 2) << bad << ": " << r.err;
    }
    RunResult none = tool(local(), {"get", std::string(COM1) + ":int", "--timeout-ms", "0"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out, "12345\n");
}

TEST_F(StayingTest, WatchWithReconnectKeepsGoingThroughARestart)
{
    Child watch({TARVO_TOOL_PATH, "--channel", sim.channel(), "watch", std::string(COM1) + ":int", "--rate", "20",
                 "--count", "40", "--reconnect"});
    std::string before = watch.readLine();
    EXPECT_EQ(before, std::string(COM1) + "=12345");
    restart(milliseconds(600));
    sim.sim().datarefs().setNumber(COM1, 11880);
    std::string line;
    for (int i = 0; i < 60 && line != std::string(COM1) + "=11880" && !watch.eof(); ++i)
        line = watch.readLine();
    EXPECT_EQ(line, std::string(COM1) + "=11880") << watch.out() << watch.err();
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_NE(watch.err().find("connection lost; retrying in "), std::string::npos) << watch.err();
    EXPECT_NE(watch.err().find("reconnected"), std::string::npos) << watch.err();
    std::size_t ticks = 0;
    for (std::size_t at = 0; (at = watch.out().find(COM1, at)) != std::string::npos; ++at)
        ++ticks;
    EXPECT_EQ(ticks, 40u) << "every tick counts once, none lost to the restart";
}

// Under --json the notices are objects of the errors' schema, on stderr.
TEST_F(StayingTest, ReconnectNoticesAreJsonUnderJson)
{
    Child watch({TARVO_TOOL_PATH, "--channel", sim.channel(), "--json", "watch", std::string(COM1) + ":int", "--rate",
                 "20", "--count", "30", "--reconnect"});
    ASSERT_NE(watch.readLine(), "");
    restart(milliseconds(600));
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    std::set<std::string> codes;
    std::istringstream err(watch.err());
    for (std::string line; std::getline(err, line);) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        EXPECT_EQ(j.size(), 7u) << line;
        EXPECT_EQ(j["level"], "notice") << line;
        EXPECT_EQ(j["command"], "watch") << line;
        EXPECT_TRUE(j["exit"].is_null() && j["system_code"].is_null()) << line;
        codes.insert(j["code"].get<std::string>());
    }
    EXPECT_EQ(codes, (std::set<std::string>{"reconnecting", "reconnected"})) << watch.err();
}

TEST_F(StayingTest, HotkeysWithReconnectAreRegisteredAgain)
{
    Child hotkeys({TARVO_TOOL_PATH, "--channel", sim.channel(), "hotkeys", "0x70", "--count", "1", "--rate", "50",
                   "--reconnect"});
    // Registered once the tool says it waits (stdout stays empty till a press).
    for (int i = 0; i < 200 && hotkeys.err().find("waiting for hotkeys") == std::string::npos && !hotkeys.eof(); ++i)
        hotkeys.readLine(milliseconds(50));
    ASSERT_NE(hotkeys.err().find("waiting for hotkeys"), std::string::npos) << hotkeys.err();
    restart(milliseconds(300));
    // Pressed until seen: a press before the tool registered again goes unnoticed.
    std::string line;
    for (int i = 0; i < 200 && line.empty() && !hotkeys.eof(); ++i) {
        sim.sim().pressHotkey(0x70);
        line = hotkeys.readLine(milliseconds(50));
    }
    EXPECT_EQ(line, "hotkey 112 pressed") << hotkeys.err();
    EXPECT_EQ(hotkeys.wait(), 0) << hotkeys.err();
    EXPECT_NE(hotkeys.err().find("reconnected"), std::string::npos) << hotkeys.err();
}

TEST_F(StayingTest, WithoutReconnectALostConnectionEndsTheWatch)
{
    Child watch({TARVO_TOOL_PATH, "--channel", sim.channel(), "watch", std::string(COM1) + ":int", "--rate", "20"});
    EXPECT_EQ(watch.readLine(), std::string(COM1) + "=12345");
    sim.sim().dropClients();
    EXPECT_EQ(watch.wait(), 3) << watch.err();
}

#ifndef _WIN32
// The first SIGTERM ends a command whose request hangs, without a second.
TEST_F(StayingTest, FirstSignalEndsAHangingRequest)
{
    Child watch({TARVO_TOOL_PATH, "--channel", sim.channel(), "--timeout-ms", "0", "watch", std::string(COM1) + ":int",
                 "--rate", "20"});
    EXPECT_EQ(watch.readLine(), std::string(COM1) + "=12345");
    sim.sim().stall(true);
    std::this_thread::sleep_for(milliseconds(300)); // now inside a request that waits for ever
    auto start = std::chrono::steady_clock::now();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(milliseconds(3000)), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}
#endif

} // namespace
