/*
 * Counts bytes against a shared total without a lock; a Charge passes on only the difference
 * between what it held and what it needs now.
 */
#include "sim/MemoryBudget.h"

namespace tarvo {
namespace sim {

bool MemoryBudget::take(std::size_t n)
{
    std::size_t now = used.load();
    do {
        // force() can push used past total, and total - now would then wrap around.
        if (now > total || n > total - now)
            return false;
    } while (!used.compare_exchange_weak(now, now + n));
    return true;
}

std::size_t MemoryBudget::available() const
{
    std::size_t now = used.load();
    return now < total ? total - now : 0;
}

bool Charge::set(std::size_t n)
{
    if (n > held && !budget.take(n - held))
        return false;
    if (n < held)
        budget.give(held - n);
    held = n;
    return true;
}

void Charge::force(std::size_t n)
{
    if (n > held)
        budget.force(n - held);
    else
        budget.give(held - n);
    held = n;
}

} // namespace sim
} // namespace tarvo
