// A request larger than one Winsock call can carry goes out in slices whose
// lengths never wrap, straight from the caller's memory.

#include "Transport.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <nubo/io/windows/SysCalls.h>

#include <windows.h>

#include <climits>
#include <cstdint>

namespace tarvo {
namespace test {
namespace {

namespace windows = nubo::io::windows;

// The block is address space only: reserved, never committed, so touching
// it would fault, and 4 GiB cost no memory.
const std::uint64_t blockLength = (std::uint64_t(1) << 32) + 4;
const char* block = nullptr;

struct SendsSeen {
    int calls = 0;
    std::uint64_t total = 0;
    std::uint64_t blockSent = 0;
    bool emptySlice = false;
    bool outOfOrder = false;
};
SendsSeen seen;

// Takes up to 3 GiB a call, so that one call ends inside the block.
int WSAAPI fakeSend(SOCKET, LPWSABUF parts, DWORD count, LPDWORD sent, DWORD, LPWSAOVERLAPPED,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE)
{
    // An endless loop would show as calls without end: stop it here.
    if (++seen.calls > 20) {
        ::WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    std::uint64_t offered = 0;
    for (DWORD i = 0; i < count; ++i)
        offered += parts[i].len;
    std::uint64_t take = offered < 0xC0000000u ? offered : 0xC0000000u;
    std::uint64_t left = take;
    for (DWORD i = 0; i < count && left != 0; ++i) {
        seen.emptySlice = seen.emptySlice || parts[i].len == 0;
        std::uint64_t n = parts[i].len < left ? parts[i].len : left;
        if (parts[i].buf >= block && parts[i].buf < block + blockLength) {
            seen.outOfOrder = seen.outOfOrder || parts[i].buf != block + seen.blockSent;
            seen.blockSent += n;
        }
        left -= n;
    }
    if (offered > ULONG_MAX) {
        seen.outOfOrder = true; // the count sent could not say it
        ::WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    seen.total += take;
    *sent = static_cast<DWORD>(take);
    return 0;
}

TEST(LargeSend, SlicesABlockOfMoreThan4GiB)
{
    void* reserved = ::VirtualAlloc(nullptr, static_cast<SIZE_T>(blockLength), MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr) << ::GetLastError();
    block = static_cast<const char*>(reserved);

    ScriptedPeer peer(ScriptedPeer::Transport::TCP);
    nubo::io::Waiter waiter;
    nubo::io::TCPClientSocket socket(loopback(), peer.port(), waiter, 64, 64);
    ASSERT_TRUE(connectFully(socket, waiter)) << socket.getErrorCode();

    seen = SendsSeen{};
    windows::sysCalls().wsaSend = fakeSend;
    const char head[4] = {1, 2, 3, 4}; // queued, so that it leaves with the block
    bool written = socket.write(head, sizeof(head)) && socket.write(block, static_cast<std::size_t>(blockLength));
    windows::resetSysCalls();
    ::VirtualFree(reserved, 0, MEM_RELEASE);

    EXPECT_TRUE(written) << socket.getErrorCode();
    EXPECT_EQ(seen.total, sizeof(head) + blockLength);
    EXPECT_EQ(seen.blockSent, blockLength);
    EXPECT_LE(seen.calls, 3);
    EXPECT_FALSE(seen.emptySlice);
    EXPECT_FALSE(seen.outOfOrder);
}

} // namespace
} // namespace test
} // namespace tarvo
