// The stand-in's --datarefs files and the situations it saves, which are the
// same JSON: any text either loads or is refused with std::runtime_error,
// and what loads is served by a store, saved as a situation (trailing zeros
// left out) and loads back to the same situation.

#include "Invariant.h"

#include "sim/DatarefFile.h"
#include "sim/DatarefStore.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every number in brackets: more than any file's arrays declare. A file
// that declares more than 16 M elements in all spends its user's memory on
// purpose; that is no fault to find.
std::size_t declaredElements(const std::string& text)
{
    std::size_t total = 0;
    for (std::size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
        std::size_t n = 0, i = at + 1;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < (std::size_t(1) << 40))
            n = n * 10 + static_cast<std::size_t>(text[i++] - '0');
        total += n;
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (declaredElements(text) > (std::size_t(16) << 20))
        return 0;
    std::vector<tarvo::sim::DatarefDefinition> loaded;
    try {
        loaded = tarvo::sim::parseDatarefs(text, "fuzz.json");
    } catch (const std::runtime_error&) {
        return 0;
    }
    tarvo::sim::DatarefStore store;
    try {
        for (const auto& d : loaded)
            store.add(d);
    } catch (const std::invalid_argument&) {
        // A name given twice: refused by the store, as --datarefs refuses it.
        return 0;
    }
    const std::string saved = tarvo::sim::datarefsToJson(store.snapshot());
    std::vector<tarvo::sim::DatarefDefinition> again;
    try {
        again = tarvo::sim::parseDatarefs(saved, "situation.json");
    } catch (const std::runtime_error& e) {
        violated("a saved situation does not load:", e.what());
    }
    if (again.size() != loaded.size())
        violated("a saved situation lost or gained datarefs");
    tarvo::sim::DatarefStore reloaded;
    for (const auto& d : again)
        reloaded.add(d);
    if (tarvo::sim::datarefsToJson(reloaded.snapshot()) != saved)
        violated("a saved situation loads back to another one");
    return 0;
}
