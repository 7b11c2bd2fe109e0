// The example programs run against the stand-in's own flight, as a user
// would run them after copying them.

#include "StandIn.h"

#include <gtest/gtest.h>
#include <tarvo/Version.h>

#include <functional>

using namespace tarvo::test;

namespace {

// One way to run one example: label names the test case, and binary is a path set by the build.
struct ExampleRun {
    const char* label;
    const char* binary;
    // The example's arguments for a stand-in.
    std::function<std::vector<std::string>(const StandIn&)> endpoint;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of ExampleRun. Without it, failures would show the struct as raw bytes.
void PrintTo(const ExampleRun& run, std::ostream* os) { *os << run.label; }

class ExampleTest : public ::testing::TestWithParam<ExampleRun> {};

TEST_P(ExampleTest, RunsToTheEndAndChangesTheSimulator)
{
    StandIn sim;
    std::vector<std::string> argv{GetParam().binary};
    for (const std::string& a : GetParam().endpoint(sim))
        argv.push_back(a);
    RunResult r = run(argv);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Each text is looked for on its own, so their order is not checked. The latitude and the
    // ticks are compared only up to "47.", which leaves the decimals open.
    for (const char* expected :
         {"latitude 47.", "tail number N172SP\n", "autopilot altitude set to 12000 ft\n", "tick 0: 47.", "tick 2: 47.",
          "throttles set to full\n", "as expected: tarvo::ProtocolException: unknown dataref\n"})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " missing in:\n" << r.out;

    // Read straight from the simulator in this process after the example has exited, so the test
    // sees that the writes arrived and not just that the example printed so.
    const tarvo::sim::DatarefStore& values = sim.sim().datarefs();
    EXPECT_EQ(values.number("sim/cockpit/autopilot/altitude"), 12000.0);
    EXPECT_EQ(values.number("sim/cockpit2/engine/actuators/throttle_ratio", 0), 1.0);
    EXPECT_EQ(values.number("sim/cockpit2/engine/actuators/throttle_ratio", 1), 1.0);
}

// The examples take host and port as two words, unlike the tool's single host:port.
std::vector<std::string> overTcp(const StandIn& sim) { return {"127.0.0.1", std::to_string(sim.port())}; }

// The closing lambda names each case after its label, such as FlatOverTcp, instead of a number.
// Labels must therefore be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleTest,
    ::testing::Values(
        ExampleRun{"ObjectOverChannel", TARVO_OBJECT_EXAMPLE_PATH,
                   [](const StandIn& sim) { return std::vector<std::string>{"--channel", sim.channel()}; }},
        ExampleRun{"ObjectOverTcp", TARVO_OBJECT_EXAMPLE_PATH, overTcp},
        ExampleRun{"FlatOverChannel", TARVO_FLAT_EXAMPLE_PATH,
                   [](const StandIn& sim) { return std::vector<std::string>{"--channel", sim.channel()}; }},
        ExampleRun{"FlatOverTcp", TARVO_FLAT_EXAMPLE_PATH, overTcp}),
    [](const ::testing::TestParamInfo<ExampleRun>& info) { return std::string(info.param.label); });

class ExampleWithoutSimulator : public ::testing::TestWithParam<const char*> {};

TEST_P(ExampleWithoutSimulator, ReportsThatItCannotConnect)
{
    // The port is bound but not listening, so the connection is refused and the example fails with
    // code 1, distinct from the 2 of a usage error.
    RunResult r = run({GetParam(), "127.0.0.1", std::to_string(refusingPort())});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleWithoutSimulator,
                         ::testing::Values(TARVO_OBJECT_EXAMPLE_PATH, TARVO_FLAT_EXAMPLE_PATH));

class ExampleOptions : public ::testing::TestWithParam<const char*> {};

// Both examples take the same options, and a command line that makes no
// sense never connects: nothing serves the default channel in a test.
TEST_P(ExampleOptions, HelpVersionAndUsageErrors)
{
    RunResult help = run({GetParam(), "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("[--channel NAME | HOST [PORT]]"), std::string::npos) << help.out;

    // The version is compared with the header this test was compiled against, so the examples must
    // be built from the same one.
    RunResult version = run({GetParam(), "--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_NE(version.out.find(std::string("(tarvo ") + TARVO_VERSION_STRING + ")\n"), std::string::npos)
        << version.out;

    // Each row has one mistake: no channel name, an empty one, a misspelled option, a word after
    // --help, a port above 65535, a port with a letter behind it, and a word too many.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--channel"}, {"--channel", ""}, {"--chanel", "x"}, {"--help", "x"}, {"127.0.0.1", "99999"},
             {"127.0.0.1", "80x"}, {"127.0.0.1", "80", "more"}}) {
        std::vector<std::string> argv{GetParam()};
        argv.insert(argv.end(), bad.begin(), bad.end());
        RunResult r = run(argv);
        EXPECT_EQ(r.code, 2) << bad[0] << " " << r.err;
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        // A usage error keeps stdout empty and writes to stderr, whereas the help that was asked
        // for goes to stdout.
        EXPECT_EQ(r.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleOptions,
                         ::testing::Values(TARVO_OBJECT_EXAMPLE_PATH, TARVO_FLAT_EXAMPLE_PATH));

} // namespace
