/*
 * Supplies the table of Winsock and Win32 calls that the transport goes through, writable and
 * resettable in test builds, const otherwise.
 */
#include "nubo/io/windows/SysCalls.h"

namespace nubo {
namespace io {
namespace windows {

namespace {
SysCalls realCalls()
{
    // Initialisers are matched by position, so their order must follow the struct; a member left
    // off the end would be null.
    return SysCalls{::WSAStartup,      ::WSASend,
                    ::recv,            ::connect,
                    ::select,          ::getsockopt,
                    ::CreateFileA,     ::WaitNamedPipeA,
                    ::GetSecurityInfo, ::GetNamedPipeServerProcessId,
                    ::PeekNamedPipe,   ::ReadFile,
                    ::WriteFile,       ::GetOverlappedResult,
                    ::WaitForSingleObject};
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
    static const SysCalls table = realCalls();
    return table;
}
#endif

} // namespace windows
} // namespace io
} // namespace nubo
