#pragma once

// Moves the tool's values between the command line's terms and the library:
// single gets and sets on an XPlane, entries of a MultiGetter.

#include "Values.h"

#include <cstddef>

namespace tarvo {
class XPlane;
class MultiBuffer;

namespace cli {

Value readSingle(XPlane& x, const DataRefItem& item);

// Throws UsageError when an array's length in the item differs from the
// number of values.
void requireMatchingLength(const DataRefItem& item, const Value& value);

// Arrays write as many elements as there are values, at the item's offset; a
// length in the item must then match. A string writes length bytes (the text
// zero-padded or cut), by default the text and one terminating zero.
void writeSingle(XPlane& x, const DataRefItem& item, const Value& value);

// Adds the item as an entry. An array without a length covers the whole
// array from its offset, which costs one single get to learn its size.
std::size_t addEntry(XPlane& x, MultiBuffer& batch, DataRefItem& item);
Value readEntry(const MultiBuffer& batch, std::size_t id, const DataRefItem& item);

} // namespace cli
} // namespace tarvo
