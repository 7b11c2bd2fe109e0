// tarvo-sim as a program: its one line, taken endpoints, its input.

#include "Program.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <tarvo/Version.h>
#include <tarvo/XPlane.h>

#include <fstream>
#include <string>
#include <vector>

using namespace tarvo::sim::test;

namespace {

// Runs tarvo-sim as a child process and judges it from outside, by the lines it prints, its
// reaction to typed commands and its exit code. Output is read in the order it was printed, so a
// test has to take each line before it can check the next. Runs that need a TCP port ask for port
// 0 and read the real one from the serving line. Exit code 0 stands for a requested stop or
// finished output, 1 for a failed start and 2 for a usage error.
TEST(Program, TakenPortOrChannelIsAnError)
{
    Program first({"--port", "0", "--channel", programChannel()});
    std::string line = first.line();
    EXPECT_EQ(line.rfind("tarvo-sim: serving tcp 127.0.0.1:", 0), 0u) << line;
    EXPECT_NE(line.find("and local channel \"" + programChannel() + "\""), std::string::npos) << line;
    unsigned port = portOf(line);
    ASSERT_GT(port, 0u) << line;

    // Each later run asks for one endpoint only, so the message and exit code 1 can come only from
    // the endpoint under test.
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
    // Reading this line first gives the port and also makes sure the program is serving before the
    // client connects.
    unsigned port = portOf(sim.line());
    ASSERT_GT(port, 0u);
    tarvo::XPlane x;
    x.connectTCP("127.0.0.1", static_cast<unsigned short>(port));
    const unsigned short code = 42;
    x.registerHotkeys(&code, 1);
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1 connected over tcp");
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1: REGISTER_HOTKEYS 42 -> OK");
    sim.type("press 42\n");
    // Waiting for this line makes sure the press has been handled; a query sent earlier could
    // still find the state 0.
    EXPECT_EQ(sim.line(), "tarvo-sim: pressed hotkey 42");
    unsigned char state = 0;
    x.queryHotkeys(&state, 1);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1: QUERY_HOTKEYS -> OK");
    // The refusal reaches the caller as an exception, and the log names the dataref together with
    // the status.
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
    // With TCP off the channel would be the only endpoint, yet an empty name is still a usage
    // error and not a request to do without it.
    Program empty({"--channel", "", "--no-tcp"});
    EXPECT_NE(empty.line().find("--channel: the channel name must not be empty"), std::string::npos);
    EXPECT_EQ(empty.wait(), 2);
}

TEST(Program, BadValuesAreExplained)
{
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--port", "99999"}, "tarvo-sim: --port: give a port from 0 to 65535 (0: any free port), not 99999"},
        {{"--bind", "::1"}, "tarvo-sim: --bind: ::1: IPv6 is not supported; give an IPv4 address to listen on"},
        {{"--replay", dir.path}, "tarvo-sim: --replay: " + dir.path + " is a folder; give a file written by tarvo record"},
    };
    for (const auto& c : cases) {
        Program sim(c.args);
        std::string why = sim.line();
        // rfind with position 0 matches only at the start, so more text may follow the expected
        // words.
        EXPECT_EQ(why.rfind(c.says, 0), 0u) << why;
        EXPECT_EQ(sim.wait(), 2) << why;
    }
}

TEST(Program, VersionIsTheLibrarysRelease)
{
    Program sim({"--version"});
    EXPECT_EQ(sim.line(), std::string("tarvo-sim ") + TARVO_VERSION_STRING);
    EXPECT_EQ(sim.wait(), 0);
}

TEST(Program, HelpListsTheExitCodes)
{
    Program sim({"--help"});
    std::string all;
    // Stops at the last exit code looked for. The bound of 100 lines ends the loop when the text
    // never comes.
    for (int i = 0; i < 100 && all.find("2  usage error") == std::string::npos; ++i)
        all += sim.line() + "\n";
    EXPECT_EQ(sim.wait(), 0);
    for (const char* code : {"0  stopped", "1  could not start", "2  usage error"})
        EXPECT_NE(all.find(code), std::string::npos) << all;
}

// Every line read, so that the program is never stuck on a full pipe.
std::vector<std::string> allLines(Program& program)
{
    std::vector<std::string> lines;
    // An empty line counts as the end of the output, so this suits only output without blank lines
    // in between.
    for (std::string line; !(line = program.line()).empty();)
        lines.push_back(line);
    return lines;
}

TEST(Program, ListsWhatItWouldServeAndExits)
{
    // A catalogue of two keeps the list short.
    TempDir dir;
    const std::string catalog = dir.path + "/DataRefs.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program reads it.
    std::ofstream(catalog) << "2 1210 Fri Apr 17 17:19:01 2026\n\n"
                              "sim/flightmodel/position/latitude\tdouble\tn\tdegrees\tThe latitude\t\n"
                              "sim/cockpit2/engine/actuators/throttle_ratio\tfloat[16]\ty\tratio\tThrottles\t\n";
    Program text({"--list", "--catalog", catalog});
    std::vector<std::string> lines = allLines(text);
    EXPECT_EQ(text.wait(), 0);
    ASSERT_EQ(lines.size(), 2u);
    // The blanks around each part make it match a whole column, whatever the column widths are.
    for (const char* part : {"sim/flightmodel/position/latitude ", " double ", " 1 ", " read-only"})
        EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
    for (const char* part : {"sim/cockpit2/engine/actuators/throttle_ratio ", " float-array ", " 16 ", " writable"})
        EXPECT_NE(lines[1].find(part), std::string::npos) << lines[1];

    Program json({"--list", "--json", "--catalog", catalog});
    lines = allLines(json);
    EXPECT_EQ(json.wait(), 0);
    // One line for each of the two datarefs, between the lines of the opening and closing
    // brackets.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[");
    EXPECT_EQ(lines[1].rfind(" {\"name\":\"sim/flightmodel/position/latitude\",\"type\":\"double\",", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[3], "]");

    Program bad({"--list", "--datarefs", "/nonexistent/datarefs.json"});
    EXPECT_NE(bad.line().find("/nonexistent/datarefs.json"), std::string::npos);
    // A dataref file that cannot be read gives 1 also with --list, unlike the bad option values
    // above, which give 2.
    EXPECT_EQ(bad.wait(), 1);
}

TEST(Program, BadDatarefFileIsAnError)
{
    // A free port and no channel rule out a taken endpoint as the reason for exit code 1.
    Program sim({"--port", "0", "--no-channel", "--datarefs", "/nonexistent/datarefs.json"});
    std::string why = sim.line();
    EXPECT_NE(why.find("/nonexistent/datarefs.json"), std::string::npos) << why;
    EXPECT_EQ(sim.wait(), 1);
}

} // namespace
