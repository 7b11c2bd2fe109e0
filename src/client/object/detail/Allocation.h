#pragma once

// Allocations made while a reply is being taken in pass one gate, so that
// tests can make any of them fail. Only the test variant of the library has
// the gate; in the shipped one it is nothing.

#include <tarvo/Export.h>

#include <cstddef>
#include <new>

namespace tarvo {
namespace detail {

#ifdef TARVO_TEST_HOOKS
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
#else
inline void allocating() {}
#endif

} // namespace detail
} // namespace tarvo
