// tarvo-sim as a program: its one line, taken endpoints, its input.

#include "Program.h"

#include <gtest/gtest.h>
#include <tarvo/XPlane.h>

#include <string>

using namespace tarvo::sim::test;

namespace {

TEST(Program, TakenPortOrChannelIsAnError)
{
    Program first({"--port", "0", "--channel", programChannel()});
    std::string line = first.line();
    EXPECT_EQ(line.rfind("tarvo-sim: serving tcp 127.0.0.1:", 0), 0u) << line;
    EXPECT_NE(line.find("and local channel \"" + programChannel() + "\""), std::string::npos) << line;
    unsigned port = portOf(line);
    ASSERT_GT(port, 0u) << line;

    Program samePort({"--port", std::to_string(port), "--no-channel"});
    std::string why = samePort.line();
    EXPECT_NE(why.find("taken"), std::string::npos) << why;
    EXPECT_EQ(samePort.wait(), 1);

    Program sameChannel({"--no-tcp", "--channel", programChannel()});
    why = sameChannel.line();
    EXPECT_NE(why.find("taken"), std::string::npos) << why;
    EXPECT_EQ(sameChannel.wait(), 1);

    first.type("quit\n");
    EXPECT_EQ(first.line(), "tarvo-sim: stopping on " + std::string(quitStop));
    EXPECT_EQ(first.wait(), 0);
}

TEST(Program, PressesHotkeysFromItsInputAndLogsRequests)
{
    Program sim({"--port", "0", "--no-channel", "--verbose"});
    unsigned port = portOf(sim.line());
    ASSERT_GT(port, 0u);
    tarvo::XPlane x;
    x.connectTCP("127.0.0.1", static_cast<unsigned short>(port));
    const unsigned short code = 42;
    x.registerHotkeys(&code, 1);
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1 connected over tcp");
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1: REGISTER_HOTKEYS 42 -> OK");
    sim.type("press 42\n");
    EXPECT_EQ(sim.line(), "tarvo-sim: pressed hotkey 42");
    unsigned char state = 0;
    x.queryHotkeys(&state, 1);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1: QUERY_HOTKEYS -> OK");
    EXPECT_THROW(x.getInt("sim/no/such"), tarvo::ProtocolException);
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1: GET_SINGLE sim/no/such -> UNKNOWN_DATAREF");
    sim.type("quit\n");
    EXPECT_EQ(sim.wait(), 0);
}

TEST(Program, BadCommandLinesAreUsageErrors)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--channel", ""}, {"--port", "70000"}, {"--port", "x"}, {"--bogus"}, {"--situations", "/nonexistent/dir"},
    };
    for (const auto& args : cases) {
        Program sim(args);
        std::string why = sim.line();
        EXPECT_FALSE(why.empty()) << args[0];
        EXPECT_EQ(sim.wait(), 2) << args[0] << " " << why;
    }
    Program empty({"--channel", "", "--no-tcp"});
    EXPECT_NE(empty.line().find("--channel: the channel name must not be empty"), std::string::npos);
    EXPECT_EQ(empty.wait(), 2);
}

TEST(Program, HelpListsTheExitCodes)
{
    Program sim({"--help"});
    std::string all;
    for (int i = 0; i < 100 && all.find("2  usage error") == std::string::npos; ++i)
        all += sim.line() + "\n";
    EXPECT_EQ(sim.wait(), 0);
    for (const char* code : {"0  stopped", "1  could not start", "2  usage error"})
        EXPECT_NE(all.find(code), std::string::npos) << all;
}

TEST(Program, BadDatarefFileIsAnError)
{
    Program sim({"--port", "0", "--no-channel", "--datarefs", "/nonexistent/datarefs.json"});
    std::string why = sim.line();
    EXPECT_NE(why.find("/nonexistent/datarefs.json"), std::string::npos) << why;
    EXPECT_EQ(sim.wait(), 1);
}

} // namespace
