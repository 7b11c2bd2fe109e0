#pragma once

// The peer's end of the client fuzz target: a local channel whose every
// connection is answered with bytes the input chooses, received in fragments
// the input chooses, by a peer that stops reading or closes where the input
// says. It reaches the client through the POSIX call table (recv, send,
// sendmsg, connect), so it runs on Linux only.
//
// Input layout: a fragment pattern, the operation count, how the peer's
// bytes are split between successive connections, for each connection the
// point where its peer stops reading or closes, the operations' arguments,
// and then the bytes the peer answers with.

#include "../Invariant.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(TARVO_FUZZ_TRACE)
#define TRACE(...) std::fprintf(stderr, __VA_ARGS__)
#else
#define TRACE(...) ((void)0)
#endif

namespace peerfuzz {

// Reads the input front to back; past the end it yields zeros.
class Reader {
public:
    Reader(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    std::uint8_t u8() { return at < size ? data[at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::size_t remaining() const { return size - at; }
    const std::uint8_t* rest() const { return data + at; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

struct Input {
    Reader args;      // the operations' arguments
    unsigned ops;     // how many operations to run
    std::string channel; // the local channel the harness serves
};

// Installs the call table's hooks (once) and arranges every connection's
// peer from the input; the rest of the input is in the result.
Input begin(const std::uint8_t* data, std::size_t size);

// Connections the client has made so far in this input.
std::size_t connectionsMade();

// Closes every peer of this input.
void closePeers();

} // namespace peerfuzz
