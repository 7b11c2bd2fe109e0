/*
 * Counts heap allocations and transport calls in three process-wide counters that tally copies
 * out. Sends and receives are counted by wrappers that add one and pass the call on;
 * countTransportCalls puts them into the transport's call table, and other code can call them
 * directly. Outside Windows the global operator new is replaced as well, with its forms going
 * through allocate or allocateAligned.
 */
#include "Counters.h"

#ifdef _WIN32
#include "nubo/io/windows/SysCalls.h"
#else
#include "nubo/io/posix/SysCalls.h"

#include <cstdlib>
#include <new>
#include <sys/socket.h>
#endif

namespace bench {

namespace {
// Plain counters: the benchmark is single-threaded; the server runs in a
// process of its own.
std::uint64_t allocations = 0;
std::uint64_t sends = 0;
std::uint64_t recvs = 0;

#ifndef _WIN32
// Reached only through the call table, so unlike the other wrappers it stays local to this file.
ssize_t countedSendmsg(int fd, const msghdr* message, int flags)
{
    ++sends;
    return ::sendmsg(fd, message, flags);
}

// Counts the request before trying it, so a failed allocation is counted too. A size of 0 asks for
// 1 byte, because malloc(0) may return null while operator new must not.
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
    // posix_memalign refuses alignments smaller than a pointer, so with 8-byte pointers an
    // alignment of 4 is raised to 8. It reports failure by its return value.
    if (::posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size == 0 ? 1 : size) == 0)
        return p;
    throw std::bad_alloc();
}
#endif
} // namespace

Tally tally() { return {allocations, sends, recvs}; }

#ifdef _WIN32

// Counts calls, not bytes, and counts them whether or not they succeed. The signature has to stay
// that of WSASend, since the wrapper stands in for it in the table.
int WSAAPI countedWSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags,
                          LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion)
{
    ++sends;
    return ::WSASend(s, buffers, count, sent, flags, overlapped, completion);
}

int WSAAPI countedRecv(SOCKET s, char* buffer, int length, int flags)
{
    ++recvs;
    return ::recv(s, buffer, length, flags);
}

// Writes to a pipe count as sends, so pipe and socket traffic end up in the same tally.
BOOL WINAPI countedWriteFile(HANDLE h, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
{
    ++sends;
    return ::WriteFile(h, data, length, written, overlapped);
}

BOOL WINAPI countedReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped)
{
    ++recvs;
    return ::ReadFile(h, buffer, length, read, overlapped);
}

// Overwrites entries of the table that sysCalls returns by reference; calls made through it
// earlier are not in the tally.
void countTransportCalls()
{
    nubo::io::windows::SysCalls& calls = nubo::io::windows::sysCalls();
    calls.wsaSend = countedWSASend;
    calls.recv = countedRecv;
    calls.writeFile = countedWriteFile;
    calls.readFile = countedReadFile;
}

#else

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

// Replaces sendmsg as well as send, and both add to the same counter.
void countTransportCalls()
{
    nubo::io::posix::SysCalls& calls = nubo::io::posix::sysCalls();
    calls.send = countedSend;
    calls.sendmsg = countedSendmsg;
    calls.recv = countedRecv;
}

#endif

} // namespace bench

#ifndef _WIN32
// The replacements must be visible to the shared libraries, whatever the
// default visibility of this program.
#define BENCH_EXPORT __attribute__((visibility("default")))

BENCH_EXPORT void* operator new(std::size_t n) { return bench::allocate(n); }
BENCH_EXPORT void* operator new[](std::size_t n) { return bench::allocate(n); }
BENCH_EXPORT void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    // The exception has to be caught here: this form reports failure as null, and one leaving a
    // noexcept function would end the program.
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
// Memory from malloc and from posix_memalign is both released with free, so each delete form
// ignores its size and alignment arguments. They have to be replaced along with operator new, so
// that the two sides use the same allocator.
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
#endif
