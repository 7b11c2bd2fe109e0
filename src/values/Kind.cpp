/*
 * Converts between kinds, their names and the protocol's type codes. The table of names is indexed
 * by the number of a Kind, so a new kind needs the same position in both.
 */
#include "values/Kind.h"

#include <tarvo/Protocol.h>

#include <cstddef>
#include <iterator>

namespace tarvo {
namespace values {

namespace {

// In the order of Kind.
const char* const names[] = {"int", "float", "double", "float-array", "int-array", "byte-array", "string"};

} // namespace

const std::vector<std::string>& kindNames()
{
    // Built on the first call; later calls return the same vector.
    static const std::vector<std::string> all(std::begin(names), std::end(names));
    return all;
}

const char* kindName(Kind kind) { return names[static_cast<int>(kind)]; }

// Compares exactly, case included, and leaves kind untouched when no name matches.
bool parseKind(const std::string& name, Kind& kind)
{
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (name == names[i]) {
            kind = static_cast<Kind>(i);
            return true;
        }
    return false;
}

bool isArray(Kind kind) { return kind == Kind::FloatArray || kind == Kind::IntArray || kind == Kind::ByteArray; }

bool isSized(Kind kind) { return isArray(kind) || kind == Kind::String; }

std::optional<Kind> kindOf(unsigned char type, const std::string& units)
{
    switch (type) {
    case TYPE_INT: return Kind::Int;
    case TYPE_FLOAT: return Kind::Float;
    case TYPE_DOUBLE: return Kind::Double;
    case TYPE_FLOAT_ARRAY: return Kind::FloatArray;
    case TYPE_INT_ARRAY: return Kind::IntArray;
    case TYPE_BYTE_ARRAY: return units == "string" ? Kind::String : Kind::ByteArray;
    default: return std::nullopt;
    }
}

const char* typeName(unsigned char type, const std::string& units)
{
    // The units decide for byte arrays alone: TYPE_BYTE_ARRAY gives "string" with units "string"
    // and "byte-array" with others.
    std::optional<Kind> kind = kindOf(type, units);
    return kind ? kindName(*kind) : "?";
}

} // namespace values
} // namespace tarvo
