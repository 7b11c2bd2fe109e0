#pragma once

// One deadline for a wait that signals may interrupt: every resumption waits
// only for what is left of it, so that no signal pattern holds it off.

#include <chrono>
#include <climits>

namespace nubo {
namespace io {
namespace posix {

class Deadline {
public:
    // limitMs < 0: none. The clock is read only with a limit.
    explicit Deadline(int limitMs) : limitMs(limitMs) { restart(); }

    bool limited() const { return limitMs >= 0; }

    // The wait begins anew from now.
    void restart()
    {
        if (limited())
            end = Clock::now() + std::chrono::milliseconds(limitMs);
    }

    // Milliseconds left, rounded up so that a wait never ends early, 0 once
    // passed; -1 without a limit.
    int leftMs() const
    {
        if (!limited())
            return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        return left <= 0 ? 0 : left >= INT_MAX ? INT_MAX : static_cast<int>(left);
    }

private:
    using Clock = std::chrono::steady_clock;

    int limitMs;
    Clock::time_point end{};
};

} // namespace posix
} // namespace io
} // namespace nubo
