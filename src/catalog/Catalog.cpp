/*
 * Turns a tab-separated list of datarefs into a catalogue that answers exact, word and near-miss
 * lookups. Built-in pieces, a string or a file all pass through one Reader, which checks the text
 * line by line and throws FormatError at the first fault. Its finish() then builds byName, the
 * sorted index that the duplicate check and find() depend on, while search() and suggest() walk
 * list in its own order. Lookups return pointers into list, so they hold only while the catalogue
 * lives and list is unchanged.
 */
#include "catalog/Catalog.h"

#include "catalog/Builtin.h"

#include <tarvo/Protocol.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tarvo {
namespace catalog {

namespace {

// The stand-in's bound on a requested name.
constexpr std::size_t maxNameLength = 4096;

std::string lower(std::string_view s)
{
    std::string out(s);
    // The unsigned char cast matters: tolower is undefined for negative values, which bytes above
    // 0x7f can be.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the argument, so the caller's text must outlive it.
std::string_view leafOf(std::string_view name)
{
    std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Edits (insert, delete, change, swap of neighbours) from a to b; anything
// above limit comes back as limit + 1.
std::size_t distance(std::string_view a, std::string_view b, std::size_t limit)
{
    // The length difference is a lower bound on the edits. Subtracting the smaller size avoids
    // unsigned wrap-around.
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit)
        return limit + 1;
    // Three rows suffice: row is being filled, previous is one character of a back, and before is
    // two back, which the swap case needs.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        std::size_t best = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost});
            // For "ab" against "ba", the last cell takes before[0] + 1 = 1, where two plain
            // changes would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
            best = std::min(best, row[j]);
        }
        // Later rows cannot drop below this row's lowest cell, not even through a swap reaching
        // back past it, so the result is settled.
        if (best > limit)
            return limit + 1;
        // Rotates the buffers; the oldest becomes row and is fully overwritten next time.
        std::swap(before, previous);
        std::swap(previous, row);
    }
    return std::min(previous[b.size()], limit + 1);
}

// Eight digits fit an int32, so stoi cannot throw. Refusing a leading zero also rules out a size
// of 0. On failure size is left untouched.
bool parseSize(std::string_view digits, std::int32_t& size)
{
    if (digits.empty() || digits.size() > 8 || digits[0] == '0'
        || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    size = std::stoi(std::string(digits));
    return true;
}

} // namespace

std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit) { return distance(a, b, limit); }

FormatError::FormatError(const std::string& origin, std::size_t line, const std::string& reason)
    : std::runtime_error(origin + ":" + std::to_string(line) + ": " + reason), line(line), reason(reason)
{
}

// Reads the list a line at a time. In the grouped form of the built-in text,
// a line ending in '/' opens a folder for the names after it.
class Catalog::Reader {
public:
    Reader(const std::string& origin, bool grouped) : origin(origin), grouped(grouped) {}

    // A piece's end also ends its line, so a line cannot span two calls. A final newline adds no
    // extra empty line to the count.
    void feed(std::string_view text)
    {
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            take(text.substr(0, end));
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        }
    }

    // Call once, after the last feed(): the result is moved out of the reader.
    Catalog finish()
    {
        if (number == 0) {
            number = 1;
            fail("the list is empty");
        }
        if (result.list.empty())
            fail("no datarefs in the list");
        // Sorting has to come first, because it puts equal names side by side for the loop below.
        result.index();
        for (std::size_t i = 1; i < result.byName.size(); ++i) {
            std::uint32_t a = result.byName[i - 1], b = result.byName[i];
            if (result.list[a].name == result.list[b].name) {
                number = std::max(lines[a], lines[b]);
                fail(result.list[a].name + " is listed twice (first on line "
                     + std::to_string(std::min(lines[a], lines[b])) + ")");
            }
        }
        return std::move(result);
    }

private:
    [[noreturn]] void fail(const std::string& reason) const { throw FormatError(origin, number, reason); }

    void take(std::string_view line)
    {
        // Counted before anything is skipped, so blank lines and the header keep error positions
        // true to the text.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (number == 1)
            return header(line);
        // Past this check the line is not empty, which line.back() below requires.
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            return;
        // The tab test keeps an entry whose last field ends in '/' from being taken for a folder.
        if (grouped && line.back() == '/' && line.find('\t') == std::string_view::npos) {
            // A folder line replaces the previous folder rather than nesting in it, and a lone "/"
            // goes back to no prefix.
            folder = std::string(line.substr(0, line.size() - 1));
            if (!folder.empty())
                folder += '/';
            return;
        }
        entry(line);
    }

    void header(std::string_view line)
    {
        std::istringstream in{std::string(line)};
        std::string format, version;
        in >> format >> version;
        auto digits = [](const std::string& s) {
            return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
        };
        // A missing word leaves its string empty, which digits() refuses. Further words on the
        // line are not checked but stay in heading.
        if (!digits(format) || !digits(version))
            fail("expected the format and the simulator's version, as \"2 1210\"");
        if (format != "2")
            fail("format " + format + " is not known (only 2 is)");
        result.heading = std::string(line);
    }

    void entry(std::string_view line)
    {
        std::vector<std::string_view> fields;
        for (std::size_t start = 0;;) {
            std::size_t tab = line.find('\t', start);
            // Without a further tab, tab - start is a huge count that substr cuts to the rest of
            // the line. Splitting stops after four fields, so later text is dropped.
            fields.push_back(line.substr(start, tab - start));
            if (tab == std::string_view::npos || fields.size() == 4)
                break;
            start = tab + 1;
        }
        if (fields.size() < 3)
            fail("expected NAME, TYPE and y or n, separated by tabs");
        Entry e;
        e.name = folder + std::string(fields[0]);
        // The raw field is tested as well, since a folder prefix would hide an empty name. The
        // length limit applies to the full name, and bytes above 0x7f are accepted.
        if (fields[0].empty() || e.name.size() > maxNameLength
            || std::any_of(e.name.begin(), e.name.end(),
                           [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
            fail("a name is 1 to 4096 characters without blanks");
        if (e.name.back() == '/')
            fail("'" + e.name + "' ends in '/'");
        type(fields[1], e);
        if (fields[2] != "y" && fields[2] != "n")
            fail("writable must be y or n, not '" + std::string(fields[2]) + "'");
        e.writable = fields[2] == "y";
        if (fields.size() > 3) {
            // Units end at the description's tab; only the description may run on.
            std::string_view units = fields[3].substr(0, fields[3].find('\t'));
            if (std::any_of(units.begin(), units.end(), [](char c) { return static_cast<unsigned char>(c) < ' '; }))
                fail("units hold a control character");
            e.units = std::string(units);
        }
        // list and lines grow together, so lines[i] is the line of list[i]; finish() relies on
        // that.
        result.list.push_back(std::move(e));
        lines.push_back(number);
    }

    void type(std::string_view text, Entry& e)
    {
        e.declared = std::string(text);
        // fail() throws, so nothing after a call to unknown() runs, and b is not dereferenced at
        // the end of bases.
        auto unknown = [&] { fail("unknown type '" + e.declared + "'"); };
        // A 0 marks a form the base lacks: double has no array and byte has no scalar.
        static const struct { const char* name; unsigned char scalar, array; } bases[] = {
            {"int", TYPE_INT, TYPE_INT_ARRAY}, {"float", TYPE_FLOAT, TYPE_FLOAT_ARRAY},
            {"double", TYPE_DOUBLE, 0}, {"byte", 0, TYPE_BYTE_ARRAY}};
        std::string_view base = text.substr(0, text.find('['));
        std::string_view dims = text.substr(base.size());
        auto b = std::find_if(std::begin(bases), std::end(bases), [&](const auto& x) { return base == x.name; });
        if (b == std::end(bases))
            unknown();
        if (dims.empty()) {
            if (!b->scalar)
                unknown();
            e.type = b->scalar;
            return;
        }
        if (!b->array)
            unknown();
        e.type = b->array;
        // Empty brackets pass for byte alone; "int[]" reaches the loop, where parseSize() refuses
        // the empty size.
        if (dims == "[]" && e.type == TYPE_BYTE_ARRAY) {
            e.size = unsizedBytes;
            e.sized = false;
            return;
        }
        // Dimensions multiply into one flat count: "float[3][4]" gives 3, then 12. Checking the
        // bound after each factor, in 64 bits, stops the product from growing out of range.
        std::int64_t count = 1;
        while (!dims.empty()) {
            std::size_t close = dims.find(']');
            std::int32_t n = 0;
            if (dims[0] != '[' || close == std::string_view::npos || !parseSize(dims.substr(1, close - 1), n))
                unknown();
            count *= n;
            if (count > maxElements)
                fail("'" + e.declared + "' holds more than " + std::to_string(maxElements) + " elements");
            dims.remove_prefix(close + 1);
        }
        e.size = static_cast<std::int32_t>(count);
    }

    // Held by reference, so the caller's string must outlive the reader.
    const std::string& origin;
    bool grouped;
    std::size_t number = 0;
    std::string folder;
    Catalog result;
    std::vector<std::size_t> lines; // of each entry, for duplicates
};

Catalog Catalog::read(const char* const* pieces, std::size_t count, const std::string& origin, bool grouped)
{
    // One reader takes all the pieces, so line numbers and the open folder carry over from one to
    // the next.
    Reader reader(origin, grouped);
    for (std::size_t i = 0; i < count; ++i)
        reader.feed(pieces[i]);
    return reader.finish();
}

const Catalog& Catalog::builtin()
{
    // Parsed on the first call and shared afterwards; initialising a local static is thread-safe.
    // If parsing throws, the next call tries again.
    static const Catalog catalog = [] {
        std::size_t n = 0;
        // The array of pieces ends with a null pointer.
        while (builtinText[n])
            ++n;
        return read(builtinText, n, "built-in catalogue", true);
    }();
    return catalog;
}

Catalog Catalog::parse(std::string_view text, const std::string& origin)
{
    Reader reader(origin, false);
    reader.feed(text);
    return reader.finish();
}

Catalog Catalog::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot open");
    std::ostringstream all;
    // An empty file sets the fail state on all, not on in, so it goes on to parse() and is refused
    // there as an empty list.
    all << in.rdbuf();
    if (in.bad())
        throw std::runtime_error(path + ": cannot read");
    return parse(all.str(), path);
}

// Sorts positions instead of entries, so list keeps its order. Any change to list makes byName
// stale until this runs again.
void Catalog::index()
{
    byName.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        byName[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(byName.begin(), byName.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return list[a].name < list[b].name; });
}

const Entry* Catalog::find(std::string_view name) const
{
    auto it = std::lower_bound(byName.begin(), byName.end(), name,
                               [&](std::uint32_t i, std::string_view n) { return list[i].name < n; });
    // lower_bound gives the first name not less than the wanted one, so equality still has to be
    // checked. Case matters here, unlike in search().
    return it != byName.end() && list[*it].name == name ? &list[*it] : nullptr;
}

std::vector<const Entry*> Catalog::search(const std::vector<std::string>& words) const
{
    std::vector<std::string> wanted;
    for (const std::string& w : words)
        wanted.push_back(lower(w));
    std::vector<const Entry*> out;
    for (const Entry& e : list) {
        std::string name = lower(e.name);
        // Words may match anywhere in the name and in any order; with no words, all entries match.
        if (std::all_of(wanted.begin(), wanted.end(),
                        [&](const std::string& w) { return name.find(w) != std::string::npos; }))
            out.push_back(&e);
    }
    return out;
}

std::vector<const Entry*> Catalog::suggest(std::string_view name, std::size_t most) const
{
    // Longer text is no misspelt name.
    if (name.empty() || name.size() > 512)
        return {};
    std::string wanted = lower(name);
    std::string wantedLeaf(leafOf(wanted));
    // Names of up to 11 characters allow 2 edits, longer ones a quarter of their length: 40
    // characters allow 10.
    std::size_t limit = std::max<std::size_t>(2, wanted.size() / 4);
    std::vector<std::pair<std::size_t, const Entry*>> found;
    for (const Entry& e : list) {
        std::string candidate = lower(e.name);
        bool sameLeaf = leafOf(candidate) == wantedLeaf;
        // An entry with the same last part is kept however far its folders differ. The wide limit
        // gives it a real distance to sort by instead of a capped one.
        std::size_t d = distance(wanted, candidate, sameLeaf ? maxNameLength : limit);
        if (d <= limit || sameLeaf)
            found.emplace_back(d, &e);
    }
    // Closest first; the stable sort leaves ties in list order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Entry*> out;
    for (std::size_t i = 0; i < found.size() && i < most; ++i)
        out.push_back(found[i].second);
    return out;
}

} // namespace catalog
} // namespace tarvo
