/*
 * Renders dataref definitions in two forms, a text table and a JSON array. Both keep the order
 * given, take the type's name from values::typeName and gather the whole result in one string
 * before returning it.
 */
#include "sim/Listing.h"

#include "values/Kind.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tarvo {
namespace sim {

namespace {

std::string padded(std::string text, std::size_t width)
{
    // max keeps resize from cutting a text longer than its column: a 14-character type in the
    // 11-wide column stays whole and shifts what follows.
    text.resize(std::max(width, text.size()), ' ');
    return text;
}

} // namespace

std::string listText(const std::vector<DatarefDefinition>& datarefs)
{
    std::size_t nameWidth = 0;
    for (const DatarefDefinition& d : datarefs)
        nameWidth = std::max(nameWidth, d.name.size());
    std::string out;
    for (const DatarefDefinition& d : datarefs)
        out += padded(d.name, nameWidth) + "  " + padded(values::typeName(d.type, d.units), 11) + "  " +
               padded(std::to_string(d.size), 7) + "  " +
               (d.units.empty() ? (d.writable ? "writable" : "read-only")
                                : padded(d.writable ? "writable" : "read-only", 9) + "  " + d.units) +
               "\n";
    return out;
}

std::string listJson(const std::vector<DatarefDefinition>& datarefs)
{
    // One dataref a line, so that the list also reads and greps as text.
    std::string out = "[";
    for (std::size_t i = 0; i < datarefs.size(); ++i) {
        const DatarefDefinition& d = datarefs[i];
        nlohmann::ordered_json item = {
            {"name", d.name}, {"type", values::typeName(d.type, d.units)}, {"size", d.size}, {"writable", d.writable},
            {"units", d.units}};
        // The replace handler puts U+FFFD for bytes that are not valid UTF-8, where the default
        // one would throw.
        out += (i ? ",\n " : "\n ") + item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return out + "\n]\n";
}

} // namespace sim
} // namespace tarvo
