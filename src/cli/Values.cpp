/*
 * Converts between what the user types, the typed Value and what is printed. On the way in,
 * DataRefItem::parse settles name, type, length and offset, and parseValue then reads the value
 * texts by that type. On the way out, toText, toInlineText and toJson visit the Value. Bad input
 * ends in a UsageError that quotes the text; the number parsers build on one another, so a range
 * is checked before any narrowing cast.
 */
#include "Values.h"

#include "CatalogLookup.h"
#include "Failure.h"

#include "values/NumberText.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace tarvo {
namespace cli {

namespace {

// Shortest text that reads back to the same float or double.
template <class T> std::string shortest(T v)
{
    // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of
    // room and its error code needs no look.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// A float widened so that JSON shows its shortest form (0.1, not
// 0.100000001490116).
double widenForJson(float v)
{
    // A plain cast would keep the float's binary error; going through the text "0.1" gives the
    // double nearest to 0.1 instead.
    std::string s = shortest(v);
    return std::strtod(s.c_str(), nullptr);
}

template <class T> std::string joined(const std::vector<T>& values)
{
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += ' ';
        // Bytes are joined as numbers: the plus promotes them to int, so 65 prints as 65 and not
        // as a letter.
        if constexpr (std::is_floating_point_v<T>)
            out += shortest(values[i]);
        else
            out += std::to_string(+values[i]);
    }
    return out;
}

// Leaves the result in fromText. With a length of 3 in the text, --length 3 or none keeps 3 and
// --length 4 throws; with neither given it stays empty.
void merge(std::optional<std::size_t>& fromText, std::optional<std::size_t> fromOption, const std::string& item,
           const char* what)
{
    if (fromText && fromOption && *fromText != *fromOption)
        throw UsageError(item + ": the " + what + " is given twice, with different values");
    if (!fromText)
        fromText = fromOption;
}

} // namespace

ValueType parseType(const std::string& name)
{
    // Set by parseKind, and read only when that returns true.
    ValueType type;
    if (values::parseKind(name, type))
        return type;
    throw UsageError("unknown type '" + name +
                     "'; use int, float, double, float-array, int-array, byte-array or string");
}

// "a/b::3:2" splits into "a/b", "", "3" and "2": the type comes from typeOption or else the
// catalogue, the length is 3 and the offset 2.
DataRefItem DataRefItem::parse(const std::string& text, const std::string& typeOption,
                               std::optional<std::size_t> lengthOption, std::optional<std::size_t> offsetOption)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type colon = text.find(':', start);
        // At the last field colon is npos, and npos - start is still more than what is left, so
        // substr stops at the end of the text.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (parts.size() > 4)
        throw UsageError(text + ": expected NAME[:TYPE[:LENGTH[:OFFSET]]]");
    // Fills absent fields with empty texts, which read as not given. It must follow the check
    // above, or a fifth field would be dropped without a word.
    parts.resize(4);

    DataRefItem item;
    item.name = parts[0];
    if (item.name.empty())
        throw UsageError(text + ": the dataref name is missing");

    std::string type = parts[1];
    if (!type.empty() && !typeOption.empty() && type != typeOption)
        throw UsageError(text + ": the type is given twice, with different values");
    if (type.empty())
        type = typeOption;
    // The catalogue is asked only when neither the text nor the option names a type.
    item.type = type.empty() ? catalogType(item.name) : parseType(type);

    item.length = parseCount(parts[2], "length");
    merge(item.length, lengthOption, text, "length");
    // Merged while still optional, so that a typed 0 conflicts with --offset 2; only then does an
    // absent offset become 0.
    std::optional<std::size_t> offset = parseCount(parts[3], "offset");
    merge(offset, offsetOption, text, "offset");
    item.offset = offset.value_or(0);

    // A typed length counts even when it is 0, whereas an offset of 0 looks like none and passes.
    if (!values::isSized(item.type) && (item.length || item.offset))
        throw UsageError(text + ": a length or offset only applies to arrays and strings");
    return item;
}

// For a string this is its number of bytes, not of characters.
std::size_t elementCount(const Value& value)
{
    return std::visit(
        [](const auto& v) -> std::size_t {
            if constexpr (std::is_arithmetic_v<std::decay_t<decltype(v)>>)
                return 1;
            else
                return v.size();
        },
        value);
}

// Strings come out raw, without quotes, and array elements are separated by single blanks.
std::string toText(const Value& value)
{
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return v;
            else if constexpr (std::is_same_v<T, int>)
                return std::to_string(v);
            else if constexpr (std::is_floating_point_v<T>)
                return shortest(v);
            else
                return joined(v);
        },
        value);
}

std::string toInlineText(const Value& value)
{
    // Written as a JSON string, so that line breaks and quotes are escaped and the text stays on
    // one line. The replace handler puts U+FFFD for bytes that are not UTF-8, where dump would
    // otherwise throw.
    if (const std::string* s = std::get_if<std::string>(&value))
        return nlohmann::json(*s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (std::holds_alternative<int>(value) || std::holds_alternative<float>(value) ||
        std::holds_alternative<double>(value))
        return toText(value);
    return "[" + toText(value) + "]";
}

nlohmann::json toJson(const Value& value)
{
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            // Only floats need widening; the other types convert to JSON as they are, a byte array
            // becoming a list of numbers.
            if constexpr (std::is_same_v<T, float>) {
                return widenForJson(v);
            } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                nlohmann::json a = nlohmann::json::array();
                for (float f : v)
                    a.push_back(widenForJson(f));
                return a;
            } else {
                return v;
            }
        },
        value);
}

nlohmann::json toJson(const DataRefItem& item, const Value& value)
{
    nlohmann::json j = {{"name", item.name}, {"type", typeName(item.type)}, {"value", toJson(value)}};
    // Present even when 0, so sized types always carry the field.
    if (values::isSized(item.type))
        j["offset"] = item.offset;
    return j;
}

// An empty text is no count at all, which callers tell apart from 0. The upper limit is
// 2147483647, what 32 signed bits hold.
std::optional<std::size_t> parseCount(const std::string& text, const char* what)
{
    if (text.empty())
        return std::nullopt;
    return static_cast<std::size_t>(parseInteger(text, 0, std::numeric_limits<std::int32_t>::max(), what));
}

long long parseInteger(const std::string& text, long long min, long long max, const char* what)
{
    long long value = 0;
    if (!values::parseInteger(text, value) || value < min || value > max)
        throw UsageError("'" + text + "' is not a valid " + what + " (a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ")");
    return value;
}

double parseReal(const std::string& text, const char* what)
{
    double value = 0;
    if (!values::parseReal(text, value))
        throw UsageError("'" + text + "' is not a valid " + what + " (a number such as 1.5 or -2e3)");
    return value;
}

// Read as a double first, so that 1e39 is reported as out of range; casting it to float unchecked
// would be undefined.
float parseFloat(const std::string& text, const char* what)
{
    double value = parseReal(text, what);
    if (!values::fitsFloat(value))
        throw UsageError("'" + text + "' is out of range for a " + what + " (a float holds up to about 3.4e38)");
    return static_cast<float>(value);
}

Value parseValue(ValueType type, const std::vector<std::string>& texts)
{
    constexpr long long intMin = std::numeric_limits<int>::min();
    constexpr long long intMax = std::numeric_limits<int>::max();
    if (texts.empty())
        throw UsageError("a value is needed");
    // A string is sized but not an array, so it takes one text like the scalars. Unquoted words
    // arrive from the shell as several, hence the hint in the message.
    bool single = !values::isArray(type);
    if (single && texts.size() != 1)
        throw UsageError(std::string("a ") + typeName(type) + " takes exactly one value" +
                         (type == ValueType::String ? "; quote a text with blanks" : ""));
    switch (type) {
    case ValueType::Int:
        return static_cast<int>(parseInteger(texts[0], intMin, intMax, "int"));
    case ValueType::Float:
        return parseFloat(texts[0], "float");
    case ValueType::Double:
        return parseReal(texts[0], "double");
    case ValueType::String:
        return texts[0];
    case ValueType::FloatArray: {
        std::vector<float> v;
        for (const std::string& t : texts)
            v.push_back(parseFloat(t, "float"));
        return v;
    }
    case ValueType::IntArray: {
        std::vector<int> v;
        for (const std::string& t : texts)
            v.push_back(static_cast<int>(parseInteger(t, intMin, intMax, "int")));
        return v;
    }
    case ValueType::ByteArray: {
        std::vector<unsigned char> v;
        // 256 is refused here rather than wrapped to 0 by the cast.
        for (const std::string& t : texts)
            v.push_back(static_cast<unsigned char>(parseInteger(t, 0, 255, "byte")));
        return v;
    }
    }
    // Reached only by a type that has no case above.
    throw UsageError("unknown type");
}

} // namespace cli
} // namespace tarvo
