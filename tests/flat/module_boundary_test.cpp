// Each DLL and program carries its own copy of the compiler's runtime: an
// exception raised in one module must still arrive in another as its own
// type, and memory allocated in one module must be freed in another.

#include "support/ScriptedPeer.h"
#include "transport/Transport.h"

#include <gtest/gtest.h>
#include <nubo/io/Sockets.h>
#include <nubo/io/windows/SysCalls.h>
#include <tarvo/Exceptions.h>
#include <tarvo/XPlane.h>
#include <tarvo/tarvo.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace tarvo {
namespace test {
namespace {

namespace windows = nubo::io::windows;

// libnubo-0.dll's own operator new[] fails: no buffer of SIZE_MAX bytes.
void raiseInNubo()
{
    nubo::io::Waiter waiter;
    nubo::io::TCPClientSocket socket(loopback(), 1, waiter, SIZE_MAX, 64);
}

TEST(ModuleBoundary, NuboRaisesTheStandardType)
{
    try {
        raiseInNubo();
        FAIL() << "a buffer of SIZE_MAX bytes";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), std::bad_alloc().what());
    }
}

// The pipe's open raises in nubo; the flat barrier in libtarvo-0.dll must
// see std::bad_alloc, not an unknown type, and the unwinding passes through
// nubo's frames on the way.
HANDLE WINAPI raisingCreateFile(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    raiseInNubo();
    return INVALID_HANDLE_VALUE;
}

TEST(ModuleBoundary, NuboRaisesAndTarvoCatchesTheRightType)
{
    windows::sysCalls().createFile = raisingCreateFile;
    int id = tarvo_connect_local("tarvo-boundary");
    windows::resetSysCalls();
    EXPECT_LT(id, 0);
    int subCode = -1;
    EXPECT_EQ(tarvo_get_last_connect_error(&subCode), 255);
    ASSERT_NE(tarvo_get_last_connect_error_string(), nullptr);
    EXPECT_STREQ(tarvo_get_last_connect_error_string(), std::bad_alloc().what());
}

// Raised in libtarvo-0.dll, caught and freed here.
TEST(ModuleBoundary, TarvoRaisesAndTheProgramCatchesTheRightType)
{
    XPlane x;
    try {
        x.connectLocal("tarvo-boundary-missing");
        FAIL() << "connected to a missing pipe";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getErrorCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(std::string(e.what()), IOException(ERROR_FILE_NOT_FOUND).what());
    }
}

TEST(ModuleBoundary, MemoryIsFreedByAnotherModule)
{
    ScriptedPeer peer(ScriptedPeer::Transport::TCP);
    // Allocated here; the deleting destructor lives in libnubo-0.dll and
    // frees it there, with the buffers the socket made.
    nubo::io::Waiter waiter;
    std::unique_ptr<nubo::io::BufferedStream> socket(
        new nubo::io::TCPClientSocket(loopback(), peer.port(), waiter, 4096, 4096));
    EXPECT_TRUE(connectFully(static_cast<nubo::io::TCPClientSocket&>(*socket), waiter));
    socket.reset();

    // libtarvo-0.dll allocates the socket, libnubo-0.dll frees it, each
    // round; the message text is made in libtarvo-0.dll and freed here.
    XPlane x;
    for (int round = 0; round < 3; ++round) {
        x.connectTCP("127.0.0.1", peer.port());
        EXPECT_TRUE(x.isConnected());
        x.disconnect();
    }
    std::string text = IOException(ERROR_BROKEN_PIPE).what();
    EXPECT_NE(text.find("109"), std::string::npos) << text;
}

} // namespace
} // namespace test
} // namespace tarvo
