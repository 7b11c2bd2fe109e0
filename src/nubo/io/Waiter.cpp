#include "nubo/io/Waiter.h"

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

} // namespace io
} // namespace nubo
