#pragma once

// Linux only: SIGALRM at a steady interval, the first after its own delay,
// for as long as the object lives, with or without SA_RESTART, counting the
// signals that reached the thread that made the timer (the one whose calls
// they are meant to interrupt).

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace tarvo {
namespace test {

class IntervalTimer {
public:
    IntervalTimer(std::chrono::microseconds every, bool restart) : IntervalTimer(every, every, restart) {}
    IntervalTimer(std::chrono::microseconds first, std::chrono::microseconds every, bool restart)
    {
        target() = static_cast<long>(::syscall(SYS_gettid));
        hits() = 0;
        struct sigaction action{};
        action.sa_handler = onAlarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = restart ? SA_RESTART : 0;
        ::sigaction(SIGALRM, &action, &previous);
        itimerval interval{toTimeval(every), toTimeval(first)};
        ::setitimer(ITIMER_REAL, &interval, nullptr);
    }
    ~IntervalTimer()
    {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &previous, nullptr);
    }
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // Signals handled on the thread that made the timer so far.
    unsigned fired() const { return hits(); }

private:
    static timeval toTimeval(std::chrono::microseconds t)
    {
        long us = static_cast<long>(t.count());
        return timeval{us / 1000000, us % 1000000};
    }
    static std::atomic<long>& target()
    {
        static std::atomic<long> tid{0};
        return tid;
    }
    static std::atomic<unsigned>& hits()
    {
        static std::atomic<unsigned> count{0};
        return count;
    }
    static void onAlarm(int)
    {
        int saved = errno;
        if (static_cast<long>(::syscall(SYS_gettid)) == target())
            ++hits();
        errno = saved;
    }

    struct sigaction previous{};
};

} // namespace test
} // namespace tarvo
