#pragma once

// What the client fuzz target's operations share: the names and types they
// pick, exact-size buffers for the sanitizer to watch, and what an accessor
// of a batch must do for a given index, type and element range.

#include "Harness.h"

#include <tarvo/Protocol.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <tarvo/Exceptions.h>

namespace peerfuzz {

const char* const names[] = {"", "a", "sim/flightmodel/position/latitude", "x/y"};

inline const char* pickName(Reader& in) { return names[in.u8() % 4]; }

const unsigned char types[] = {tarvo::TYPE_INT,         tarvo::TYPE_FLOAT,     tarvo::TYPE_DOUBLE,
                               tarvo::TYPE_FLOAT_ARRAY, tarvo::TYPE_INT_ARRAY, tarvo::TYPE_BYTE_ARRAY};

struct EntryArgs {
    unsigned char type;
    const char* name;
    std::size_t length;
    std::size_t offset;
};

inline EntryArgs pickEntry(Reader& in)
{
    EntryArgs e;
    e.type = types[in.u8() % 6];
    e.name = pickName(in);
    e.length = in.u8() % 9;
    e.offset = in.u8() % 4;
    return e;
}

// Exactly n elements (at least one, so never null), so that the sanitizer
// sees any overrun.
template <class T> std::unique_ptr<T[]> exactly(std::size_t n, std::uint8_t fill)
{
    std::unique_ptr<T[]> p(new T[n == 0 ? 1 : n]);
    for (std::size_t i = 0; i < (n == 0 ? 1 : n); ++i)
        p[i] = static_cast<T>(fill + i);
    return p;
}

template <class T> void touch(const T* p, std::size_t n)
{
    volatile T sink{};
    for (std::size_t i = 0; i < n; ++i)
        sink = p[i];
    (void)sink;
}

// Accessor kinds: four per scalar type, three per array type, then text.
inline unsigned char accessorType(unsigned kind)
{
    return kind < 12 ? types[kind / 4] : kind < 21 ? types[3 + (kind - 12) / 3] : tarvo::TYPE_BYTE_ARRAY;
}

// What an accessor of the given type, index and element range must do.
struct Expected {
    bool validID = false;
    bool typeMatches = false;
    std::size_t length = 0; // the entry's elements
    std::size_t room = 0;   // elements from offset to the entry's end
    std::size_t copied = 0; // what a copy of count elements moves
    std::size_t buffer = 0; // elements the caller's array must hold
};

inline Expected expect(bool validID, unsigned char entryType, std::size_t entryLength, unsigned char type,
                std::size_t count, std::size_t offset)
{
    Expected e;
    e.validID = validID;
    e.typeMatches = validID && entryType == type;
    if (!e.typeMatches)
        return e;
    e.length = entryLength;
    e.room = offset < entryLength ? entryLength - offset : 0;
    e.copied = count == 0 || count > e.room ? e.room : count;
    e.buffer = count == 0 ? e.room : count;
    return e;
}

// Up to 11 letters, none for some values.
inline std::string textFor(std::uint8_t value) { return std::string(value % 12, static_cast<char>('a' + value % 26)); }
inline void checkProtocolCode(int code, bool hasParameter)
{
    if (!((code >= 1 && code <= 8) || code == 255))
        violated("a result mapped to an undefined error code");
    if (hasParameter && code != tarvo::ProtocolException::UNKNOWN_DATAREF)
        violated("a parameter on a result other than unknown dataref");
}

} // namespace peerfuzz
