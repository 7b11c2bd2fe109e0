/*
 * Answers the tool's questions about dataref names from one active catalogue: the user's list once
 * useCatalog has loaded it, else the built-in one. Lookups of type and units, suggestions and the
 * search go through active(), so useCatalog has to run before them to have an effect. Names that
 * are not found end in a Failure or a hint built from the catalogue's closest names.
 */
#include "CatalogLookup.h"

#include "Failure.h"
#include "Files.h"

#include <catalog/Catalog.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <memory>

namespace tarvo {
namespace cli {

namespace {

// Null until useCatalog succeeds. Replacing it destroys the former list, so Entry pointers
// obtained from active() must not be kept across that call.
std::unique_ptr<catalog::Catalog> own;

const catalog::Catalog& active() { return own ? *own : catalog::Catalog::builtin(); }

// The units take part in the type, because a byte array counts as text when its units say so.
ValueType typeOf(const catalog::Entry& e) { return parseType(values::typeName(e.type, e.units)); }

// An unsized byte[] shows "-", since its size field holds a substitute and not a listed number.
std::string sizeText(const catalog::Entry& e) { return e.sized ? std::to_string(e.size) : "-"; }

} // namespace

void useCatalog(const std::string& path)
{
    try {
        // The assignment comes after reading and parsing, so a list that fails leaves the active
        // catalogue as it was.
        own = std::make_unique<catalog::Catalog>(catalog::Catalog::parse(readFile(path), path));
    } catch (const std::runtime_error& e) {
        throw Failure(EXIT_USAGE, std::string("--catalog: ") + e.what(),
                      "give a dataref list in the simulator's format (its DataRefs.txt)");
    }
}

ValueType catalogType(const std::string& name)
{
    if (const catalog::Entry* e = active().find(name))
        return typeOf(*e);
    std::string hint = didYouMean(name);
    throw Failure(EXIT_USAGE,
                  name + " is not in the dataref catalogue; name its type, as " + name + ":TYPE or with --type",
                  hint.empty() ? "'tarvo search WORDS' lists the catalogued names" : hint);
}

// The names are joined as "A", "A or B" or "A, B or C". An empty result stays empty, so that
// callers can fall back to another hint.
std::string didYouMean(const std::string& name)
{
    std::vector<const catalog::Entry*> close = active().suggest(name);
    // The name itself is no suggestion.
    close.erase(std::remove_if(close.begin(), close.end(), [&](const catalog::Entry* e) { return e->name == name; }),
                close.end());
    std::string out;
    for (std::size_t i = 0; i < close.size(); ++i)
        out += (i == 0 ? "" : i + 1 == close.size() ? " or " : ", ") + close[i]->name;
    return out.empty() ? out : "did you mean " + out + "?";
}

// A listed name is checked first: its spelling is right, so similar names would mislead.
std::string unknownToSimulator(const std::string& name)
{
    if (active().find(name))
        return "the simulator does not publish " + name +
               ", although this version's catalogue lists it: another version of the simulator, or an aircraft "
               "or plugin that is not loaded, may be what provides it";
    return didYouMean(name);
}

std::string catalogUnits(const std::string& name)
{
    const catalog::Entry* e = active().find(name);
    return e ? e->units : std::string();
}

int runSearch(const std::vector<std::string>& words, bool json)
{
    std::vector<const catalog::Entry*> found = active().search(words);
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const catalog::Entry* e : found)
            list.push_back({{"name", e->name},
                            {"type", typeName(typeOf(*e))},
                            {"declared", e->declared},
                            {"size", e->sized ? nlohmann::json(e->size) : nlohmann::json()},
                            {"writable", e->writable},
                            {"units", e->units}});
        // Invalid UTF-8, which a user's list may contain, is replaced in the output; the default
        // handler would throw.
        std::cout << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    } else {
        // A first pass finds the widest text of each column, so that the second can pad every row
        // to it.
        std::size_t nameWidth = 0, typeWidth = 0, sizeWidth = 0;
        for (const catalog::Entry* e : found) {
            nameWidth = std::max(nameWidth, e->name.size());
            typeWidth = std::max(typeWidth, std::string(typeName(typeOf(*e))).size());
            sizeWidth = std::max(sizeWidth, sizeText(*e).size());
        }
        for (const catalog::Entry* e : found) {
            std::string type = typeName(typeOf(*e)), size = sizeText(*e);
            // Types align left and sizes right by sharing one gap: with widths 6 and 3, "int" and
            // "1" get 3 + 2 + 2 = 7 spaces between them. The blank after "writable" makes it as
            // long as "read-only", which keeps the units in line.
            std::string line = e->name + std::string(nameWidth - e->name.size() + 2, ' ') + type
                               + std::string(typeWidth - type.size() + 2 + sizeWidth - size.size(), ' ') + size
                               + (e->writable ? "  writable " : "  read-only") + (e->units.empty() ? "" : "  ")
                               + e->units;
            std::cout << line << '\n';
        }
        std::cout.flush();
    }
    // Checked after the output, so with json an empty array is printed before the failure is
    // thrown.
    if (found.empty()) {
        std::string all;
        for (const std::string& w : words)
            all += (all.empty() ? "" : " ") + w;
        throw Failure(EXIT_OTHER, "no catalogued dataref holds " + all,
                      "the words must all be parts of one name, in any case: 'tarvo search lat' finds "
                      "sim/flightmodel/position/latitude",
                      "not_found");
    }
    return EXIT_OK;
}

} // namespace cli
} // namespace tarvo
