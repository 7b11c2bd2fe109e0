#include "nubo/io/posix/SysCalls.h"

#include <unistd.h>

namespace nubo {
namespace io {
namespace posix {

namespace {
SysCalls realCalls()
{
    return SysCalls{::send, ::sendmsg, ::recv, ::connect, ::poll, ::getsockopt};
}
SysCalls table = realCalls();
} // namespace

SysCalls& sysCalls() { return table; }
void resetSysCalls() { table = realCalls(); }

} // namespace posix
} // namespace io
} // namespace nubo
