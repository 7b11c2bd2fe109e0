/*
 * Replaces the global allocation functions with versions on malloc and free that keep the largest
 * requested size in one atomic, which callers can reset and read.
 */
#include "AllocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> largest{0};

void* allocate(std::size_t n)
{
    // Recorded before malloc runs, so a request that fails counts too.
    std::size_t seen = largest.load();
    // A failed exchange reloads seen, so the loop ends once a larger size is stored.
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
    // malloc(0) may return null, which would look like a failure.
    if (void* p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tarvo {
namespace test {

void resetLargestAllocation() { largest = 0; }
std::size_t largestAllocation() { return largest.load(); }

} // namespace test
} // namespace tarvo
