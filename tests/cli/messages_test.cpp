// What the tool says when something is wrong: unknown commands, files it
// cannot write, names the simulator lacks, and --json's one schema for
// every line on standard error.

#include "StandIn.h"
#include "sim/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tarvo::test;
using nlohmann::json;

namespace {

// Runs the tool through tool() with faulty or unusual arguments and compares the exit code and the
// text on both streams with what is expected. The parameterised suites take one row of arguments
// and expectations per test. lines() and firstLine() cut standard error up, so that a message can
// be matched exactly while the hint after it is only searched for. Under --json, expectSchema()
// checks the shape that errors and notices share, and its callers add the values that differ. A
// test that needs a simulator starts its own, on a channel it passes to the tool.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // A newline at the end adds no empty entry, so "a\nb\n" gives two lines; an empty line in the
    // middle does count.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Without a newline find() gives npos and substr() returns the whole text, so empty output gives
// an empty string.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// ---- unknown commands -------------------------------------------------------

struct Unknown {
    // What is passed without --json; the test appends that for its second run.
    std::vector<std::string> args;
    const char* says; // the first line on stderr
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Unknown. Without it a failing case would be shown as raw bytes.
void PrintTo(const Unknown& c, std::ostream* os) { *os << c.says; }

class UnknownCommandTest : public ::testing::TestWithParam<Unknown> {};

TEST_P(UnknownCommandTest, IsNamedWithTheClosestCommand)
{
    RunResult r = tool({}, GetParam().args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(firstLine(r.err), GetParam().says) << r.err;
    // Matched only as far as "watch,", so commands listed after it can change without breaking the
    // test.
    EXPECT_NE(r.err.find("hint: the commands: get, set, watch,"), std::string::npos) << r.err;

    std::vector<std::string> args = GetParam().args;
    args.push_back("--json");
    RunResult j = tool({}, args);
    EXPECT_EQ(j.code, 2) << j.err;
    // Fatal, because json::parse throws on text that follows the first object.
    ASSERT_EQ(lines(j.err).size(), 1u) << j.err;
    json report = json::parse(j.err);
    EXPECT_EQ(report["code"], "usage");
    // The plain line starts with "tarvo: " and the JSON message does not; apart from that the two
    // forms must agree to the letter.
    EXPECT_EQ("tarvo: " + report["message"].get<std::string>(), GetParam().says);
}

// "frob" resembles no command and gets no suggestion. "reload" lacks the eight characters of
// "-plugins" and still gets one, so a limit of a few edits would not be enough. In the last row
// --channel takes "x" as its value, which leaves no command at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownCommandTest,
    ::testing::Values(Unknown{{"gte", "sim/x"}, "tarvo: unknown command 'gte'; did you mean 'get'?"},
                      Unknown{{"frob"}, "tarvo: unknown command 'frob'"},
                      Unknown{{"sett", "x", "1"}, "tarvo: unknown command 'sett'; did you mean 'set'?"},
                      Unknown{{"reload"}, "tarvo: unknown command 'reload'; did you mean 'reload-plugins'?"},
                      // The value of an option before the command is no command.
                      Unknown{{"--channel", "get", "wacth", "x"}, "tarvo: unknown command 'wacth'; did you mean 'watch'?"},
                      Unknown{{"--channel", "x"}, "tarvo: no command given"}));

// ---- files ----------------------------------------------------------------

// Refused before anything is drawn or connected to: nothing reaches
// standard output, and the message is the system's reason.
TEST(ToolFiles, PlotAndRecordRefuseAnOutputTheyCannotWrite)
{
    tarvo::sim::test::TempDir dir;
    const std::string flight = dir.path + "/flight.csv";
    // A well-formed recording of two rows, so that the output path is all plot can object to. The
    // temporary stream closes at the end of the statement, before the tool reads the file.
    std::ofstream(flight, std::ios::binary) << "# tarvo-record 1 rate=10 test/int:int\n"
                                               "time,test/int\n0,1\n0.1,2\n";
    const std::string missing = dir.path + "/no/such/x.png";
    // One path lies in a directory that does not exist, the other is itself a directory. The loop
    // accepts any reason after the colon; the run after it pins the wording for the first.
    for (const std::string& out : {missing, dir.path}) {
        RunResult plot = tool({}, {"plot", flight, "--out", out});
        EXPECT_EQ(plot.code, 1) << plot.err;
        EXPECT_EQ(plot.out, "");
        // rfind() with position 0 tries only the start of the line, so this is a test for a
        // prefix.
        EXPECT_EQ(firstLine(plot.err).rfind("tarvo: plot: cannot write " + out + ": ", 0), 0u) << plot.err;
    }
    RunResult plot = tool({}, {"plot", flight, "--out", missing});
    EXPECT_NE(plot.err.find(": No such file or directory"), std::string::npos) << plot.err;

    // Nobody serves this channel, so connecting first would end in a connection error with exit
    // code 3. Exit code 1 shows that the file was tried before.
    RunResult record = tool({"--channel", unservedChannel()}, {"record", "test/int:int", "--out", missing});
    EXPECT_EQ(record.code, 1) << record.err;
    EXPECT_EQ(firstLine(record.err), "tarvo: record: cannot write " + missing + ": No such file or directory");
}

TEST(ToolFiles, RecordToADashWritesStandardOutput)
{
    StandIn sim(TARVO_CLI_DATAREFS);
    tarvo::sim::test::TempDir dir;
    std::filesystem::path before = std::filesystem::current_path();
    // The tool inherits this directory, so a file wrongly named "-" would appear in dir, where the
    // last check looks for it. The old directory is restored before the first assertion, which
    // could otherwise leave later tests in the wrong place.
    std::filesystem::current_path(dir.path);
    RunResult r = tool({"--channel", sim.channel()}, {"record", "test/int:int", "--count", "3", "--out", "-"});
    std::filesystem::current_path(before);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 5u) << r.out; // two header lines, three rows
    EXPECT_EQ(rows[1], "time,test/int");
    EXPECT_EQ(rows[2], "0,7");
    // The summary goes to standard error, so standard output holds nothing but the recording.
    EXPECT_NE(r.err.find("recorded 3 rows into standard output"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/-"));
}

// ---- names the simulator lacks ------------------------------------------------

// A simulator that serves another list than this version's catalogue: the
// name is catalogued, so suggesting it again would say nothing.
TEST(ToolNames, ACataloguedNameTheSimulatorLacksIsSaidToBeUnpublished)
{
    tarvo::sim::test::TempDir dir;
    tarvo::sim::Options o;
    o.port = 0;
    o.tcp = false;
    o.channel = "tarvo-cli-unpublished-" + std::to_string(std::rand());
    o.catalogFile = dir.path + "/DataRefs.txt";
    // The only name served is longitude, close enough to latitude to tempt the tool into a
    // suggestion, which must not appear.
    std::ofstream(o.catalogFile) << "2 1210 Fri Apr 17 17:19:01 2026\n\n"
                                    "sim/flightmodel/position/longitude\tdouble\tn\tdegrees\tThe longitude\t\n";
    tarvo::sim::Simulator sim;
    sim.start(o);
    const std::string latitude = "sim/flightmodel/position/latitude";
    RunResult r = tool({"--channel", o.channel}, {"get", latitude});
    sim.stop();
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hint: the simulator does not publish " + latitude +
                         ", although this version's catalogue lists it"),
              std::string::npos)
        << r.err;
}

// ---- one schema under --json ------------------------------------------------

// Every line on standard error is an object with exactly these keys, of
// these types, whatever went wrong.
void expectSchema(const std::string& err, int exitCode, const char* level)
{
    std::vector<std::string> all = lines(err);
    // Without this, empty output would pass, as the loop would check nothing. A fatal failure here
    // leaves only this function; the calling test goes on.
    ASSERT_FALSE(all.empty());
    for (const std::string& line : all) {
        // With exceptions switched off, a malformed line gives a discarded value, which is no
        // object, so the failure shows the line.
        json j = json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it)
            keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        // Comparing the whole sorted list catches a key too many as well as a missing one.
        EXPECT_EQ(keys, (std::vector<std::string>{"code", "command", "exit", "hint", "level", "message",
                                                  "system_code"}))
            << line;
        EXPECT_TRUE(j["code"].is_string() && !j["code"].get<std::string>().empty()) << line;
        EXPECT_TRUE(j["command"].is_string()) << line;
        EXPECT_TRUE(j["message"].is_string() && !j["message"].get<std::string>().empty()) << line;
        // Like the command, the hint has to be a string but may be empty; the code and the message
        // may not.
        EXPECT_TRUE(j["hint"].is_string()) << line;
        EXPECT_TRUE(j["system_code"].is_null() || j["system_code"].is_number_integer()) << line;
        EXPECT_EQ(j["level"], level) << line;
        // Made a std::string because comparing two const char* would compare addresses. For any
        // other level exitCode is not used.
        if (std::string(level) == "error")
            EXPECT_EQ(j["exit"], exitCode) << line;
        else
            EXPECT_TRUE(j["exit"].is_null()) << line;
    }
}

struct Schema {
    std::vector<std::string> args;
    int exit;
    const char* code;
    bool systemCode; // the system's error code is given
};

void PrintTo(const Schema& c, std::ostream* os) { *os << c.args[0] << " " << c.code; }

class JsonSchemaTest : public ::testing::TestWithParam<Schema> {};

TEST_P(JsonSchemaTest, EveryErrorIsOneObjectOfTheSchema)
{
    StandIn sim(TARVO_CLI_DATAREFS);
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args)
        if (a == "SIM")
            a = sim.channel();
    args.push_back("--json");
    RunResult r = tool({}, args);
    EXPECT_EQ(r.code, GetParam().exit) << r.err;
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    expectSchema(r.err, GetParam().exit, "error");
    json j = json::parse(r.err);
    EXPECT_EQ(j["code"], GetParam().code) << r.err;
    EXPECT_EQ(j["system_code"].is_number_integer(), GetParam().systemCode) << r.err;
}

// Exit codes are coarser than the codes in the report: an unknown dataref and a refused write both
// give 4, and a search without a match and an unreadable recording both give 1. Only the failed
// connection carries a system code.
INSTANTIATE_TEST_SUITE_P(
    Failures, JsonSchemaTest,
    ::testing::Values(Schema{{"--channel", "tarvo-cli-nobody-schema", "versions"}, 3, "connection", true},
                      Schema{{"--channel", "SIM", "get", "test/nothing:int"}, 4, "unknown_dataref", false},
                      Schema{{"--channel", "SIM", "set", "test/readonly:int", "2"}, 4, "other_error", false},
                      Schema{{"--channel", "SIM", "set", "test/int:int", "x"}, 2, "usage", false},
                      Schema{{"get"}, 2, "usage", false},
                      Schema{{"gte"}, 2, "usage", false},
                      Schema{{"search", "zzzzqqq"}, 1, "not_found", false},
                      Schema{{"plot", "/nonexistent/flight.csv", "--out", "x.png"}, 1, "other", false}));

TEST(ToolJson, NoticesFollowTheSchemaToo)
{
    StandIn sim(TARVO_CLI_DATAREFS);
    tarvo::sim::test::TempDir dir;
    RunResult r = tool({"--channel", sim.channel()},
                       {"--json", "record", "test/int:int", "--count", "2", "--out", dir.path + "/r.csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    expectSchema(r.err, 0, "notice");
    // Parsing all of standard error as one value also demands that there is a single notice, which
    // expectSchema() does not.
    json j = json::parse(r.err);
    EXPECT_EQ(j["code"], "recorded");
    EXPECT_EQ(j["command"], "record");
    EXPECT_EQ(j["message"], "recorded 2 rows into " + dir.path + "/r.csv");
}

} // namespace
