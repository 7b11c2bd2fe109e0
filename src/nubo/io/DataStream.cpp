/*
 * Decodes lengths sent as 7-bit groups, lowest first, and supplies the error codes for malformed
 * or oversized replies.
 */
#include "nubo/io/DataStream.h"

#include "nubo/io/detail/Platform.h"

namespace nubo {
namespace io {

bool DataStream::readLength(std::size_t& length)
{
    std::size_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        unsigned char byte;
        if (!read(&byte, 1))
            return false;
        std::size_t group = byte & 0x7Fu;
        // The width test comes first because shifting by the full width or more is undefined. With
        // a 64-bit size_t the tenth byte has shift 63, so its group may only be 0 or 1.
        if (shift >= sizeof(std::size_t) * 8 || (shift > 0 && (group >> (sizeof(std::size_t) * 8 - shift)) != 0)) {
            fail(protocolError());
            return false;
        }
        // Bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
        value |= group << shift;
        if ((byte & 0x80u) == 0)
            break;
    }
    length = value;
    return true;
}

unsigned long DataStream::protocolError() { return detail::protocolErrorCode(); }

unsigned long DataStream::outOfMemoryError() { return detail::outOfMemoryErrorCode(); }

} // namespace io
} // namespace nubo
