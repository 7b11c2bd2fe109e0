#pragma once

// The stand-in simulator in this process, on an ephemeral TCP port and a
// local channel of its own, and the tool run as a process against it.

#include "Child.h"

#include "sim/Simulator.h"

#include <string>
#include <vector>

namespace tarvo {
namespace test {

class StandIn {
public:
    // Serves the given dataref file, or the stand-in's own flight by default;
    // saves situations into situationsDir, or refuses to without one.
    explicit StandIn(const std::string& datarefFile = {}, const std::string& situationsDir = {});
    ~StandIn();

    unsigned short port() const { return simulator.port(); }
    const std::string& channel() const { return simulator.channel(); }
    std::string tcpEndpoint() const { return "127.0.0.1:" + std::to_string(port()); }
    tarvo::sim::Simulator& sim() { return simulator; }

private:
    tarvo::sim::Simulator simulator;
};

// The tool with the endpoint options ({"--channel", name}) and args.
RunResult tool(const std::vector<std::string>& endpoint, const std::vector<std::string>& args);

// A local channel name that nothing serves, and a TCP port that refuses.
std::string unservedChannel();
unsigned short refusingPort();

} // namespace test
} // namespace tarvo
