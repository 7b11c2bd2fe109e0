#include "Ticker.h"

#include <signal.h>
#include <time.h>

#include <csignal>

namespace tarvo {
namespace cli {

namespace {

volatile std::sig_atomic_t stopRequested = 0;

// A second signal ends the process at once, so that a request stuck on a
// silent simulator can still be left.
extern "C" void onInterrupt(int sig)
{
    if (stopRequested) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    stopRequested = 1;
}

// A signal landing between the check and the sleep is seen within this.
constexpr long long sliceNs = 100000000;

} // namespace

void catchInterrupts()
{
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the sleep between ticks must wake up. The library
    // retries its own interrupted calls, so a request in flight completes.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return stopRequested != 0; }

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
        if (left > sliceNs)
            left = sliceNs;
        timespec ts;
        ts.tv_sec = static_cast<time_t>(left / 1000000000);
        ts.tv_nsec = static_cast<long>(left % 1000000000);
        nanosleep(&ts, nullptr);
    }
    if (interrupted())
        return false;
    return !(hasDeadline && clock::now() >= deadline);
}

} // namespace cli
} // namespace tarvo
