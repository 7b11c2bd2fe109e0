// SPDX-License-Identifier: MIT
/// @file Waiter.h
#pragma once

#include "nubo/io/Export.h"
#include "nubo/io/Native.h"

#include <vector>

namespace nubo {
namespace io {

/// Interest in one handle becoming readable or writable.
struct NUBO_API Event {
    enum : unsigned { Readable = 1u, Writable = 2u };

    NativeHandle handle = invalidHandle; ///< what to watch
    unsigned interest = 0;               ///< Readable, Writable or both
    bool fired = false;                  ///< set by Waiter::wait()
};

/// Waits for any of the events registered with it. One per connection.
class NUBO_API Waiter {
public:
    Waiter();
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    /// Watches @p event, which must outlive its registration.
    void add(Event& event);
    /// Stops watching @p event.
    void remove(Event& event);

    /// timeoutMs < 0 waits without a limit. Returns the number of events that
    /// fired, 0 on time-out, -1 on failure (then getErrorCode() tells why).
    /// With nothing registered it returns 0 at once rather than block forever.
    int wait(int timeoutMs);

    /// The system's code of the last failed wait, or 0.
    unsigned long getErrorCode() const { return errorCode; }

    /// @cond INTERNAL
private:
    std::vector<Event*> events;
    unsigned long errorCode = 0;
    /// @endcond
};

} // namespace io
} // namespace nubo
