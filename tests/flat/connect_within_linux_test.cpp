// Connecting within a limit through the flat interface, to listeners that
// never answer: the connect ends by the limit and says so.

#include "support/FullBacklog.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/tarvo.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tarvo::test::FullBacklog;

// Connects with a 300 ms limit to a listener that does not answer, over TCP or a local channel as
// the bool parameter says, and checks the returned handle, the recorded error and the time taken.
class FlatConnectWithinLinux : public ::testing::TestWithParam<bool> {};

TEST_P(FlatConnectWithinLinux, UnansweredConnectFailsWithETIMEDOUT)
{
    bool local = GetParam();
    FullBacklog backlog(local);
    Clock::time_point start = Clock::now();
    int h = local ? tarvo_connect_local_timeout(backlog.channel.c_str(), 300)
                  : tarvo_connect_tcp_port_timeout("127.0.0.1", backlog.port, 300);
    auto took = Clock::now() - start;
    EXPECT_EQ(h, -1);
    int subCode = 0;
    EXPECT_EQ(tarvo_get_last_connect_error(&subCode), TARVO_ERROR_IO);
    EXPECT_EQ(subCode, ETIMEDOUT);
    ASSERT_NE(tarvo_get_last_connect_error_string(), nullptr);
    EXPECT_STREQ(tarvo_get_last_connect_error_string(), tarvo::IOException(ETIMEDOUT).what());
    // The lower bound shows that the connect really waited instead of failing at once, with 10 ms
    // of slack; the upper one, 900 ms, leaves room for a slow machine.
    EXPECT_GE(took, milliseconds(290));
    EXPECT_LT(took, milliseconds(300 * 3)) << "bounded by the limit, not by the system";
}

// False runs as TCP and true as Local in the test names.
INSTANTIATE_TEST_SUITE_P(Flat, FlatConnectWithinLinux, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Local" : "TCP");
                         });

} // namespace
