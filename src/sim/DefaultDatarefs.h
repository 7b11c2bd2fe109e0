#pragma once

#include "sim/DatarefStore.h"

#include <vector>

namespace tarvo {
namespace sim {

// Commonly used simulator datarefs holding the values of a light
// single-engine aircraft in cruise, laid over the catalogue's zeros (see
// catalogDatarefs), whose sizes and writability win; the engine values
// fill the first 8 of the catalogue's 16.
std::vector<DatarefDefinition> defaultDatarefs();

} // namespace sim
} // namespace tarvo
