#pragma once

// Starting a child process on Windows, for the tests that run the programs.

#if defined(_WIN32)

#include <windows.h>

namespace tarvo {
namespace test {

// CreateProcessA with inherited handles. Under Wine a busy machine now and
// then fails the call with ERROR_INTERNAL_ERROR, and the same call a moment
// later succeeds; any other failure is final.
inline BOOL startProcess(const char* program, char* commandLine, DWORD flags, STARTUPINFOA* info,
                         PROCESS_INFORMATION* started)
{
    for (int attempt = 0;; ++attempt) {
        if (::CreateProcessA(program, commandLine, nullptr, nullptr, TRUE, flags, nullptr, nullptr, info, started))
            return TRUE;
        if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5)
            return FALSE;
        ::Sleep(20u << attempt);
    }
}

} // namespace test
} // namespace tarvo

#endif
