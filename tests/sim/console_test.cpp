// Lines typed at the stand-in's terminal: numbers read as the tool reads
// them, and values that do not fit refused.

#include "SimFixture.h"
#include "TempDir.h"
#include "sim/Console.h"

#include <fstream>

using namespace tarvo::sim;
using namespace tarvo::sim::test;

namespace {

class ConsoleTest : public ::testing::Test {
protected:
    ConsoleTest()
    {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before start() reads it. Only c/int is marked writable, yet the console's "set"
        // changes the others as well.
        std::ofstream(dir.path + "/datarefs.json") << R"([
            {"name": "c/int", "type": "int", "writable": true, "value": 7},
            {"name": "c/float", "type": "float", "value": 1.5},
            {"name": "c/double", "type": "double"},
            {"name": "c/ints", "type": "int[3]"},
            {"name": "c/bytes", "type": "byte[4]", "value": "AB"}])";
        Options o = frozenOptions();
        o.datarefsFile = dir.path + "/datarefs.json";
        sim.start(o);
    }

    TempDir dir;
    Simulator sim;
};

TEST_F(ConsoleTest, AnswersEachLine)
{
    const std::string usagePress = "usage: press CODE (0 to 65535, decimal or 0x hex)";
    // Expected for an unknown word, and also for a known one with something extra behind it, such
    // as "stall now".
    const std::string commands =
        "commands: press CODE | get NAME [INDEX] | set NAME VALUE [INDEX] | stall | resume | drop | quit";
    // The order matters, as all lines act on one simulator. c/int goes from 7 to 31 (0x1F) to -12,
    // and the get after two refused values proves they changed nothing. Likewise 0x43 is 67, the
    // letter C, which turns "AB" into "ABC" for the later get.
    struct {
        const char* line;
        std::string answer;
    } cases[] = {
        {"", ""},
        {"press 0x70", "pressed hotkey 112"},
        {"press 65535", "pressed hotkey 65535"},
        {"press 70000", usagePress},
        {"press 1x", usagePress},
        {"press -1", usagePress},
        {"press", usagePress},
        {"press 1 2", usagePress},
        {"get c/int", "c/int[0] = 7"},
        {"set c/int 0x1F", "c/int[0] set to 31"},
        {"get c/int", "c/int[0] = 31"},
        {"set c/int -12", "c/int[0] set to -12"},
        {"set c/int 1.5", "'1.5' is not a valid value for c/int (a whole number, decimal or 0x hex)"},
        {"set c/int 4294967296", "error: c/int: 4294967296 is out of range for an int (-2147483648 to 2147483647)"},
        {"get c/int", "c/int[0] = -12"},
        {"set c/float 1.5x", "'1.5x' is not a valid value for c/float (a number such as 1.5 or -2e3)"},
        {"set c/float 1e40", "error: c/float: 1e+40 is out of range for a float (up to about 3.4e38 either way)"},
        {"set c/float -0.25", "c/float[0] set to -0.25"},
        {"set c/double 1e300", "c/double[0] set to 1e+300"},
        {"set c/double inf", "'inf' is not a valid value for c/double (a number such as 1.5 or -2e3)"},
        {"set c/ints 9 2", "c/ints[2] set to 9"},
        {"get c/ints 2", "c/ints[2] = 9"},
        {"set c/ints 9 3", "error: index out of range for c/ints"},
        {"set c/ints 9 x", "usage: set NAME VALUE [INDEX]"},
        {"set c/bytes 300 1", "error: c/bytes: 300 is out of range for a byte (0 to 255)"},
        {"set c/bytes 0x43 2", "c/bytes[2] set to 67"},
        {"get c/bytes", "c/bytes = \"ABC\""},
        {"get c/bytes 0", "c/bytes[0] = 65"},
        {"get c/nothing", "no dataref c/nothing"},
        {"set c/nothing 1", "no dataref c/nothing"},
        {"set c/int", "usage: set NAME VALUE [INDEX]"},
        {"stall", "stalled: requests are read and never answered"},
        {"resume", "answering again"},
        {"drop", "dropped 0 clients"},
        {"stall now", commands},
        {"frobnicate", commands},
        {"quit now", commands},
    };
    for (const auto& c : cases) {
        ConsoleAnswer a = consoleLine(sim, c.line);
        EXPECT_EQ(a.text, c.answer) << c.line;
        EXPECT_FALSE(a.quit) << c.line;
    }
    // The refused 1.5x and 1e40 came before -0.25; the store itself must hold the accepted value.
    EXPECT_EQ(sim.datarefs().number("c/float"), -0.25);
}

TEST_F(ConsoleTest, QuitAndExitStop)
{
    // Surrounding spaces are ignored. The answer's text is empty, just as for an empty line, so
    // only the quit flag tells the two apart.
    for (const char* line : {"quit", "exit", "  quit  "}) {
        ConsoleAnswer a = consoleLine(sim, line);
        EXPECT_TRUE(a.quit) << line;
        EXPECT_EQ(a.text, "") << line;
    }
}

} // namespace
