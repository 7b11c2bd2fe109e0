#include "nubo/io/windows/SysCalls.h"

namespace nubo {
namespace io {
namespace windows {

namespace {
SysCalls realCalls()
{
    return SysCalls{::WSAStartup,    ::WSASend,       ::recv,
                    ::connect,       ::select,        ::getsockopt,
                    ::CreateFileA,   ::WaitNamedPipeA, ::GetNamedPipeServerProcessId,
                    ::PeekNamedPipe, ::ReadFile,      ::WriteFile};
}
SysCalls table = realCalls();
} // namespace

SysCalls& sysCalls() { return table; }
void resetSysCalls() { table = realCalls(); }

} // namespace windows
} // namespace io
} // namespace nubo
