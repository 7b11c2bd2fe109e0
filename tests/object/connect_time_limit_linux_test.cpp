// Connecting with a time limit to listeners whose backlog is full, so that
// they never answer: over TCP the handshake stays unanswered, over the local
// channel the system's connect waits for room. Both end by the limit.

#include "support/FullBacklog.h"
#include "support/SystemCodes.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/XPlane.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tarvo::test::FullBacklog;

class ConnectTimeLimit : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectTimeLimit, UnansweredConnectEndsByTheLimit)
{
    bool local = GetParam();
    FullBacklog backlog(local);
    tarvo::XPlane x;
    x.setTimeout(milliseconds(300));
    Clock::time_point start = Clock::now();
    try {
        if (local)
            x.connectLocal(backlog.channel);
        else
            x.connectTCP("127.0.0.1", backlog.port);
        ADD_FAILURE() << "connected to a full backlog";
    } catch (const tarvo::IOException& e) {
        EXPECT_EQ(e.getErrorCode(), static_cast<unsigned long>(ETIMEDOUT));
    }
    auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(290));
    EXPECT_LT(took, milliseconds(300 + 1500));
    EXPECT_FALSE(x.isConnected());
}

INSTANTIATE_TEST_SUITE_P(Wire, ConnectTimeLimit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Local" : "TCP");
                         });

} // namespace
