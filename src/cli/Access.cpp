/*
 * Translates between the tool's Value variant and the typed calls of XPlane and MultiBuffer: the
 * item's ValueType picks the call for a read, the alternative held by the Value picks it for a
 * write. readSingle and writeSingle go through the XPlane directly, while addEntry and readEntry
 * are the two ends of a batch read whose execution in between is left to the caller. addEntry has
 * to come first, because it settles missing lengths and returns the ID that readEntry takes.
 */
#include "Access.h"

#include "Failure.h"

#include <tarvo/MultiBuffer.h>
#include <tarvo/XPlane.h>

#include <algorithm>
#include <memory>

namespace tarvo {
namespace cli {

namespace {

// One array get: up to item.length elements when given, else all from the
// offset.
template <class T>
std::vector<T> readArray(XPlane& x, const DataRefItem& item,
                         std::size_t (XPlane::*into)(const char*, T*, std::size_t, std::size_t),
                         T* (XPlane::*allocating)(const char*, std::size_t&, std::size_t))
{
    const char* name = item.name.c_str();
    // The buffer is made at the requested length and then resized to the count the getter returns:
    // a length of 5 and a return of 3 leave three elements.
    if (item.length) {
        std::vector<T> v(*item.length);
        v.resize((x.*into)(name, v.data(), v.size(), item.offset));
        return v;
    }
    std::size_t count = 0;
    // The unique_ptr takes over the allocated array at once, so it is freed even if building the
    // vector throws.
    std::unique_ptr<T[]> a((x.*allocating)(name, count, item.offset));
    return std::vector<T>(a.get(), a.get() + count);
}

template <class T>
std::vector<T> entryArray(const MultiBuffer& batch, std::size_t id, std::size_t length,
                          std::size_t (MultiBuffer::*copy)(std::size_t, T*, std::size_t, std::size_t) const)
{
    // The last argument is 0 and not the item's offset, because addEntry already gave that offset
    // to the batch.
    std::vector<T> v(length);
    (batch.*copy)(id, v.data(), length, 0);
    return v;
}

std::string textOf(const std::vector<unsigned char>& bytes)
{
    // Text ends at the first zero byte, so the bytes A, B, 0, C give "AB"; without a zero all
    // bytes are taken.
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
}

} // namespace

Value readSingle(XPlane& x, const DataRefItem& item)
{
    const char* name = item.name.c_str();
    switch (item.type) {
    case ValueType::Int:
        return x.getInt(name);
    case ValueType::Float:
        return x.getFloat(name);
    case ValueType::Double:
        return x.getDouble(name);
    case ValueType::FloatArray:
        return readArray<float>(x, item, &XPlane::getFloatArray, &XPlane::getFloatArray);
    case ValueType::IntArray:
        return readArray<int>(x, item, &XPlane::getIntArray, &XPlane::getIntArray);
    case ValueType::ByteArray:
        return readArray<unsigned char>(x, item, &XPlane::getByteArray, &XPlane::getByteArray);
    case ValueType::String:
        // A given length limits the bytes fetched, not the characters: the raw bytes are read and
        // then cut at their first zero.
        if (!item.length)
            return x.getString(name, item.offset);
        return textOf(readArray<unsigned char>(x, item, &XPlane::getByteArray, &XPlane::getByteArray));
    }
    throw UsageError("unknown type");
}

// Without a length there is nothing to compare, and the values alone decide how many elements are
// written. A length of 4 with three values throws, and as writeSingle calls this first, nothing
// has been written by then.
void requireMatchingLength(const DataRefItem& item, const Value& value)
{
    if (!values::isArray(item.type) || !item.length)
        return;
    std::size_t count = elementCount(value);
    if (*item.length != count)
        throw UsageError(item.name + ": the length " + std::to_string(*item.length) + " differs from the " +
                         std::to_string(count) + " values given");
}

void writeSingle(XPlane& x, const DataRefItem& item, const Value& value)
{
    requireMatchingLength(item, value);
    const char* name = item.name.c_str();
    // The visitor is instantiated for each alternative of Value, and if constexpr keeps just the
    // setter that fits its type; byte vectors are the case left over at the end.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int>) {
                x.setInt(name, v);
            } else if constexpr (std::is_same_v<T, float>) {
                x.setFloat(name, v);
            } else if constexpr (std::is_same_v<T, double>) {
                x.setDouble(name, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                // "N172SP" without a length writes 6 + 1 = 7 bytes, so the terminating zero goes
                // along.
                x.setString(name, v.c_str(), item.length.value_or(v.size() + 1), item.offset);
            } else {
                if constexpr (std::is_same_v<T, std::vector<float>>)
                    x.setFloatArray(name, v.data(), v.size(), item.offset);
                else if constexpr (std::is_same_v<T, std::vector<int>>)
                    x.setIntArray(name, v.data(), v.size(), item.offset);
                else
                    x.setByteArray(name, v.data(), v.size(), item.offset);
            }
        },
        value);
}

// The learned length is stored in the caller's item, which is why item is not const.
std::size_t addEntry(XPlane& x, MultiBuffer& batch, DataRefItem& item)
{
    if (values::isSized(item.type) && !item.length) {
        // A string is measured as raw bytes, since reading it as text would stop at the first
        // zero: a 40-byte field holding "N172SP" must count 40, not 6.
        DataRefItem whole = item;
        if (whole.type == ValueType::String)
            whole.type = ValueType::ByteArray;
        item.length = elementCount(readSingle(x, whole));
    }
    switch (item.type) {
    case ValueType::Int:
        return batch.addInt(item.name);
    case ValueType::Float:
        return batch.addFloat(item.name);
    case ValueType::Double:
        return batch.addDouble(item.name);
    case ValueType::FloatArray:
        return batch.addFloatArray(item.name, *item.length, item.offset);
    case ValueType::IntArray:
        return batch.addIntArray(item.name, *item.length, item.offset);
    case ValueType::ByteArray:
    case ValueType::String:
        return batch.addByteArray(item.name, *item.length, item.offset);
    }
    throw UsageError("unknown type");
}

Value readEntry(const MultiBuffer& batch, std::size_t id, const DataRefItem& item)
{
    // The size comes from the batch's entry, so the vectors below match what was registered
    // whatever the item says.
    std::size_t n = batch.getDataRef(id).length;
    switch (item.type) {
    case ValueType::Int:
        return batch.getInt(id);
    case ValueType::Float:
        return batch.getFloat(id);
    case ValueType::Double:
        return batch.getDouble(id);
    case ValueType::FloatArray:
        return entryArray<float>(batch, id, n, &MultiBuffer::getFloatArray);
    case ValueType::IntArray:
        return entryArray<int>(batch, id, n, &MultiBuffer::getIntArray);
    case ValueType::ByteArray:
        return entryArray<unsigned char>(batch, id, n, &MultiBuffer::getByteArray);
    case ValueType::String:
        return batch.getString(id, 0);
    }
    throw UsageError("unknown type");
}

} // namespace cli
} // namespace tarvo
