// tarvo-sim on Windows refuses a pipe name that something else serves: at
// start, with a clear message, instead of serving half the clients.

#include "Program.h"

#include <gtest/gtest.h>
#include <tarvo/XPlane.h>

#include <memory>
#include <string>
#include <vector>

#include <winsock2.h>
#include <windows.h>

using namespace tarvo::sim::test;

namespace {

std::string takenMessage(const std::string& channel)
{
    return "tarvo-sim: local channel \"" + channel + "\" is taken: another process serves \\\\.\\pipe\\" + channel;
}

TEST(ProgramWindows, SecondStandInOnAServedChannelFailsAtStart)
{
    const std::string channel = programChannel() + "-second";
    Program first({"--no-tcp", "--channel", channel});
    std::string serving = first.line();
    ASSERT_EQ(serving.rfind("tarvo-sim: serving local channel \"" + channel + "\"", 0), 0u) << serving;

    Program second({"--no-tcp", "--channel", channel});
    EXPECT_EQ(second.line(), takenMessage(channel));
    EXPECT_EQ(second.wait(), 1);

    // Every client still reaches the first one, which alone knows this value.
    first.type("set sim/cockpit/radios/com1_freq_hz 12777\n");
    ASSERT_EQ(first.line(), "tarvo-sim: sim/cockpit/radios/com1_freq_hz[0] set to 12777");
    std::vector<std::unique_ptr<tarvo::XPlane>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back(new tarvo::XPlane);
        clients.back()->connectLocal(channel);
    }
    for (auto& c : clients)
        EXPECT_EQ(c->getInt("sim/cockpit/radios/com1_freq_hz"), 12777);
    first.type("quit\n");
    EXPECT_EQ(first.wait(), 0);
}

TEST(ProgramWindows, PipeNameHeldByAnotherProgramIsTaken)
{
    const std::string channel = programChannel() + "-held";
    const std::string path = "\\\\.\\pipe\\" + channel;
    HANDLE held = ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
    Program sim({"--port", "0", "--channel", channel});
    EXPECT_EQ(sim.line(), takenMessage(channel));
    EXPECT_EQ(sim.wait(), 1);
    ::CloseHandle(held);

    // Once the name is free again it serves.
    Program again({"--no-tcp", "--channel", channel});
    std::string serving = again.line();
    EXPECT_EQ(serving.rfind("tarvo-sim: serving local channel \"" + channel + "\"", 0), 0u) << serving;
    again.type("quit\n");
    EXPECT_EQ(again.wait(), 0);
}

} // namespace
