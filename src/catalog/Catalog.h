#pragma once

// The simulator's datarefs as its own list describes them: name, type,
// element count, writability and units. Built in from X-Plane's list (see
// scripts/catalog), or read from a user's list in the same format:
//
//   2 1210 Fri Apr 17 17:19:01 2026
//
//   sim/aircraft/view/acf_tailnum<TAB>byte[40]<TAB>y<TAB>string<TAB>Tail number
//
// The first line holds the format (2) and the simulator's version; then one
// dataref a line with its name, type, y or n, and optionally units and a
// description, which is ignored. Types are int, float, double, int[N],
// float[N], byte[N], several sizes for a flattened multi-dimensional array
// (float[16][10]), and byte[] for a byte array of no fixed size.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {
namespace catalog {

// Most elements one dataref may have, as the stand-in bounds array values.
constexpr std::int32_t maxElements = 1 << 20;
// The elements given to a byte[] dataref, whose size the list leaves open.
constexpr std::int32_t unsizedBytes = 256;

struct Entry {
    std::string name;
    unsigned char type = 0;  // a TYPE_* code of the protocol
    std::int32_t size = 1;   // elements: 1 for scalars, all of them for arrays
    bool sized = true;       // false for byte[]
    bool writable = false;
    std::string declared;    // the type as the list spells it: "float[16][10]"
    std::string units;       // may be empty
};

// Edits (insert, delete, change, swap of neighbours) from a to b; anything
// above limit comes back as limit + 1.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit);

// A list that breaks the format: where and why.
class FormatError : public std::runtime_error {
public:
    FormatError(const std::string& origin, std::size_t line, const std::string& reason);
    std::size_t line;
    std::string reason;
};

class Catalog {
public:
    // Parsed once, on first use.
    static const Catalog& builtin();
    // Throw FormatError; load also std::runtime_error when the file cannot
    // be read. A list without any dataref is a format error.
    static Catalog parse(std::string_view text, const std::string& origin);
    static Catalog load(const std::string& path);

    // "2 1210 Fri Apr 17 17:19:01 2026"
    const std::string& header() const { return heading; }
    // In the list's order.
    const std::vector<Entry>& entries() const { return list; }
    // Null when the name is not listed.
    const Entry* find(std::string_view name) const;

    // The entries whose names hold every word, ignoring case, in the list's
    // order.
    std::vector<const Entry*> search(const std::vector<std::string>& words) const;
    // Names close to one the list lacks: few edits away, or the same last
    // part in another folder; the closest first.
    std::vector<const Entry*> suggest(std::string_view name, std::size_t most = 3) const;

private:
    class Reader;
    static Catalog read(const char* const* pieces, std::size_t count, const std::string& origin, bool grouped);
    void index();

    std::string heading;
    std::vector<Entry> list;
    std::vector<std::uint32_t> byName; // positions in list, sorted by name
};

} // namespace catalog
} // namespace tarvo
