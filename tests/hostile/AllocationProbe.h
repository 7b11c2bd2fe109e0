#pragma once

// The largest single allocation the process made since the last reset. A
// program that links AllocationProbe.cpp replaces the global allocation
// functions, which takes effect for every library it uses as well.

#include <cstddef>

namespace tarvo {
namespace test {

void resetLargestAllocation();
std::size_t largestAllocation();

} // namespace test
} // namespace tarvo
