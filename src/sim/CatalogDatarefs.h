#pragma once

// What the stand-in serves: every dataref of a catalogue, zero but for the
// animated defaults, which keep their values, and the entries of --datarefs
// files laid over that.

#include "sim/DatarefStore.h"

#include <catalog/Catalog.h>

#include <vector>

namespace tarvo {
namespace sim {

// Shapes (type, size, writability, units) as catalogued; a default whose
// type the catalogue does not share, or which it lacks, is left out.
std::vector<DatarefDefinition> catalogDatarefs(const catalog::Catalog& catalog);

// Each entry of extra replaces the definition of the same name or joins the
// set. Throws std::invalid_argument when extra names one dataref twice.
void overlay(std::vector<DatarefDefinition>& set, std::vector<DatarefDefinition> extra);

} // namespace sim
} // namespace tarvo
