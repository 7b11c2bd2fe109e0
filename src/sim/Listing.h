#pragma once

// What tarvo-sim --list prints: every dataref served with its type (as the
// tool names it), size, writability and units, one line each or as JSON.

#include "sim/DatarefStore.h"

#include <string>
#include <vector>

namespace tarvo {
namespace sim {

// "NAME  TYPE  SIZE  writable|read-only  UNITS", the columns aligned; no
// units column for a dataref without units.
std::string listText(const std::vector<DatarefDefinition>& datarefs);
// [{"name": ..., "type": ..., "size": ..., "writable": ..., "units": ...}, ...]
std::string listJson(const std::vector<DatarefDefinition>& datarefs);

} // namespace sim
} // namespace tarvo
