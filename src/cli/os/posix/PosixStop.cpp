#include "os/System.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace tarvo {
namespace cli {

namespace {

// Set from the signal handler; lock-free.
std::atomic<bool> stopRequested{false};
// A request is in flight (InRequest).
std::atomic<bool> requesting{false};

// How long a request in flight may still take once a stop came: one that
// finishes lets the command end as usual; one that hangs ends the process.
constexpr unsigned graceSeconds = 1;

// A second signal ends the process at once, so that a request stuck on a
// silent simulator can still be left.
std::atomic<int> stopSignal{SIGINT};

void endBy(int sig)
{
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The grace for a request in flight ran out: end as the stop's signal would.
extern "C" void onGraceOver(int) { endBy(stopSignal); }

extern "C" void onInterrupt(int sig)
{
    if (stopRequested)
        endBy(sig);
    stopSignal = sig;
    stopRequested = true;
    if (requesting)
        alarm(graceSeconds);
}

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
    sa.sa_handler = onGraceOver;
    sigaction(SIGALRM, &sa, nullptr);
}

bool interrupted() { return stopRequested; }

InRequest::InRequest()
{
    requesting = true;
    // A stop that came just before: the request gets the same grace.
    if (stopRequested)
        alarm(graceSeconds);
}

InRequest::~InRequest()
{
    requesting = false;
    if (stopRequested)
        alarm(0);
}

// nanosleep rather than sleep_for: a signal must cut the sleep short.
void sleepFor(long long ns)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    nanosleep(&ts, nullptr);
}

} // namespace cli
} // namespace tarvo
