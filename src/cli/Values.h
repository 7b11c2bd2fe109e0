#pragma once

// Dataref types as the tool names them, the values it reads and writes, and
// their text and JSON forms.

#include "values/Kind.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvo {
namespace cli {

// The shared value kinds, under the tool's names.
using ValueType = values::Kind;
inline const std::vector<std::string>& typeNames() { return values::kindNames(); }
inline const char* typeName(ValueType type) { return values::kindName(type); }
// Throws UsageError for a name that is none of typeNames().
ValueType parseType(const std::string& name);

// One dataref as named on the command line.
struct DataRefItem {
    std::string name;
    ValueType type = ValueType::Int;
    std::optional<std::size_t> length; // arrays: elements wanted; unset: all from offset
    std::size_t offset = 0;            // arrays: first element

    // "NAME[:TYPE[:LENGTH[:OFFSET]]]". The type, length and offset options
    // stand in for parts the text leaves out; giving a part both ways with
    // different values is a UsageError. Without a type the catalogue's
    // holds (see catalogType).
    static DataRefItem parse(const std::string& text, const std::string& typeOption = {},
                             std::optional<std::size_t> lengthOption = {},
                             std::optional<std::size_t> offsetOption = {});
};

using Value = std::variant<int, float, double, std::vector<float>, std::vector<int>,
                           std::vector<unsigned char>, std::string>;

// 1 for a scalar, else the number of elements (bytes of a text).
std::size_t elementCount(const Value& value);

// The form `get` prints: a number, array elements separated by blanks, or
// the text itself.
std::string toText(const Value& value);
// The form of one field on a `watch` line: arrays in brackets, text quoted.
std::string toInlineText(const Value& value);
nlohmann::json toJson(const Value& value);
// {"name": ..., "type": ..., "value": ...}, with "offset" for arrays.
nlohmann::json toJson(const DataRefItem& item, const Value& value);

// The values of `set`, from their command-line texts; each throws UsageError
// naming the text it cannot read.
Value parseValue(ValueType type, const std::vector<std::string>& texts);

// Whole-text number parsing: decimal, or hexadecimal after 0x.
long long parseInteger(const std::string& text, long long min, long long max, const char* what);
double parseReal(const std::string& text, const char* what);
// A real number that stays finite as a float.
float parseFloat(const std::string& text, const char* what);
// A length, offset or count as the wire carries it (0 to 2^31-1); none for
// an empty text.
std::optional<std::size_t> parseCount(const std::string& text, const char* what);

} // namespace cli
} // namespace tarvo
