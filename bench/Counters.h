#pragma once

// Process-wide tallies of heap allocations and socket system calls. The
// library's calls are counted through the transport's system-call table, the
// raw client's through the same wrappers, so both are counted alike.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace bench {

struct Tally {
    std::uint64_t allocations = 0;
    std::uint64_t sends = 0; // send and sendmsg
    std::uint64_t recvs = 0;

    Tally operator-(const Tally& o) const
    {
        return {allocations - o.allocations, sends - o.sends, recvs - o.recvs};
    }
    Tally& operator+=(const Tally& o)
    {
        allocations += o.allocations;
        sends += o.sends;
        recvs += o.recvs;
        return *this;
    }
};

Tally tally();

// Routes the transport's send/sendmsg/recv through the counting wrappers.
void countTransportCalls();

ssize_t countedSend(int fd, const void* data, std::size_t length, int flags);
ssize_t countedRecv(int fd, void* buffer, std::size_t length, int flags);

} // namespace bench
