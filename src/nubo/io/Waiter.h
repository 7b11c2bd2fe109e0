#pragma once

#include "nubo/io/Export.h"
#include "nubo/io/Native.h"

#include <vector>

namespace nubo {
namespace io {

// Interest in one handle becoming readable or writable.
struct NUBO_API Event {
    enum : unsigned { Readable = 1u, Writable = 2u };

    NativeHandle handle = invalidHandle;
    unsigned interest = 0;
    bool fired = false;
};

// Waits for any of the events registered with it. One per connection.
class NUBO_API Waiter {
public:
    Waiter();
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    void add(Event& event);
    void remove(Event& event);

    // timeoutMs < 0 waits without a limit. Returns the number of events that
    // fired, 0 on time-out, -1 on failure (then getErrorCode() tells why).
    // With nothing registered it returns 0 at once rather than block forever.
    int wait(int timeoutMs);

    unsigned long getErrorCode() const { return errorCode; }

private:
    std::vector<Event*> events;
    unsigned long errorCode = 0;
};

} // namespace io
} // namespace nubo
