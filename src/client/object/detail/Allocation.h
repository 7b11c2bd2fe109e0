#pragma once

// Allocations made while a reply is being taken in pass one gate, so that
// tests can make any of them fail.

#include <tarvo/Export.h>

#include <cstddef>
#include <new>

namespace tarvo {
namespace detail {

struct AllocationFaults {
    // The gated allocation, counted from 1, that throws std::bad_alloc; 0
    // for none.
    std::size_t failing = 0;
    std::size_t seen = 0;
};

TARVO_API AllocationFaults& allocationFaults();

inline void allocating()
{
    AllocationFaults& faults = allocationFaults();
    if (faults.failing != 0 && ++faults.seen == faults.failing)
        throw std::bad_alloc();
}

} // namespace detail
} // namespace tarvo
