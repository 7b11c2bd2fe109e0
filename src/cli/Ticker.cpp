#include "Ticker.h"

#include "os/System.h"

namespace tarvo {
namespace cli {

namespace {

// A stop landing between the check and the sleep is seen within this.
constexpr long long sliceNs = 100000000;

} // namespace

Ticker::Ticker(double hz)
    : period(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / hz))),
      next(std::chrono::steady_clock::now())
{
}

bool Ticker::wait()
{
    using clock = std::chrono::steady_clock;
    next += period;
    clock::time_point now = clock::now();
    // After a slow exchange, pick up the beat from now instead of bursting.
    if (next < now)
        next = now;
    clock::time_point until = hasDeadline && deadline < next ? deadline : next;
    while (!interrupted()) {
        now = clock::now();
        if (now >= until)
            break;
        long long left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
        sleepFor(left > sliceNs ? sliceNs : left);
    }
    if (interrupted())
        return false;
    return !(hasDeadline && clock::now() >= deadline);
}

} // namespace cli
} // namespace tarvo
