#include "os/System.h"

#include <windows.h>

#include <atomic>

namespace tarvo {
namespace cli {

namespace {

// Set from the console's handler thread; lock-free.
std::atomic<bool> stopRequested{false};
// A request is in flight (InRequest).
std::atomic<bool> requesting{false};

// How long a request in flight may still take once a stop came: one that
// finishes lets the command end as usual; one that hangs ends the process.
constexpr unsigned graceMilliseconds = 1000;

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
        for (unsigned ms = 0; requesting && ms < graceMilliseconds; ms += 10)
            Sleep(10);
        return requesting ? FALSE : TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void catchInterrupts() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool interrupted() { return stopRequested; }

InRequest::InRequest() { requesting = true; }

InRequest::~InRequest() { requesting = false; }

// Whole milliseconds, rounded up, so that a short wait never spins.
void sleepFor(long long ns) { Sleep(static_cast<DWORD>((ns + 999999) / 1000000)); }

} // namespace cli
} // namespace tarvo
