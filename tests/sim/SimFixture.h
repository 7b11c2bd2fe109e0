#pragma once

// A stand-in started in-process on an ephemeral TCP port and a local
// channel of its own, with the flight frozen so values are predictable.

#include "sim/Simulator.h"
#include "support/PeerTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace tarvo {
namespace sim {
namespace test {

inline std::string uniqueChannel()
{
    static std::atomic<int> counter{0};
    return "tarvo-sim-test-" + std::to_string(tarvo::test::detail::processId()) + "-" + std::to_string(counter++);
}

inline Options frozenOptions()
{
    Options o;
    o.channel = uniqueChannel();
    o.tickHz = 0;
    return o;
}

} // namespace test
} // namespace sim
} // namespace tarvo
