#pragma once

// Dataref sets as JSON, for --datarefs and for saved situations.
//
// The file is an array of objects (or an object whose "datarefs" member is
// that array):
//
//   [
//     {"name": "sim/time/paused", "type": "int", "writable": true, "value": 0},
//     {"name": "sim/flightmodel/engine/ENGN_N1_", "type": "float[8]", "value": [21.5, 21.5]},
//     {"name": "sim/aircraft/view/acf_ICAO", "type": "byte[40]", "value": "C172"}
//   ]
//
// "type" is int, float, double, float[N], int[N] or byte[N]; "writable"
// defaults to false; "value" is a number, a list of numbers (missing
// elements are zero) or, for byte arrays, a text. "value" may be left out.

#include "sim/DatarefStore.h"

#include <string>
#include <vector>

namespace tarvo {
namespace sim {

// Throws std::runtime_error naming the file and the fault.
std::vector<DatarefDefinition> parseDatarefs(const std::string& json, const std::string& origin);
std::vector<DatarefDefinition> loadDatarefFile(const std::string& path);
std::string datarefsToJson(const std::vector<DatarefDefinition>& definitions);

} // namespace sim
} // namespace tarvo
