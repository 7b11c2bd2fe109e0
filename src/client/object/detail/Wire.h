#pragma once

// Field writers shared by the connection object and the batches. Every
// multi-byte field is little-endian, the host's own order.

#include <tarvo/Protocol.h>

#include "client/detail/Arguments.h"
#include "nubo/io/DataStream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

} // namespace detail
} // namespace tarvo
