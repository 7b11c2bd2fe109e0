/*
 * Turns JSON text into checked dataref definitions, and definitions back into JSON. Loading reads
 * the whole file into memory and hands it to the parser, which vets each object field by field and
 * throws on the first fault, so a caller gets the full list or nothing. Saving picks text, a
 * single number or a trimmed list for each value. Duplicate names pass here; DatarefStore::add
 * rejects them.
 */
#include "sim/DatarefFile.h"

#include <tarvo/Protocol.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tarvo {
namespace sim {

using nlohmann::json;

namespace {

const char* const keys[] = {"name", "type", "writable", "value"};

// Why text names no type: a size out of bounds, or no type at all.
std::string typeProblem(const std::string& text)
{
    // Called once parseTypeName has refused text, so a well-formed array type is reported by its
    // size: "int[0]" gets the range message, while "int[]" and "bool" fall through to the
    // unknown-type one.
    std::string::size_type open = text.find('[');
    std::string kind = text.substr(0, open);
    if (open != std::string::npos && text.back() == ']' && (kind == "float" || kind == "int" || kind == "byte")) {
        std::string digits = text.substr(open + 1, text.size() - open - 2);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
            return "array size " + digits + " is out of range (1 to " + std::to_string(DatarefStore::maxArraySize) +
                   ")";
    }
    return "unknown type \"" + text + "\" (int, float, double, float[N], int[N] or byte[N])";
}

} // namespace

std::vector<DatarefDefinition> parseDatarefs(const std::string& text, const std::string& origin)
{
    // Always throws, so code after a fail() can rely on the condition just tested.
    auto fail = [&](const std::string& why) { throw std::runtime_error(origin + ": " + why); };
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        fail(e.what());
    }
    if (doc.is_object() && doc.contains("datarefs"))
        doc = doc["datarefs"];
    if (!doc.is_array())
        fail("expected an array of datarefs");
    std::vector<DatarefDefinition> out;
    for (const json& item : doc) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("type")
            || !item["type"].is_string())
            fail("every dataref needs a \"name\" and a \"type\"");
        DatarefDefinition d;
        d.name = item["name"].get<std::string>();
        // Catches misspelt keys: "writeable" raises an error instead of quietly leaving the
        // dataref read-only.
        for (const auto& member : item.items())
            if (std::find(std::begin(keys), std::end(keys), member.key()) == std::end(keys))
                fail(d.name + ": unknown key \"" + member.key() + "\" (a dataref takes name, type, writable and value)");
        if (!parseTypeName(item["type"].get<std::string>(), d.type, d.size))
            fail(d.name + ": " + typeProblem(item["type"].get<std::string>()));
        if (item.contains("writable")) {
            if (!item["writable"].is_boolean())
                fail(d.name + ": \"writable\" must be true or false");
            d.writable = item["writable"].get<bool>();
        }
        if (item.contains("value")) {
            // A string is accepted for byte arrays alone; for other types it ends in the last
            // branch, as do null and booleans.
            const json& v = item["value"];
            if (v.is_number()) {
                d.values.push_back(v.get<double>());
            } else if (v.is_string() && d.type == TYPE_BYTE_ARRAY) {
                d.text = v.get<std::string>();
            } else if (v.is_array()) {
                for (const json& x : v) {
                    if (!x.is_number())
                        fail(d.name + ": values must be numbers");
                    d.values.push_back(x.get<double>());
                }
            } else {
                fail(d.name + ": bad \"value\"");
            }
            // A list of one number also passes for a scalar, an empty list does not. The test sits
            // inside the "value" branch because a scalar without a value is allowed and starts at
            // zero.
            if (!isArrayType(d.type) && d.values.size() != 1)
                fail(d.name + ": a scalar takes one number");
            if (d.values.size() > static_cast<std::size_t>(d.size) || d.text.size() > static_cast<std::size_t>(d.size))
                fail(d.name + ": more values than elements");
            std::string why;
            for (double x : d.values)
                if (!elementFits(d.type, x, why))
                    fail(d.name + ": " + why);
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<DatarefDefinition> loadDatarefFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot open");
    std::ostringstream all;
    // An empty file yields empty text, which the JSON parser rejects.
    all << in.rdbuf();
    return parseDatarefs(all.str(), path);
}

namespace {

// A byte array that holds printable text followed by zeros reads best as text.
bool asText(const DatarefDefinition& d, std::string& text)
{
    std::size_t i = 0;
    for (; i < d.values.size() && d.values[i] != 0; ++i) {
        if (d.values[i] < 0x20 || d.values[i] > 0x7e)
            return false;
        text += static_cast<char>(d.values[i]);
    }
    // Past the first zero only zeros may follow: 67, 0, 65 stays a list, since the 65 would be
    // lost as text.
    for (; i < d.values.size(); ++i)
        if (d.values[i] != 0)
            return false;
    return true;
}

// Missing elements read back as zero, so a catalogue of mostly zero arrays
// saves small.
std::vector<double> withoutTrailingZeros(const std::vector<double>& values)
{
    std::size_t used = values.size();
    // Minus zero equals 0 but is kept, because a dropped element would come back as plus zero.
    // {21.5, 0, 3, 0, 0} becomes {21.5, 0, 3}.
    while (used > 0 && values[used - 1] == 0 && !std::signbit(values[used - 1]))
        --used;
    return std::vector<double>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(used));
}

} // namespace

std::string datarefsToJson(const std::vector<DatarefDefinition>& definitions)
{
    // Starts as an array so that an empty set is written as [] and not as null.
    json doc = json::array();
    for (const DatarefDefinition& d : definitions) {
        json item = {{"name", d.name}, {"type", typeName(d.type, d.size)}, {"writable", d.writable}};
        // asText may leave a partial text behind when it returns false, so this is used only on
        // success.
        std::string text;
        if (d.type == TYPE_BYTE_ARRAY && asText(d, text))
            item["value"] = text;
        else if (!isArrayType(d.type) && !d.values.empty())
            item["value"] = d.values[0];
        else
            item["value"] = withoutTrailingZeros(d.values);
        doc.push_back(std::move(item));
    }
    return doc.dump(1) + "\n";
}

} // namespace sim
} // namespace tarvo
