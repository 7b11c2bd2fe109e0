#pragma once

// The stand-in's default datarefs, built once per process: building them
// costs far more than one run of a stand-in target.

#include "sim/DatarefStore.h"
#include "sim/DefaultDatarefs.h"

inline tarvo::sim::DatarefStore& defaultStore()
{
    static tarvo::sim::DatarefStore store;
    static const bool filled = [] {
        for (const auto& d : tarvo::sim::defaultDatarefs())
            store.add(d);
        return true;
    }();
    (void)filled;
    return store;
}
