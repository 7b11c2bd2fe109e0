// The named-pipe client: which names it refuses before asking the system,
// how it opens the pipe, how it waits for a free instance, and whom it
// accepts as the server.

#include "Transport.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <nubo/io/windows/SysCalls.h>
#include <tarvo/Exceptions.h>
#include <tarvo/XPlane.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tarvo {
namespace test {
namespace {

using nubo::io::LocalClientSocket;
using nubo::io::Waiter;
namespace windows = nubo::io::windows;

const std::string prefix = "\\\\.\\pipe\\";

// What the last open asked for.
struct OpenSeen {
    int count = 0;
    std::string path;
    DWORD access = 0;
    DWORD disposition = 0;
    DWORD flags = 0;
} seen;
std::atomic<int> waits{0};
std::atomic<int> busyAnswers{0};

HANDLE WINAPI watchedCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile)
{
    ++seen.count;
    seen.path = name;
    seen.access = access;
    seen.disposition = disposition;
    seen.flags = flags;
    if (busyAnswers > 0) {
        --busyAnswers;
        ::SetLastError(ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileA(name, access, share, security, disposition, flags, templateFile);
}

BOOL WINAPI countedWaitNamedPipe(LPCSTR name, DWORD timeoutMs)
{
    ++waits;
    return ::WaitNamedPipeA(name, timeoutMs);
}

class PipeClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen = OpenSeen{};
        waits = 0;
        busyAnswers = 0;
        windows::sysCalls().createFile = watchedCreateFile;
        windows::sysCalls().waitNamedPipe = countedWaitNamedPipe;
    }
    void TearDown() override { windows::resetSysCalls(); }

    unsigned long connectTo(const std::string& channel)
    {
        Waiter waiter;
        LocalClientSocket socket(channel, waiter, 64, 64);
        return connectFully(socket, waiter) ? 0 : socket.getErrorCode();
    }
};

struct NameCase {
    std::string name;
    unsigned long code;
};

class PipeNames : public PipeClient, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PipeNames, RefusesBeforeAnySystemCall)
{
    EXPECT_EQ(connectTo(GetParam().name), GetParam().code);
    EXPECT_EQ(seen.count, 0) << "the name reached the system";
}

INSTANTIATE_TEST_SUITE_P(Names, PipeNames,
                         ::testing::Values(NameCase{"", ERROR_INVALID_NAME},
                                           NameCase{"a\\b", ERROR_INVALID_NAME},
                                           NameCase{"..\\tarvo", ERROR_INVALID_NAME},
                                           NameCase{"caf\xC3\xA9", ERROR_INVALID_NAME},
                                           NameCase{std::string("ta\0rvo", 6), ERROR_INVALID_NAME},
                                           NameCase{std::string(256 - 9 + 1, 'x'), ERROR_FILENAME_EXCED_RANGE}));

TEST_F(PipeClient, LongestNameReachesTheSystem)
{
    std::string name(256 - 9, 'x');
    EXPECT_EQ(connectTo(name), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.path, prefix + name);
}

TEST_F(PipeClient, MissingPipeFailsAtOnceWithFileNotFound)
{
    EXPECT_EQ(connectTo("tarvo-no-such-pipe-here"), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(waits, 0);

    XPlane x;
    try {
        x.connectLocal("tarvo-no-such-pipe-here");
        FAIL() << "connected to a missing pipe";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getErrorCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_FALSE(x.isConnected());
}

// The server may identify us, never act as us.
TEST_F(PipeClient, OpensForIdentificationOnly)
{
    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    ASSERT_EQ(connectTo(peer.channel()), 0u);
    EXPECT_EQ(seen.path, prefix + peer.channel());
    EXPECT_EQ(seen.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(seen.disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(seen.flags & (SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | SECURITY_IMPERSONATION |
                            SECURITY_DELEGATION | SECURITY_ANONYMOUS),
              static_cast<DWORD>(SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));
}

TEST_F(PipeClient, BusyAnswerMeansWaitAndOpenAgain)
{
    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    busyAnswers = 3;
    EXPECT_EQ(connectTo(peer.channel()), 0u);
    EXPECT_EQ(seen.count, 4);
    EXPECT_EQ(waits, 3);
}

// A server with a single instance, held by another client until it lets go.
TEST_F(PipeClient, AllInstancesBusyWaitsForAFreeOne)
{
    const std::string name = "tarvo-busy-" + std::to_string(::GetCurrentProcessId());
    const std::string path = prefix + name;
    HANDLE server = ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                       0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
    HANDLE holder = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << ::GetLastError();

    auto client = std::async(std::launch::async, [&] { return connectTo(name); });
    while (waits == 0 && client.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    EXPECT_GE(waits, 1) << "the client did not wait for the busy instance";

    // Let go of the first client; the waiting one gets the instance.
    ::CloseHandle(holder);
    ::DisconnectNamedPipe(server);
    std::thread accept([&] { ::ConnectNamedPipe(server, nullptr); });
    EXPECT_EQ(client.get(), 0u);
    accept.join();
    ::CloseHandle(server);
}

// Whoever serves the name must be told apart from a stranger; a server that
// cannot be told is refused.
ULONG fakeServerPid = 0;
BOOL WINAPI fakeServerProcessId(HANDLE, PULONG pid)
{
    if (fakeServerPid == 0) {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    *pid = fakeServerPid;
    return TRUE;
}

TEST_F(PipeClient, RefusesAServerItCannotTell)
{
    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    windows::sysCalls().getNamedPipeServerProcessId = fakeServerProcessId;
    for (ULONG pid : {0ul, 0xFFFFFFF0ul}) {
        fakeServerPid = pid;
        Waiter waiter;
        LocalClientSocket socket(peer.channel(), waiter, 64, 64);
        EXPECT_FALSE(connectFully(socket, waiter)) << "server process " << pid;
        EXPECT_EQ(socket.getErrorCode(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
    }
    fakeServerPid = ::GetCurrentProcessId(); // our own user
    EXPECT_EQ(connectTo(peer.channel()), 0u);
}

} // namespace
} // namespace test
} // namespace tarvo
