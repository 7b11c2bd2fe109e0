#pragma once

// Helpers for the hostile-peer tests: a guard for the transport's syscall
// seam, and views of the process's open descriptors and heap.

#include "nubo/io/posix/SysCalls.h"

#include <atomic>
#include <cstddef>
#include <dirent.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define TARVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_TEST_ASAN 1
#endif
#endif

namespace tarvo {
namespace test {

// Puts the real system calls back however the test ends.
struct SeamGuard {
    SeamGuard() = default;
    ~SeamGuard() { nubo::io::posix::resetSysCalls(); }
    SeamGuard(const SeamGuard&) = delete;
    SeamGuard& operator=(const SeamGuard&) = delete;
    nubo::io::posix::SysCalls& calls() { return nubo::io::posix::sysCalls(); }
};

inline std::size_t openDescriptors()
{
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n;
}

// Bytes the allocator has handed out and not got back. Under ASan the
// allocator is ASan's and this says nothing; leak checking is LSan's job there.
inline bool heapIsMeasurable()
{
#if defined(TARVO_TEST_ASAN)
    return false;
#else
    return true;
#endif
}

inline std::size_t heapInUse()
{
    struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

} // namespace test
} // namespace tarvo
