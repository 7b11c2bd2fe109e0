// How the tool's commands end: a repeating command stops at its --timeout
// even while it waits for a tick far beyond it, and a simulator that hangs
// up while the tool waits for its answer is named as having closed the
// connection, over either transport.

#include "StandIn.h"
#include "support/ScriptedPeer.h"
#include "support/SystemCodes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

using namespace tarvo::test;

namespace {

const char* const COM1 = "sim/cockpit/radios/com1_freq_hz";

TEST(Ending, TheTimeoutEndsTheWaitForTheNextTick)
{
    StandIn sim;
    // One tick every 100 s: only the deadline can end these soon.
    const std::vector<std::vector<std::string>> commands = {
        {"watch", std::string(COM1) + ":int", "--rate", "0.01", "--timeout", "0.5"},
        {"hotkeys", "1", "--rate", "0.01", "--timeout", "0.5"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> argv{TARVO_TOOL_PATH, "--channel", sim.channel()};
        argv.insert(argv.end(), command.begin(), command.end());
        Child child(argv);
        // -1: still waiting for the tick long after the deadline.
        EXPECT_EQ(child.wait(std::chrono::seconds(15)), 0) << child.err();
        EXPECT_EQ(child.out(), command[0] == "watch" ? std::string(COM1) + "=12345\n" : "");
    }
}

// The connection reset while the tool reads, rather than a write to a
// connection already gone.
TEST(Ending, ASimulatorHangingUpBeforeItAnswersIsNamed)
{
    for (auto transport : {ScriptedPeer::Transport::TCP, ScriptedPeer::Transport::Local}) {
        ScriptedPeer peer(transport);
        Bytes request = ByteWriter().u8(0x01).text("a").u8(0x01);
        peer.script().awaitBytes(request.size()).close();
        std::vector<std::string> endpoint = transport == ScriptedPeer::Transport::TCP
                                                ? std::vector<std::string>{"--tcp", "127.0.0.1:" + std::to_string(peer.port())}
                                                : std::vector<std::string>{"--channel", peer.channel()};
        RunResult r = tool(endpoint, {"get", "a:int", "--json"});
        EXPECT_EQ(r.code, 3) << r.err;
        nlohmann::json j = nlohmann::json::parse(r.err);
        EXPECT_EQ(j["system_code"], codes::closed(transport)) << r.err;
        EXPECT_EQ(j["hint"].get<std::string>().rfind("the simulator closed the connection", 0), 0u) << r.err;
    }
}

} // namespace
