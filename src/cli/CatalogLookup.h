#pragma once

// The tool's use of the dataref catalogue: the type of a name given without
// one, `tarvo search`, and suggestions for names nobody knows.

#include "Values.h"

#include <string>
#include <vector>

namespace tarvo {
namespace cli {

// Use the list at path instead of the built-in catalogue. Throws Failure
// (usage) naming the line and the fault of a broken list.
void useCatalog(const std::string& path);

// The catalogued type of name: byte arrays whose units say "string" read as
// text. Throws Failure (usage) with suggestions for a name not catalogued.
ValueType catalogType(const std::string& name);

// "did you mean A, B or C?" from the catalogue's closest names; empty when
// none is close.
std::string didYouMean(const std::string& name);

// What to say when the simulator knows no dataref called name: that it does
// not publish one the catalogue lists, or the catalogue's closest names.
// Empty when there is nothing to say.
std::string unknownToSimulator(const std::string& name);

// The catalogued units of name ("meters", "degrees"); empty when it has none.
std::string catalogUnits(const std::string& name);

// Lists the catalogued datarefs whose names hold every word; throws the
// Failure "not_found" (EXIT_OTHER) when none does.
int runSearch(const std::vector<std::string>& words, bool json);

} // namespace cli
} // namespace tarvo
