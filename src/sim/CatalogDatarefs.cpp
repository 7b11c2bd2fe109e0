/*
 * Builds the set of datarefs to serve in two steps. catalogDatarefs takes the shapes from the
 * catalogue and fills in default values where name and type agree; overlay then lets further
 * definitions replace or extend that set in place.
 */
#include "sim/CatalogDatarefs.h"

#include "sim/DefaultDatarefs.h"

#include <tarvo/Protocol.h>

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace tarvo {
namespace sim {

static_assert(catalog::maxElements <= DatarefStore::maxArraySize, "the store must hold every catalogued array");

std::vector<DatarefDefinition> catalogDatarefs(const catalog::Catalog& catalog)
{
    std::unordered_map<std::string, DatarefDefinition> defaults;
    for (DatarefDefinition& d : defaultDatarefs())
        defaults.emplace(d.name, std::move(d));
    std::vector<DatarefDefinition> set;
    set.reserve(catalog.entries().size());
    for (const catalog::Entry& e : catalog.entries()) {
        DatarefDefinition d{e.name, e.type, e.size, e.writable, {}, {}, e.units};
        auto known = defaults.find(e.name);
        if (known != defaults.end() && known->second.type == e.type) {
            const DatarefDefinition& value = known->second;
            std::size_t keep = static_cast<std::size_t>(e.size);
            // Cut to the catalogued size: of four default values a size of 2 keeps the first two,
            // while two values for a size of 4 are taken as they are.
            d.values.assign(value.values.begin(), value.values.begin() + std::min(keep, value.values.size()));
            d.text = value.text.substr(0, keep);
        }
        set.push_back(std::move(d));
    }
    return set;
}

void overlay(std::vector<DatarefDefinition>& set, std::vector<DatarefDefinition> extra)
{
    // Positions rather than pointers, since push_back below may move the elements.
    std::unordered_map<std::string, std::size_t> at;
    at.reserve(set.size());
    for (std::size_t i = 0; i < set.size(); ++i)
        at.emplace(set[i].name, i);
    // Kept apart from at, because replacing an entry of the set is allowed and repeating a name
    // within extra is not.
    std::unordered_set<std::string> given;
    for (DatarefDefinition& d : extra) {
        if (!given.insert(d.name).second)
            throw std::invalid_argument("dataref " + d.name + " defined twice");
        auto it = at.find(d.name);
        if (it == at.end()) {
            set.push_back(std::move(d));
            continue;
        }
        // A file says nothing of units; the catalogue's stay.
        if (d.units.empty())
            d.units = std::move(set[it->second].units);
        set[it->second] = std::move(d);
    }
}

} // namespace sim
} // namespace tarvo
