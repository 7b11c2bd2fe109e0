#pragma once

// A gathered send under way: a first block (what the stream has queued) and
// the caller's pieces, and how far the system has taken them. Both platforms
// fill their own vectors (iovec, WSABUF) from it, so that a partial send is
// picked up in the same way everywhere.

#include "nubo/io/BufferedStream.h"

#include <algorithm>
#include <cstddef>

namespace nubo {
namespace io {
namespace detail {

class PartCursor {
public:
    PartCursor(const void* first, std::size_t firstLength, const Piece* more, std::size_t count)
        : head{first, firstLength}, rest(more), last(count)
    {
    }

    bool done()
    {
        while (at <= last && part(at).length == offset) {
            ++at;
            offset = 0;
        }
        return at > last;
    }

    // Calls put(bytes, length) for up to max of the non-empty pieces left,
    // in order, together at most budget bytes (the last one cut to fit);
    // returns how many.
    template <class Put> std::size_t gather(std::size_t max, std::size_t budget, Put put) const
    {
        std::size_t n = 0;
        for (std::size_t i = at; i <= last && n < max && budget != 0; ++i) {
            const unsigned char* bytes = static_cast<const unsigned char*>(part(i).data);
            std::size_t length = part(i).length;
            if (i == at) {
                bytes += offset;
                length -= offset;
            }
            if (length == 0)
                continue;
            std::size_t take = std::min(length, budget);
            put(bytes, take);
            budget -= take;
            ++n;
        }
        return n;
    }

    // The system took sent more bytes.
    void advance(std::size_t sent)
    {
        while (at <= last) {
            std::size_t left = part(at).length - offset;
            if (sent < left) {
                offset += sent;
                return;
            }
            sent -= left;
            ++at;
            offset = 0;
        }
    }

private:
    const Piece& part(std::size_t i) const { return i == 0 ? head : rest[i - 1]; }

    Piece head;
    const Piece* rest;
    std::size_t last; // index of the last piece; 0 is head
    std::size_t at = 0;
    std::size_t offset = 0;
};

} // namespace detail
} // namespace io
} // namespace nubo
