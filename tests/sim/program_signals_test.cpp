// tarvo-sim stops cleanly on SIGTERM and SIGINT.

#include "Program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <signal.h>

using namespace tarvo::sim::test;

namespace {

// Runs the program once for each signal and expects a line naming that signal and exit code 0. The
// serving line is read before the signal is sent, so that the program is known to be up and
// serving by then.
TEST(Program, ServesThenStopsOnSignals)
{
    for (int signal : {SIGTERM, SIGINT}) {
        Program sim({"--port", "0", "--channel", programChannel()});
        std::string first = sim.line();
        EXPECT_EQ(first.rfind("tarvo-sim: serving tcp 127.0.0.1:", 0), 0u) << first;
        EXPECT_NE(first.find("and local channel \"" + programChannel() + "\""), std::string::npos) << first;
        EXPECT_GT(portOf(first), 0u);
        ::kill(sim.pid, signal);
        EXPECT_EQ(sim.line(), std::string("tarvo-sim: stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        EXPECT_EQ(sim.wait(), 0);
    }
}

} // namespace
