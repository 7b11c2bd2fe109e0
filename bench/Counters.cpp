#include "Counters.h"

#include "nubo/io/posix/SysCalls.h"

#include <cstdlib>
#include <new>
#include <sys/socket.h>

namespace bench {

namespace {
// Plain counters: the benchmark is single-threaded; the forked server's
// threads only touch their own copy of the process.
std::uint64_t allocations = 0;
std::uint64_t sends = 0;
std::uint64_t recvs = 0;

ssize_t countedSendmsg(int fd, const msghdr* message, int flags)
{
    ++sends;
    return ::sendmsg(fd, message, flags);
}

void* allocate(std::size_t size)
{
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::size_t alignment)
{
    ++allocations;
    void* p = nullptr;
    if (::posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size == 0 ? 1 : size) == 0)
        return p;
    throw std::bad_alloc();
}
} // namespace

Tally tally() { return {allocations, sends, recvs}; }

ssize_t countedSend(int fd, const void* data, std::size_t length, int flags)
{
    ++sends;
    return ::send(fd, data, length, flags);
}

ssize_t countedRecv(int fd, void* buffer, std::size_t length, int flags)
{
    ++recvs;
    return ::recv(fd, buffer, length, flags);
}

void countTransportCalls()
{
    nubo::io::posix::SysCalls& calls = nubo::io::posix::sysCalls();
    calls.send = countedSend;
    calls.sendmsg = countedSendmsg;
    calls.recv = countedRecv;
}

} // namespace bench

// The replacements must be visible to the shared libraries, whatever the
// default visibility of this program.
#define BENCH_EXPORT __attribute__((visibility("default")))

BENCH_EXPORT void* operator new(std::size_t n) { return bench::allocate(n); }
BENCH_EXPORT void* operator new[](std::size_t n) { return bench::allocate(n); }
BENCH_EXPORT void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return bench::allocate(n);
    } catch (...) {
        return nullptr;
    }
}
BENCH_EXPORT void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return bench::allocate(n);
    } catch (...) {
        return nullptr;
    }
}
BENCH_EXPORT void* operator new(std::size_t n, std::align_val_t a) { return bench::allocateAligned(n, static_cast<std::size_t>(a)); }
BENCH_EXPORT void* operator new[](std::size_t n, std::align_val_t a) { return bench::allocateAligned(n, static_cast<std::size_t>(a)); }
BENCH_EXPORT void operator delete(void* p) noexcept { std::free(p); }
BENCH_EXPORT void operator delete[](void* p) noexcept { std::free(p); }
BENCH_EXPORT void operator delete(void* p, std::size_t) noexcept { std::free(p); }
BENCH_EXPORT void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
BENCH_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
BENCH_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
BENCH_EXPORT void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
BENCH_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
BENCH_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
BENCH_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
