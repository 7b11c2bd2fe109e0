#include "Probe.h"

#include "Failure.h"

#include <tarvo/XPlane.h>

namespace tarvo {
namespace cli {

void requireThePlugin(XPlane& x, const Endpoint& endpoint, const ProtocolException& refusal)
{
    // Bytes that are no result code become "other error"; the tool never
    // sends a command the plugin does not know. Other results are the
    // plugin's own words.
    if (refusal.getErrorCode() != ProtocolException::OTHER_ERROR &&
        refusal.getErrorCode() != ProtocolException::INVALID_COMMAND)
        return;
    try {
        int first = 0, second = 0, third = 0;
        x.getVersions(first, second, third);
        return;
    } catch (const ProtocolException&) {
        // The plugin refuses no one its versions.
    } catch (const Exception&) {
        // Closed or broken: that alone does not tell.
        return;
    }
    throw Failure(EXIT_CONNECTION,
                  (endpoint.tcp ? "the peer at " : "whatever serves ") + endpoint.describe() +
                      " does not seem to be the simulator's plugin: its replies are none of the remote-access "
                      "protocol",
                  "check the " + std::string(endpoint.tcp ? "host and port" : "channel name") +
                      ": X-Plane with the remote-access plugin, or the stand-in, must serve " + endpoint.describe() +
                      " (the plugin's TCP port is " + std::to_string(XPlane::defaultTCPPort) + ")",
                  "no_plugin");
}

} // namespace cli
} // namespace tarvo
