#pragma once

// Where the tool finds the simulator: the local channel (default "tarvo") or
// TCP HOST[:PORT].

#include <chrono>
#include <string>

namespace tarvo {
class XPlane;

namespace cli {

struct Endpoint {
    bool tcp = false;
    std::string host;
    unsigned short port = 0;
    std::string channel;

    // "HOST[:PORT]"; throws UsageError for a bad port.
    static Endpoint fromTcp(const std::string& text);
    static Endpoint fromChannel(const std::string& name);

    // "the local channel "tarvo"" (on Windows "the named pipe \\.\pipe\tarvo")
    // or "127.0.0.1:22610".
    std::string describe() const;
};

// Connects x; a failure becomes a Failure with the connection exit code and a
// hint on how to get a simulator there.
void connect(XPlane& x, const Endpoint& endpoint);

// reportCurrentException, but a time limit that ran out during a request is
// put as no answer from the endpoint (limit: the --timeout-ms in force).
// Only inside a catch block.
int reportCurrentFailure(const std::string& context, const Endpoint& endpoint, std::chrono::milliseconds limit);

} // namespace cli
} // namespace tarvo
