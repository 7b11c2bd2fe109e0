#pragma once

// The object interface's operations of the client fuzz target, with the
// invariants each must keep.

#include "Harness.h"

#include <tarvo/MultiBuffer.h>
#include <tarvo/XPlane.h>

#include <string>
#include <vector>

namespace peerfuzz {

struct Session {
    tarvo::XPlane& x;
    const std::string& channel;
    std::vector<tarvo::MultiBuffer*> batches;
    bool failed = false;
    unsigned long failure = 0;
    // Set by an operation that swallows failures (deleting a batch).
    bool mayHaveFailedQuietly = false;
};

// Number of object operations.
constexpr unsigned objectOps = 32;

// Runs operation op (below objectOps) and checks what it left behind.
void runObjectChecked(Session& s, Reader& in, unsigned op);

} // namespace peerfuzz
