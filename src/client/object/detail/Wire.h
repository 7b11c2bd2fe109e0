#pragma once

// Field writers and argument checks shared by the connection object and the
// batches. Every multi-byte field is little-endian, the host's own order.

#include <tarvo/Protocol.h>

#include "nubo/io/DataStream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tarvo {
namespace detail {

inline void putU8(nubo::io::DataStream& s, unsigned char v) { s.write(&v, 1); }

inline void putI32(nubo::io::DataStream& s, std::int32_t v) { s.write(&v, 4); }

// Lengths, offsets and counts travel as int32; callers have checked the range.
inline void putCount(nubo::io::DataStream& s, std::size_t v) { putI32(s, static_cast<std::int32_t>(v)); }

inline void putText(nubo::io::DataStream& s, const char* text, std::size_t length)
{
    if (s.writeLength(length))
        s.write(text, length);
}

inline void putText(nubo::io::DataStream& s, const char* text) { putText(s, text, std::strlen(text)); }

constexpr std::size_t maxWireCount = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

inline void requireText(const char* text, const char* what)
{
    if (text == nullptr)
        throw std::invalid_argument(std::string("tarvo: ") + what + " is null");
}

inline void requireBuffer(const void* buffer, std::size_t length, const char* what)
{
    if (buffer == nullptr && length != 0)
        throw std::invalid_argument(std::string("tarvo: ") + what + " is null with a non-zero length");
}

inline void requireWireCount(std::size_t value, const char* what)
{
    if (value > maxWireCount)
        throw std::out_of_range(std::string("tarvo: ") + what + " does not fit the 32-bit wire field");
}

} // namespace detail
} // namespace tarvo
