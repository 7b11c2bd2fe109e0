#pragma once

// The kinds of value a dataref holds, as the tool, the stand-in's listing and
// the recording format name them.

#include <optional>
#include <string>
#include <vector>

namespace tarvo {
namespace values {

// String is a byte array read and written as text.
enum class Kind { Int, Float, Double, FloatArray, IntArray, ByteArray, String };

// "int", "float", "double", "float-array", "int-array", "byte-array",
// "string", in the order of Kind.
const std::vector<std::string>& kindNames();
const char* kindName(Kind kind);
// False for a name that is none of kindNames().
bool parseKind(const std::string& name, Kind& kind);

// The three arrays; String is none.
bool isArray(Kind kind);
// Whether a length and an offset apply: the arrays and String.
bool isSized(Kind kind);

// The kind of a protocol type code (TYPE_*): String for a byte array whose
// units say "string"; none for a code that is no type.
std::optional<Kind> kindOf(unsigned char type, const std::string& units = {});
// The name of that kind, "?" for a code that is no type.
const char* typeName(unsigned char type, const std::string& units = {});

} // namespace values
} // namespace tarvo
