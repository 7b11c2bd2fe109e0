#pragma once

// Telling a peer that does not speak the protocol from a simulator that
// refuses. Such a peer's first bytes read as a result code too: an HTTP
// server's 'H' or an SSH banner's 'S' becomes "other error".

#include "Endpoint.h"

#include <tarvo/Exceptions.h>

namespace tarvo {
class XPlane;

namespace cli {

// Called with a refusal of x's peer: when the peer then fails to answer a
// request for its versions as the plugin does, throws a Failure (exit code
// for the connection) saying that the endpoint is no simulator plugin.
// Returns otherwise, and the refusal stands.
void requireThePlugin(XPlane& x, const Endpoint& endpoint, const ProtocolException& refusal);

// Runs the command's first exchange with the peer through exchange().
template <class F> auto firstExchange(XPlane& x, const Endpoint& endpoint, F&& exchange) -> decltype(exchange())
{
    try {
        return exchange();
    } catch (const ProtocolException& e) {
        requireThePlugin(x, endpoint, e);
        throw;
    }
}

} // namespace cli
} // namespace tarvo
