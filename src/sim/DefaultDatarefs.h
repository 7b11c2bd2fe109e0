#pragma once

#include "sim/DatarefStore.h"

#include <vector>

namespace tarvo {
namespace sim {

// Commonly used simulator datarefs with their real types, array sizes and
// writability, holding the values of a light single-engine aircraft in
// cruise. Engines are arrays of 8 like in the simulator.
std::vector<DatarefDefinition> defaultDatarefs();

} // namespace sim
} // namespace tarvo
