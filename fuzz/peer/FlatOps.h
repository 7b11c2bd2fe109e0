#pragma once

// The flat interface's operations of the client fuzz target, with the
// invariants each must keep.

#include "Harness.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace peerfuzz {

struct FlatBatch {
    int handle;
    std::vector<std::pair<unsigned char, std::size_t>> entries; // type, length
};

// One connection record of the flat interface, opened at its first use, and
// what the harness knows of its stream.
struct Flat {
    int connection = -1;
    std::vector<FlatBatch> batches;
    bool connected = false;
    // Whether the harness knows the stream's state; a reconnection whose
    // re-registration failed leaves it unknown until the next request says.
    bool known = true;
    bool failed = false;
    int failure = 0;
    // Handles that were valid once and no longer are.
    std::vector<int> stale;
};

// Number of flat operations.
constexpr unsigned flatOps = 24;

// Runs operation op (below flatOps) and checks what it left behind.
void runFlat(Flat& f, Reader& in, unsigned op);

} // namespace peerfuzz
