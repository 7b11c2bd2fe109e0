#include "nubo/io/Waiter.h"

#include "nubo/io/detail/Platform.h"

#include <algorithm>

namespace nubo {
namespace io {

Waiter::Waiter() = default;
Waiter::~Waiter() = default;

void Waiter::add(Event& event)
{
    if (std::find(events.begin(), events.end(), &event) == events.end())
        events.push_back(&event);
}

void Waiter::remove(Event& event)
{
    events.erase(std::remove(events.begin(), events.end(), &event), events.end());
}

int Waiter::wait(int timeoutMs)
{
    errorCode = 0;
    for (Event* e : events)
        e->fired = false;
    // Nothing could ever wake us: say so at once instead of blocking for good.
    if (events.empty())
        return 0;
    return detail::waitEvents(events.data(), events.size(), timeoutMs, errorCode);
}

} // namespace io
} // namespace nubo
