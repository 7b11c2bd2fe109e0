/*
 * Fills the table through which the transport reaches the system calls; test builds can alter and
 * reset it, others get it const.
 */
#include "nubo/io/posix/SysCalls.h"

#include <unistd.h>

namespace nubo {
namespace io {
namespace posix {

namespace {
SysCalls realCalls()
{
    return SysCalls{::send, ::sendmsg, ::recv, ::connect, ::poll, ::getsockopt, ::getaddrinfo};
}
} // namespace

#ifdef NUBO_TEST_HOOKS
namespace {
SysCalls table = realCalls();
} // namespace

SysCalls& sysCalls() { return table; }
void resetSysCalls() { table = realCalls(); }
#else
const SysCalls& sysCalls()
{
    // Built on first use, with thread-safe initialisation.
    static const SysCalls table = realCalls();
    return table;
}
#endif

} // namespace posix
} // namespace io
} // namespace nubo
