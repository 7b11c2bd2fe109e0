#pragma once

// The stand-in's datarefs: names, types, sizes, writability and values,
// kept in wire form. Thread-safe; the shape (which datarefs exist) is fixed
// once serving starts, only values change.

#include "sim/Backend.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo {
namespace sim {

struct DatarefDefinition {
    std::string name;
    unsigned char type = 0;
    std::int32_t size = 1;   // elements; 1 for scalars
    bool writable = false;
    std::vector<double> values; // initial elements, zero-filled to size
    std::string text;           // byte arrays: initial text, used when values is empty
    std::string units;          // as catalogued; may be empty
};

class DatarefStore {
public:
    // Largest array a definition may declare; also bounds what a request
    // can make the stand-in buffer.
    static constexpr std::int32_t maxArraySize = 1 << 20;

    // Throws std::invalid_argument for a bad type, size, initial value (see
    // elementFits) or a duplicate name.
    DatarefHandle add(const DatarefDefinition& definition);

    DatarefHandle find(const std::string& name) const;
    DatarefInfo info(DatarefHandle ref) const;
    const std::string& name(DatarefHandle ref) const;
    std::size_t count() const;
    std::int32_t largestArray() const;

    void read(DatarefHandle ref, std::int32_t offset, std::int32_t count, unsigned char* out) const;
    void write(DatarefHandle ref, std::int32_t offset, std::int32_t count, const unsigned char* in);

    // Convenience access by name for tools and tests; element index for
    // arrays. Throw std::out_of_range for an unknown name or index, and
    // setNumber std::invalid_argument for a value the element cannot hold
    // (see elementFits).
    double number(const std::string& name, std::int32_t index = 0) const;
    void setNumber(const std::string& name, double value, std::int32_t index = 0);
    // A byte array up to its first zero byte.
    std::string text(const std::string& name) const;
    // Writes the bytes and zero-fills the rest of the array.
    void setText(const std::string& name, const std::string& value);

    // A snapshot of every dataref as a definition holding its current values.
    std::vector<DatarefDefinition> snapshot() const;

    std::recursive_mutex& mutex() const { return lockable; }

private:
    struct Entry {
        std::string name;
        unsigned char type;
        std::int32_t size;
        bool writable;
        std::vector<unsigned char> bytes;
        std::string units;
    };
    const Entry& at(DatarefHandle ref) const;
    Entry& at(DatarefHandle ref);
    DatarefHandle require(const std::string& name, std::int32_t index) const;

    mutable std::recursive_mutex lockable;
    std::vector<Entry> entries;
    std::map<std::string, DatarefHandle, std::less<>> byName;
    std::int32_t largest = 0;
};

// "int", "float", "double", "float[N]", "int[N]", "byte[N]" and back.
bool parseTypeName(const std::string& text, unsigned char& type, std::int32_t& size);

// Whether an element of type holds value exactly as given: a whole number
// in range for ints and bytes, a finite one within range for floats and
// doubles. When not, why says so ("1e+12 is out of range for an int").
bool elementFits(unsigned char type, double value, std::string& why);
// One element between a number and its wire form (elementSize(type) bytes).
void encodeElement(unsigned char type, double value, unsigned char* out);
double decodeElement(unsigned char type, const unsigned char* in);
std::string typeName(unsigned char type, std::int32_t size);

} // namespace sim
} // namespace tarvo
