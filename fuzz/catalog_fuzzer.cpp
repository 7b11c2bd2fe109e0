// The lists users hand the stand-in and the tool with --catalog: any text
// either loads or is refused with FormatError; what loads finds each of its
// entries by name, searches and suggests without fault, and becomes the
// stand-in's datarefs, every one of a shape the store takes.

#include "Invariant.h"

#include "catalog/Catalog.h"
#include "sim/CatalogDatarefs.h"
#include "sim/DatarefStore.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using tarvo::catalog::Catalog;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Catalog list = [&] {
        try {
            return Catalog::parse(text, "DataRefs.txt");
        } catch (const tarvo::catalog::FormatError&) {
            return Catalog::parse("2 1 x\nfuzz/nothing\tint\tn\n", "empty");
        }
    }();
    if (list.entries().empty())
        violated("a list without datarefs loaded");
    std::size_t elements = 0;
    for (const auto& e : list.entries()) {
        const auto* found = list.find(e.name);
        if (found == nullptr || found->name != e.name)
            violated("a listed name is not found:", e.name);
        if (e.size < 1 || e.size > tarvo::catalog::maxElements)
            violated("an entry's size is out of bounds:", e.name);
        elements += static_cast<std::size_t>(e.size);
    }
    const std::string& some = list.entries()[size % list.entries().size()].name;
    list.search({some.substr(0, some.size() / 2)});
    list.suggest(some + "x");
    // The stand-in serves what it lists; 16 M elements in all is the user's
    // own memory to spend, not a fault to find.
    if (elements > (std::size_t(16) << 20))
        return 0;
    tarvo::sim::DatarefStore store;
    try {
        for (const auto& d : tarvo::sim::catalogDatarefs(list))
            store.add(d);
    } catch (const std::invalid_argument& e) {
        violated("the stand-in refuses a dataref of a list it loaded:", e.what());
    }
    return 0;
}
