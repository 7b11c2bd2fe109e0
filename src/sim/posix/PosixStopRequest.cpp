#include "sim/StopRequest.h"

#include <csignal>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tarvo {
namespace sim {

namespace {

sigset_t stopSignals;

// Marks the SIGTERM that requestStop() sends itself.
constexpr int quitMark = 0x71756974;

} // namespace

void prepareStop()
{
    // Signals are taken by sigwait below; every thread inherits the mask.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

std::string waitForStop()
{
    siginfo_t info{};
    while (sigwaitinfo(&stopSignals, &info) < 0) {
    }
    if (info.si_code == SI_QUEUE && info.si_pid == ::getpid() && info.si_value.sival_int == quitMark)
        return "quit";
    return info.si_signo == SIGINT ? "SIGINT" : "SIGTERM";
}

void requestStop()
{
    sigval value{};
    value.sival_int = quitMark;
    ::sigqueue(::getpid(), SIGTERM, value);
}

} // namespace sim
} // namespace tarvo
