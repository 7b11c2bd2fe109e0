#pragma once

// Process-wide tallies of heap allocations and socket system calls. The
// library's calls are counted through the transport's system-call table, the
// raw client's through the same wrappers, so both are counted alike.

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace bench {

struct Tally {
    std::uint64_t allocations = 0;
    std::uint64_t sends = 0; // send and sendmsg; on Windows WSASend and WriteFile
    std::uint64_t recvs = 0; // recv; on Windows also ReadFile

    Tally operator-(const Tally& o) const
    {
        return {allocations - o.allocations, sends - o.sends, recvs - o.recvs};
    }
    Tally& operator+=(const Tally& o)
    {
        allocations += o.allocations;
        sends += o.sends;
        recvs += o.recvs;
        return *this;
    }
};

#ifdef _WIN32
// A DLL's allocations go to the C++ runtime's operator new, never to one
// that this program defines, so they cannot be counted from here.
constexpr bool allocationsCounted = false;
#else
constexpr bool allocationsCounted = true;
#endif

Tally tally();

// Routes the transport's send and receive calls through the counting wrappers.
void countTransportCalls();

#ifdef _WIN32
int WSAAPI countedWSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags,
                          LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
int WSAAPI countedRecv(SOCKET s, char* buffer, int length, int flags);
BOOL WINAPI countedWriteFile(HANDLE h, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped);
BOOL WINAPI countedReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped);
#else
ssize_t countedSend(int fd, const void* data, std::size_t length, int flags);
ssize_t countedRecv(int fd, void* buffer, std::size_t length, int flags);
#endif

} // namespace bench
