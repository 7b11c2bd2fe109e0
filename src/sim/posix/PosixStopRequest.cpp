#include "sim/StopRequest.h"

#include <csignal>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tarvo {
namespace sim {

namespace {

sigset_t stopSignals;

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
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

void requestStop() { ::kill(::getpid(), SIGTERM); }

} // namespace sim
} // namespace tarvo
