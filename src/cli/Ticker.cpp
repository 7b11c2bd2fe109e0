#include "Ticker.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#endif

#include <atomic>

namespace tarvo {
namespace cli {

namespace {

// Set from a signal handler on POSIX and from the console's handler thread
// on Windows; lock-free either way.
std::atomic<bool> stopRequested{false};
// A request is in flight (InRequest).
std::atomic<bool> requesting{false};

// How long a request in flight may still take once a stop came: one that
// finishes lets the command end as usual; one that hangs ends the process.
constexpr unsigned graceSeconds = 1;

// A signal landing between the check and the sleep is seen within this.
constexpr long long sliceNs = 100000000;

#ifdef _WIN32
// A second Ctrl-C ends the process at once, so that a request stuck on a
// silent simulator can still be left: declining it hands it to the default
// handler.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (stopRequested.exchange(true))
            return FALSE;
        // This runs on a thread of its own, and may wait.
        for (unsigned ms = 0; requesting && ms < graceSeconds * 1000; ms += 10)
            Sleep(10);
        return requesting ? FALSE : TRUE;
    default:
        return FALSE;
    }
}

// Whole milliseconds, rounded up, so that a short wait never spins.
void sleepFor(long long ns) { Sleep(static_cast<DWORD>((ns + 999999) / 1000000)); }
#else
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

// nanosleep rather than sleep_for: a signal must cut the sleep short.
void sleepFor(long long ns)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    nanosleep(&ts, nullptr);
}
#endif

} // namespace

void catchInterrupts()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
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
#endif
}

bool interrupted() { return stopRequested; }

InRequest::InRequest()
{
    requesting = true;
#ifndef _WIN32
    // A stop that came just before: the request gets the same grace.
    if (stopRequested)
        alarm(graceSeconds);
#endif
}

InRequest::~InRequest()
{
    requesting = false;
#ifndef _WIN32
    if (stopRequested)
        alarm(0);
#endif
}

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
