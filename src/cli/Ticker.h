#pragma once

// Paces the repeating commands (watch, hotkeys) and lets SIGINT or SIGTERM
// (on Windows Ctrl-C or Ctrl-Break) end them between two
// requests rather than in the middle of one.

#include "os/System.h"

#include <chrono>

namespace tarvo {
namespace cli {

class Ticker {
public:
    explicit Ticker(double hz);
    // Sleeps until the next tick is due. False when interrupted, or when the
    // deadline (if any) comes first.
    bool wait();
    void setDeadline(std::chrono::steady_clock::time_point d) { deadline = d; hasDeadline = true; }
    bool pastDeadline() const { return hasDeadline && std::chrono::steady_clock::now() >= deadline; }
    // How long until the deadline (none: max()).
    std::chrono::steady_clock::duration untilDeadline() const
    {
        return hasDeadline ? deadline - std::chrono::steady_clock::now() : std::chrono::steady_clock::duration::max();
    }

private:
    std::chrono::steady_clock::duration period;
    std::chrono::steady_clock::time_point next;
    std::chrono::steady_clock::time_point deadline;
    bool hasDeadline = false;
};

} // namespace cli
} // namespace tarvo
