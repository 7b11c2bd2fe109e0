#pragma once

// The system calls the POSIX transport makes, routed through one table so
// that tests can make them fail, return short or be interrupted.

#include "nubo/io/Export.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace nubo {
namespace io {
namespace posix {

struct SysCalls {
    ssize_t (*send)(int fd, const void* data, size_t length, int flags);
    ssize_t (*sendmsg)(int fd, const struct msghdr* message, int flags);
    ssize_t (*recv)(int fd, void* buffer, size_t length, int flags);
    int (*connect)(int fd, const struct sockaddr* address, socklen_t length);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
    int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result);
};

#ifdef NUBO_TEST_HOOKS
// The table in use; replace entries to inject faults. Only the test variant
// of the library has these.
NUBO_API SysCalls& sysCalls();
// Puts the real calls back.
NUBO_API void resetSysCalls();
#else
const SysCalls& sysCalls();
#endif

} // namespace posix
} // namespace io
} // namespace nubo
