#pragma once

// The system calls the Windows transport makes, routed through one table so
// that tests can make them fail, return short, or watch how they are made.

#include "nubo/io/Export.h"

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

namespace nubo {
namespace io {
namespace windows {

// Each entry has the type of the call it stands for, as the SDK at hand
// declares it.
struct SysCalls {
    decltype(&::WSAStartup) wsaStartup;
    decltype(&::WSASend) wsaSend;
    decltype(&::recv) recv;
    decltype(&::connect) connect;
    decltype(&::select) select;
    decltype(&::getsockopt) getsockopt;
    decltype(&::CreateFileA) createFile;
    decltype(&::WaitNamedPipeA) waitNamedPipe;
    decltype(&::GetSecurityInfo) getSecurityInfo;
    decltype(&::GetNamedPipeServerProcessId) getNamedPipeServerProcessId;
    decltype(&::PeekNamedPipe) peekNamedPipe;
    decltype(&::ReadFile) readFile;
    decltype(&::WriteFile) writeFile;
    decltype(&::GetOverlappedResult) getOverlappedResult;
    decltype(&::WaitForSingleObject) waitForSingleObject;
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

} // namespace windows
} // namespace io
} // namespace nubo
