/*
 * Keeps each dataref's elements as raw bytes in the machine's own byte order and converts them to
 * and from double where numbers are wanted. add() vets a definition, appends an entry and returns
 * its index as the handle; entries are never removed, so a handle keeps its meaning for the
 * store's life. read() and write() copy blocks by handle, while the convenience calls look up the
 * name first. Locking methods share one recursive mutex, so they can call each other and a caller
 * can hold mutex() across several calls.
 */
#include "sim/DatarefStore.h"

#include <tarvo/Protocol.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tarvo {
namespace sim {

// The value must already have passed elementFits, as add() and setNumber() ensure: converting an
// out-of-range double to an integer is undefined. memcpy lets out have any alignment.
void encodeElement(unsigned char type, double value, unsigned char* out)
{
    switch (type) {
    case TYPE_INT:
    case TYPE_INT_ARRAY: {
        std::int32_t v = static_cast<std::int32_t>(value);
        std::memcpy(out, &v, 4);
        break;
    }
    case TYPE_FLOAT:
    case TYPE_FLOAT_ARRAY: {
        float v = static_cast<float>(value);
        std::memcpy(out, &v, 4);
        break;
    }
    case TYPE_DOUBLE:
        std::memcpy(out, &value, 8);
        break;
    default:
        *out = static_cast<unsigned char>(static_cast<int>(value));
    }
}

// Widening to double is exact, so ints come back unchanged and floats show their stored rounding:
// 0.1 kept as a float reads as 0.10000000149011612.
double decodeElement(unsigned char type, const unsigned char* in)
{
    switch (type) {
    case TYPE_INT:
    case TYPE_INT_ARRAY: {
        std::int32_t v;
        std::memcpy(&v, in, 4);
        return v;
    }
    case TYPE_FLOAT:
    case TYPE_FLOAT_ARRAY: {
        float v;
        std::memcpy(&v, in, 4);
        return v;
    }
    case TYPE_DOUBLE: {
        double v;
        std::memcpy(&v, in, 8);
        return v;
    }
    default:
        return *in;
    }
}

namespace {

// The shortest text that reads back as value.
std::string numberText(double value)
{
    // The shortest form of a double needs far fewer than 64 characters, so the error code is not
    // looked at. to_chars writes no terminating zero, hence the string built from two pointers.
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

} // namespace

bool elementFits(unsigned char type, double value, std::string& why)
{
    struct Range {
        const char* kind;
        double low, high;
        bool whole;
        const char* text;
    };
    constexpr double floatMax = std::numeric_limits<float>::max();
    constexpr double doubleMax = std::numeric_limits<double>::max();
    // A type not listed falls to the double row; add() rules out unknown types before it calls
    // this.
    Range r = type == TYPE_INT || type == TYPE_INT_ARRAY
                  ? Range{"an int", -2147483648.0, 2147483647.0, true, "-2147483648 to 2147483647"}
              : type == TYPE_BYTE_ARRAY ? Range{"a byte", 0, 255, true, "0 to 255"}
              : type == TYPE_FLOAT || type == TYPE_FLOAT_ARRAY
                  ? Range{"a float", -floatMax, floatMax, false, "up to about 3.4e38 either way"}
                  : Range{"a double", -doubleMax, doubleMax, false, "finite"};
    // Written as a negated test so that NaN, which fails both comparisons, is refused too;
    // infinities lie outside the finite limits. Range comes before wholeness, so 300.5 for a byte
    // is reported as out of range.
    if (!(value >= r.low && value <= r.high)) {
        why = numberText(value) + " is out of range for " + r.kind + " (" + r.text + ")";
        return false;
    }
    if (r.whole && value != std::floor(value)) {
        why = numberText(value) + " is no whole number, as " + r.kind + " takes";
        return false;
    }
    return true;
}

bool parseTypeName(const std::string& text, unsigned char& type, std::int32_t& size)
{
    // Array names include the bracket, so "int" must match the whole text while "int[" is matched
    // as a prefix.
    static const struct { const char* name; unsigned char type; } names[] = {
        {"int", TYPE_INT}, {"float", TYPE_FLOAT}, {"double", TYPE_DOUBLE},
        {"float[", TYPE_FLOAT_ARRAY}, {"int[", TYPE_INT_ARRAY}, {"byte[", TYPE_BYTE_ARRAY}};
    for (const auto& n : names) {
        std::size_t len = std::strlen(n.name);
        if (!isArrayType(n.type)) {
            if (text == n.name) {
                type = n.type;
                size = 1;
                return true;
            }
            continue;
        }
        // len + 2 leaves room for at least one digit and the closing bracket. For "int[12]" len is
        // 4 and the text is 7 long, so the digits are the 2 characters from position 4.
        if (text.size() < len + 2 || text.compare(0, len, n.name) != 0 || text.back() != ']')
            continue;
        std::string digits = text.substr(len, text.size() - len - 1);
        // At most eight digits keep std::stol from overflowing even where long has 32 bits.
        // Failure returns at once, as no other prefix could match, and leaves type and size
        // untouched.
        if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        long n2 = std::stol(digits);
        if (n2 < 1 || n2 > DatarefStore::maxArraySize)
            return false;
        type = n.type;
        size = static_cast<std::int32_t>(n2);
        return true;
    }
    return false;
}

std::string typeName(unsigned char type, std::int32_t size)
{
    switch (type) {
    case TYPE_INT: return "int";
    case TYPE_FLOAT: return "float";
    case TYPE_DOUBLE: return "double";
    case TYPE_FLOAT_ARRAY: return "float[" + std::to_string(size) + "]";
    case TYPE_INT_ARRAY: return "int[" + std::to_string(size) + "]";
    case TYPE_BYTE_ARRAY: return "byte[" + std::to_string(size) + "]";
    default: return "?";
    }
}

// Checks that need only the definition run before the lock. The duplicate test shares the lock
// with the insertion, so two threads cannot both add one name. Every check precedes the first
// change, so a rejected definition leaves the store as it was.
DatarefHandle DatarefStore::add(const DatarefDefinition& d)
{
    if (elementSize(d.type) == 0)
        throw std::invalid_argument("dataref " + d.name + ": unknown type");
    if (d.name.empty())
        throw std::invalid_argument("dataref without a name");
    // A scalar counts as one element whatever d.size says.
    std::int32_t size = isArrayType(d.type) ? d.size : 1;
    if (size < 1 || size > maxArraySize)
        throw std::invalid_argument("dataref " + d.name + ": bad array size");
    if (d.values.size() > static_cast<std::size_t>(size) || d.text.size() > static_cast<std::size_t>(size))
        throw std::invalid_argument("dataref " + d.name + ": more initial values than elements");
    std::string why;
    for (double v : d.values)
        if (!elementFits(d.type, v, why))
            throw std::invalid_argument("dataref " + d.name + ": " + why);
    std::lock_guard<std::recursive_mutex> hold(lockable);
    if (byName.count(d.name))
        throw std::invalid_argument("dataref " + d.name + " defined twice");
    // The bytes start zeroed, so elements beyond those given are zero: a float[8] with one value
    // gets 32 bytes, of which the first 4 are then overwritten.
    Entry e{d.name, d.type, size, d.writable,
            std::vector<unsigned char>(static_cast<std::size_t>(size) * elementSize(d.type)), d.units};
    unsigned es = elementSize(d.type);
    // Values win over text when both are given.
    if (!d.values.empty()) {
        for (std::size_t i = 0; i < d.values.size(); ++i)
            encodeElement(d.type, d.values[i], &e.bytes[i * es]);
    } else if (d.type == TYPE_BYTE_ARRAY) {
        std::memcpy(e.bytes.data(), d.text.data(), d.text.size());
    }
    // Taken before push_back, when the count equals the new entry's index.
    DatarefHandle ref = static_cast<DatarefHandle>(entries.size());
    entries.push_back(std::move(e));
    byName.emplace(d.name, ref);
    if (isArrayType(d.type) && size > largest)
        largest = size;
    return ref;
}

DatarefHandle DatarefStore::find(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    auto it = byName.find(name);
    return it == byName.end() ? noDataref : it->second;
}

// Takes no lock of its own: the caller must hold it for as long as it uses the reference.
const DatarefStore::Entry& DatarefStore::at(DatarefHandle ref) const
{
    if (ref < 0 || static_cast<std::size_t>(ref) >= entries.size())
        throw std::out_of_range("no such dataref handle");
    return entries[static_cast<std::size_t>(ref)];
}

DatarefStore::Entry& DatarefStore::at(DatarefHandle ref)
{
    return const_cast<Entry&>(static_cast<const DatarefStore*>(this)->at(ref));
}

DatarefInfo DatarefStore::info(DatarefHandle ref) const
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    const Entry& e = at(ref);
    return DatarefInfo{e.type, e.size, e.writable};
}

// The reference outlives the lock, so it holds only while no add() makes entries move; the names
// themselves do not change.
const std::string& DatarefStore::name(DatarefHandle ref) const
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    return at(ref).name;
}

std::size_t DatarefStore::count() const
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    return entries.size();
}

std::int32_t DatarefStore::largestArray() const
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    return largest;
}

void DatarefStore::read(DatarefHandle ref, std::int32_t offset, std::int32_t count, unsigned char* out) const
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    const Entry& e = at(ref);
    // Comparing count with what is left after offset avoids the overflow that offset + count could
    // hit. With size 8, offset 6 and count 3 throws because 3 > 2, while offset 8 with count 0 is
    // a valid empty read.
    if (offset < 0 || count < 0 || offset > e.size || count > e.size - offset)
        throw std::out_of_range("dataref range");
    unsigned es = elementSize(e.type);
    // An empty read at the very end must not index the vector, since that element does not exist.
    if (count > 0)
        std::memcpy(out, &e.bytes[static_cast<std::size_t>(offset) * es], static_cast<std::size_t>(count) * es);
}

// Stores wire bytes as they come, consulting neither elementFits nor the writable flag. The range
// is checked before copying, so a refused write changes nothing.
void DatarefStore::write(DatarefHandle ref, std::int32_t offset, std::int32_t count, const unsigned char* in)
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    Entry& e = at(ref);
    if (offset < 0 || count < 0 || offset > e.size || count > e.size - offset)
        throw std::out_of_range("dataref range");
    unsigned es = elementSize(e.type);
    if (count > 0)
        std::memcpy(&e.bytes[static_cast<std::size_t>(offset) * es], in, static_cast<std::size_t>(count) * es);
}

// The caller holds the lock, which at() needs; find() takes it again on the same thread, as a
// recursive mutex permits.
DatarefHandle DatarefStore::require(const std::string& name, std::int32_t index) const
{
    DatarefHandle ref = find(name);
    if (ref == noDataref)
        throw std::out_of_range("unknown dataref " + name);
    if (index < 0 || index >= at(ref).size)
        throw std::out_of_range("index out of range for " + name);
    return ref;
}

double DatarefStore::number(const std::string& name, std::int32_t index) const
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    const Entry& e = at(require(name, index));
    return decodeElement(e.type, &e.bytes[static_cast<std::size_t>(index) * elementSize(e.type)]);
}

void DatarefStore::setNumber(const std::string& name, double value, std::int32_t index)
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    Entry& e = at(require(name, index));
    std::string why;
    // Checked before encoding, so a refused value leaves the old one in place.
    if (!elementFits(e.type, value, why))
        throw std::invalid_argument(name + ": " + why);
    encodeElement(e.type, value, &e.bytes[static_cast<std::size_t>(index) * elementSize(e.type)]);
}

std::string DatarefStore::text(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    const Entry& e = at(require(name, 0));
    std::string s(e.bytes.begin(), e.bytes.end());
    // Without a zero byte find() gives npos and substr keeps the whole array.
    return s.substr(0, s.find('\0'));
}

void DatarefStore::setText(const std::string& name, const std::string& value)
{
    std::lock_guard<std::recursive_mutex> hold(lockable);
    Entry& e = at(require(name, 0));
    if (e.type != TYPE_BYTE_ARRAY)
        throw std::invalid_argument(name + " is not a byte array");
    // Clearing first keeps the tail of a longer old text from showing: "C172" over "N172SP" would
    // otherwise read "C172SP". Text longer than the array is cut to fit and then has no zero after
    // it.
    std::fill(e.bytes.begin(), e.bytes.end(), 0);
    std::memcpy(e.bytes.data(), value.data(), std::min(value.size(), e.bytes.size()));
}

std::vector<DatarefDefinition> DatarefStore::snapshot() const
{
    // Held for the whole copy, so the values all belong to one moment and writers wait meanwhile.
    std::lock_guard<std::recursive_mutex> hold(lockable);
    std::vector<DatarefDefinition> out;
    out.reserve(entries.size());
    for (const Entry& e : entries) {
        DatarefDefinition d;
        d.name = e.name;
        d.type = e.type;
        d.size = e.size;
        d.writable = e.writable;
        d.units = e.units;
        unsigned es = elementSize(e.type);
        // All elements go into values, zeros included, and text stays empty even for byte arrays;
        // datarefsToJson turns them back into text or a short list.
        for (std::int32_t i = 0; i < e.size; ++i)
            d.values.push_back(decodeElement(e.type, &e.bytes[static_cast<std::size_t>(i) * es]));
        out.push_back(std::move(d));
    }
    return out;
}

} // namespace sim
} // namespace tarvo
