// A time limit under a steady stream of signals, with SA_RESTART and
// without: connecting to a listener that never answers and a request to a
// peer that never replies both end by the limit, not by a quiet moment, and
// a signal just before the limit does not start it afresh.

#include "support/FullBacklog.h"
#include "support/IntervalTimer.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/XPlane.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tarvo::test::FullBacklog;
using tarvo::test::IntervalTimer;
using tarvo::test::ScriptedPeer;

constexpr milliseconds limit(600);
constexpr milliseconds every(50);

enum class Wait { Connect, Reply };
// Steady: from the start on. Late: the first signal shortly before the
// limit, when a wait that starts afresh would take almost twice as long.
enum class Signals { Steady, Late };

// (local channel, what hangs, SA_RESTART, signal pattern)
using Case = std::tuple<bool, Wait, bool, Signals>;

class LimitUnderSignals : public ::testing::TestWithParam<Case> {};

TEST_P(LimitUnderSignals, EndsByTheLimit)
{
    const bool local = std::get<0>(GetParam());
    const Wait wait = std::get<1>(GetParam());
    const bool restart = std::get<2>(GetParam());
    const Signals signals = std::get<3>(GetParam());

    std::unique_ptr<FullBacklog> backlog;
    std::unique_ptr<ScriptedPeer> silent;
    tarvo::XPlane x;
    x.setTimeout(limit);
    std::function<void()> hang;
    if (wait == Wait::Connect) {
        backlog = std::make_unique<FullBacklog>(local);
        hang = [&] {
            if (local)
                x.connectLocal(backlog->channel);
            else
                x.connectTCP("127.0.0.1", backlog->port);
        };
    } else {
        silent = std::make_unique<ScriptedPeer>(local ? ScriptedPeer::Transport::Local : ScriptedPeer::Transport::TCP);
        silent->setConnectionDeadline(std::chrono::seconds(20));
        silent->script().awaitBytes(3); // never answers
        silent->connect(x);
        hang = [&] { x.getInt("x"); };
    }

    IntervalTimer timer(signals == Signals::Late ? limit - milliseconds(30) : every, every, restart);
    Clock::time_point start = Clock::now();
    try {
        hang();
        ADD_FAILURE() << "nobody answered, yet it succeeded";
    } catch (const tarvo::IOException& e) {
        EXPECT_EQ(e.getErrorCode(), static_cast<unsigned long>(ETIMEDOUT));
    }
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    unsigned fired = timer.fired();
    EXPECT_GE(took, limit.count() - 10);
    // Slack for a loaded machine, yet below the limit twice over.
    EXPECT_LT(took, limit.count() + 400);
    EXPECT_GE(fired, 1u) << "the calls were not interrupted";
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (bool local : {false, true})
        for (bool restart : {false, true}) {
            all.emplace_back(local, Wait::Connect, restart, Signals::Steady);
            all.emplace_back(local, Wait::Reply, restart, Signals::Steady);
            all.emplace_back(local, Wait::Reply, restart, Signals::Late);
        }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Wire, LimitUnderSignals, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(std::get<0>(info.param) ? "Local" : "TCP") +
                                    (std::get<1>(info.param) == Wait::Connect ? "Connect" : "Reply") +
                                    (std::get<2>(info.param) ? "Restarting" : "Interrupting") +
                                    (std::get<3>(info.param) == Signals::Late ? "Late" : "Steady");
                         });

} // namespace
