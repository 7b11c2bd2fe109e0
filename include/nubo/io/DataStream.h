// SPDX-License-Identifier: MIT
/// @file DataStream.h
#pragma once

#include "nubo/io/BlockingStream.h"
#include "nubo/io/Export.h"

#include <cstddef>

namespace nubo {
namespace io {

/// A BlockingStream that also frames texts with a length prefix: unsigned
/// LEB128, seven bits a byte, least significant group first.
class NUBO_API DataStream : public BlockingStream {
public:
    /// Over a BufferedStream, as BlockingStream.
    using BlockingStream::BlockingStream;

    enum : std::size_t { maxLengthBytes = 10 };

    /// Writes @p length as a prefix; false when the stream has failed.
    bool writeLength(std::size_t length)
    {
        unsigned char bytes[maxLengthBytes];
        return write(bytes, encodeLength(length, bytes));
    }

    /// Reads a prefix written by writeLength. A prefix that does not fit a
    /// size_t fails the stream with EPROTO-like code protocolError().
    bool readLength(std::size_t& length);

    /// Encodes length into out (room for maxLengthBytes); returns the byte count.
    static std::size_t encodeLength(std::size_t length, unsigned char* out)
    {
        std::size_t n = 0;
        while (length >= 0x80) {
            out[n++] = static_cast<unsigned char>(length | 0x80);
            length >>= 7;
        }
        out[n++] = static_cast<unsigned char>(length);
        return n;
    }

    /// The error code used for replies that cannot be parsed safely.
    static unsigned long protocolError();
    /// The error code for a reply abandoned because memory ran out.
    static unsigned long outOfMemoryError();
};

} // namespace io
} // namespace nubo
