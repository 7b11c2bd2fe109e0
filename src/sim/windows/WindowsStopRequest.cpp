#include "sim/StopRequest.h"

#include <atomic>

#include <windows.h>

namespace tarvo {
namespace sim {

namespace {

HANDLE stopped = nullptr;
std::atomic<const char*> reason{nullptr};

void stopFor(const char* why)
{
    const char* none = nullptr;
    reason.compare_exchange_strong(none, why);
    ::SetEvent(stopped);
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        stopFor("Ctrl-C");
        return TRUE;
    case CTRL_BREAK_EVENT:
        stopFor("Ctrl-Break");
        return TRUE;
    default:
        // The console closing, logoff or shutdown: the process ends when
        // this returns, so give the main thread time to stop cleanly.
        stopFor("the console closing");
        ::Sleep(5000);
        return TRUE;
    }
}

} // namespace

void prepareStop()
{
    stopped = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

std::string waitForStop()
{
    ::WaitForSingleObject(stopped, INFINITE);
    return reason.load();
}

void requestStop() { stopFor("quit"); }

} // namespace sim
} // namespace tarvo
