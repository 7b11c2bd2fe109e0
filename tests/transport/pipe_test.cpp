// The named-pipe client: which names it refuses before asking the system,
// how it opens the pipe, how it waits for a free instance, whom it accepts
// as the server, and how it waits for the server's bytes.

#include "Transport.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <nubo/io/windows/SysCalls.h>
#include <tarvo/Exceptions.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace test {
namespace {

using nubo::io::LocalClientSocket;
using nubo::io::Waiter;
namespace windows = nubo::io::windows;

// Nine characters long, which is the 9 in the name lengths below.
const std::string prefix = "\\\\.\\pipe\\";

// What the last open asked for.
struct OpenSeen {
    // Counts the opens since SetUp; the other fields hold just the latest one.
    int count = 0;
    std::string path;
    DWORD access = 0;
    DWORD disposition = 0;
    DWORD flags = 0;
} seen;
// Atomic because one test reads the count while its client connects on another thread.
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
    // As long as busy answers remain, the open fails the way CreateFile does when all instances
    // are taken, without reaching the system. After that the real call decides.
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

// The replacements are plain functions that report through globals, so SetUp clears these before
// each test and TearDown puts the real system calls back for whatever runs next.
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

    // Gives 0 for a connection and the socket's error code otherwise. The socket is local, so the
    // connection is gone again when this returns.
    unsigned long connectTo(const std::string& channel)
    {
        Waiter waiter;
        LocalClientSocket socket(channel, waiter, 64, 64);
        return connectFully(socket, waiter) ? 0 : socket.getErrorCode();
    }
};

struct NameCase {
    // A std::string rather than a C string, because one case has a zero inside the name.
    std::string name;
    unsigned long code;
};

class PipeNames : public PipeClient, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PipeNames, RefusesBeforeAnySystemCall)
{
    EXPECT_EQ(connectTo(GetParam().name), GetParam().code);
    EXPECT_EQ(seen.count, 0) << "the name reached the system";
}

// The explicit length of 6 keeps the name with the zero from ending at "ta". The last name has 256
// - 9 + 1 = 248 characters, which makes 257 with the prefix, one more than the longest path
// accepted.
INSTANTIATE_TEST_SUITE_P(Names, PipeNames,
                         ::testing::Values(NameCase{"", ERROR_INVALID_NAME},
                                           NameCase{"a\\b", ERROR_INVALID_NAME},
                                           NameCase{"..\\tarvo", ERROR_INVALID_NAME},
                                           NameCase{"caf\xC3\xA9", ERROR_INVALID_NAME},
                                           NameCase{std::string("ta\0rvo", 6), ERROR_INVALID_NAME},
                                           NameCase{std::string(256 - 9 + 1, 'x'), ERROR_FILENAME_EXCED_RANGE}));

TEST_F(PipeClient, LongestNameReachesTheSystem)
{
    // 247 characters and the prefix make exactly 256. Nobody serves the name, so "file not found"
    // is the system's own answer and shows that the length check let it through.
    std::string name(256 - 9, 'x');
    EXPECT_EQ(connectTo(name), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.path, prefix + name);
}

TEST_F(PipeClient, MissingPipeFailsAtOnceWithFileNotFound)
{
    EXPECT_EQ(connectTo("tarvo-no-such-pipe-here"), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    // Only a busy pipe is worth waiting for; a missing one must not cost the caller any time.
    EXPECT_EQ(waits, 0);

    // The same failure through the public class: the code arrives in the exception and the object
    // stays disconnected.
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
    // The mask picks out the flags that govern impersonation and leaves other open flags free.
    // Delegation contains the identification bit too, so the test compares the whole masked value
    // instead of looking for that one bit.
    EXPECT_EQ(seen.flags & (SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | SECURITY_IMPERSONATION |
                            SECURITY_DELEGATION | SECURITY_ANONYMOUS),
              static_cast<DWORD>(SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));
}

TEST_F(PipeClient, BusyAnswerMeansWaitAndOpenAgain)
{
    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    // Three opens are answered busy and the fourth is real, with one wait after each busy answer:
    // four opens and three waits.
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
    // The 1 is the number of instances, so a single client is enough to make the pipe busy.
    HANDLE server = ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                       0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
    // Calls the system directly, past the replaced functions, so that the holder's open is not
    // counted.
    HANDLE holder = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << ::GetLastError();

    // The connection cannot complete before the holder lets go, which this thread does further
    // down, so the client needs a thread of its own.
    auto client = std::async(std::launch::async, [&] { return connectTo(name); });
    // Runs until the client has begun to wait. The loop also ends when the client finishes early,
    // so that a client which fails at once fails the test instead of hanging it.
    while (waits == 0 && client.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    EXPECT_GE(waits, 1) << "the client did not wait for the busy instance";

    // Let go of the first client; the waiting one gets the instance.
    ::CloseHandle(holder);
    ::DisconnectNamedPipe(server);
    // Puts the freed instance back to listening. The call blocks until a client arrives, so it
    // runs beside the thread that collects the client's result.
    std::thread accept([&] { ::ConnectNamedPipe(server, nullptr); });
    EXPECT_EQ(client.get(), 0u);
    accept.join();
    ::CloseHandle(server);
}

// Whoever serves the name must be told apart from a stranger by the pipe's
// owner; a pipe whose owner cannot be told is refused.
enum class Owner { OwnUser, LocalSystem, Administrators, OtherUser, LocalService, None, Unreadable };

struct OwnerCase {
    // Becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char* name;
    Owner owner;
    bool processKnown; // whether the system names the serving process
    bool accepted;
};

// Read by the replacement functions below, whose signatures are fixed by the system and leave no
// room for a test's own data.
Owner fakeOwner = Owner::OwnUser;
bool processKnown = true;
int ownerQueries = 0;
int processQueries = 0;

// A SID for each case, in a buffer of its own.
std::vector<unsigned char> sidOf(Owner owner)
{
    // Large enough for any SID. The vector keeps this full size even when the SID in it is
    // shorter, since a SID records its own length.
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    auto wellKnown = [&](WELL_KNOWN_SID_TYPE type) {
        EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size)) << ::GetLastError();
    };
    switch (owner) {
    case Owner::OwnUser: {
        HANDLE token = nullptr;
        EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
        // The system writes the TOKEN_USER and the SID it points to into the same buffer, hence
        // room for both. The SID has to be copied out before this buffer goes away.
        std::vector<unsigned char> user(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
        DWORD length = 0;
        EXPECT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &length));
        ::CloseHandle(token);
        PSID own = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        EXPECT_TRUE(::CopySid(size, sid.data(), own));
        break;
    }
    case Owner::LocalSystem:
        wellKnown(WinLocalSystemSid);
        break;
    case Owner::Administrators:
        wellKnown(WinBuiltinAdministratorsSid);
        break;
    case Owner::OtherUser: {
        // Another account of some machine: S-1-5-21-1-2-3-1001.
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID other = nullptr;
        EXPECT_TRUE(::AllocateAndInitializeSid(&nt, 5, 21, 1, 2, 3, 1001, 0, 0, 0, &other));
        EXPECT_TRUE(::CopySid(size, sid.data(), other));
        ::FreeSid(other);
        break;
    }
    case Owner::LocalService:
        wellKnown(WinLocalServiceSid);
        break;
    case Owner::None:
    // An empty vector stands for a missing owner. The unreadable case does not get this far,
    // because fakeSecurityInfo() returns its error first.
    case Owner::Unreadable:
        sid.clear();
        break;
    }
    return sid;
}

// Answers as GetSecurityInfo does: a descriptor from LocalAlloc that holds
// the owner, which the caller frees with LocalFree.
DWORD WINAPI fakeSecurityInfo(HANDLE, SE_OBJECT_TYPE type, SECURITY_INFORMATION wanted, PSID* owner, PSID* group,
                              PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor)
{
    ++ownerQueries;
    // The check has to ask for the owner of a kernel object and for nothing else.
    EXPECT_EQ(type, SE_KERNEL_OBJECT);
    EXPECT_EQ(wanted, static_cast<SECURITY_INFORMATION>(OWNER_SECURITY_INFORMATION));
    // The error is the return value itself; GetSecurityInfo does not report through GetLastError.
    if (fakeOwner == Owner::Unreadable)
        return ERROR_ACCESS_DENIED;
    std::vector<unsigned char> sid = sidOf(fakeOwner);
    // The SID sits right behind the descriptor in one block, so the caller's single LocalFree
    // releases both.
    auto* block = static_cast<unsigned char*>(::LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH + sid.size()));
    ::InitializeSecurityDescriptor(block, SECURITY_DESCRIPTOR_REVISION);
    // A pipe without an owner is a successful answer with a null owner, unlike the unreadable
    // case, which is a failed call.
    PSID copy = sid.empty() ? nullptr : block + SECURITY_DESCRIPTOR_MIN_LENGTH;
    if (copy != nullptr)
        std::copy(sid.begin(), sid.end(), static_cast<unsigned char*>(copy));
    ::SetSecurityDescriptorOwner(block, copy, FALSE);
    *owner = copy;
    // The caller may pass null for the parts it does not want.
    if (group != nullptr)
        *group = nullptr;
    if (dacl != nullptr)
        *dacl = nullptr;
    if (sacl != nullptr)
        *sacl = nullptr;
    *descriptor = block;
    return ERROR_SUCCESS;
}

BOOL WINAPI fakeServerProcessId(HANDLE pipe, PULONG pid)
{
    ++processQueries;
    // The real call names this very process, since the scripted peer serves the pipe from here.
    if (processKnown)
        return ::GetNamedPipeServerProcessId(pipe, pid);
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

class PipeOwners : public PipeClient, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(PipeOwners, AcceptsOnlyATrustedOwner)
{
    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    fakeOwner = GetParam().owner;
    processKnown = GetParam().processKnown;
    ownerQueries = 0;
    processQueries = 0;
    // Set on top of the two functions replaced in SetUp; TearDown resets these as well.
    windows::sysCalls().getSecurityInfo = fakeSecurityInfo;
    windows::sysCalls().getNamedPipeServerProcessId = fakeServerProcessId;

    XPlane x;
    if (GetParam().accepted) {
        EXPECT_NO_THROW(x.connectLocal(peer.channel()));
        EXPECT_TRUE(x.isConnected());
    } else {
        try {
            x.connectLocal(peer.channel());
            // Unlike FAIL(), this does not leave the test, so the checks after the branch still
            // run.
            ADD_FAILURE() << "connected to a pipe of a stranger";
        } catch (const IOException& e) {
            EXPECT_EQ(e.getErrorCode(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
        }
        EXPECT_FALSE(x.isConnected());
    }
    // The owner is asked for once per connection, whether the pipe is then accepted or refused.
    EXPECT_EQ(ownerQueries, 1);
    // A process ID may have been reused: only a pipe without an owner, as
    // Wine gives, makes the check ask who serves it.
    EXPECT_EQ(processQueries, GetParam().owner == Owner::None ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Owners, PipeOwners,
                         ::testing::Values(OwnerCase{"own_user", Owner::OwnUser, true, true},
                                           OwnerCase{"local_system", Owner::LocalSystem, true, true},
                                           OwnerCase{"administrators", Owner::Administrators, true, true},
                                           OwnerCase{"other_user", Owner::OtherUser, true, false},
                                           OwnerCase{"local_service", Owner::LocalService, true, false},
                                           OwnerCase{"unreadable", Owner::Unreadable, true, false},
                                           // Our own process serves these.
                                           OwnerCase{"no_owner_own_process", Owner::None, true, true},
                                           OwnerCase{"no_owner_unknown_process", Owner::None, false, false}),
                         [](const ::testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

// The real pipe of a server in this process passes the real check.
TEST_F(PipeClient, AcceptsItsOwnServer)
{
    // Here the owner query is not replaced, as the fixture changes only the open and the wait for
    // an instance.
    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    EXPECT_EQ(connectTo(peer.channel()), 0u);
}

// A limited read over the pipe waits on the pipe's event, with the limit,
// instead of looking for bytes again and again.
std::atomic<int> peeks{0};
// The limit of each wait in call order, so that a test can check both their number and their
// length.
std::vector<DWORD> waitLimits;
bool waitRunsOut = false;

BOOL WINAPI countedPeek(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available, LPDWORD left)
{
    ++peeks;
    return ::PeekNamedPipe(pipe, buffer, size, read, available, left);
}

DWORD WINAPI watchedWait(HANDLE object, DWORD limitMs)
{
    waitLimits.push_back(limitMs);
    // When told to run out, it reports the timeout at once, so a test with a limit of seven
    // seconds does not take seven seconds.
    return waitRunsOut ? static_cast<DWORD>(WAIT_TIMEOUT) : ::WaitForSingleObject(object, limitMs);
}

class PipeWaits : public PipeClient {
protected:
    void SetUp() override
    {
        // The base class clears the shared state and installs its own functions first; the two
        // here are added to them.
        PipeClient::SetUp();
        peeks = 0;
        waitLimits.clear();
        waitRunsOut = false;
        windows::sysCalls().peekNamedPipe = countedPeek;
        windows::sysCalls().waitForSingleObject = watchedWait;
    }

    // The bytes a getInt("a/int") is expected to send: command, length, five characters and type,
    // 1 + 1 + 5 + 1 = 8. The scripts use the size to know when the request is complete.
    const Bytes request = ByteWriter().u8(COMMAND_GET_SINGLE).text("a/int").u8(TYPE_INT);
};

TEST_F(PipeWaits, AnswerWakesTheWait)
{
    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    // The pause gives the client time to be waiting already when the answer comes, which is the
    // case under test.
    peer.script().awaitBytes(request.size()).pause(std::chrono::milliseconds(50)).reply(
        ByteWriter().u8(RESULT_OK).i32(7));
    XPlane x;
    x.setTimeout(std::chrono::seconds(7));
    x.connectLocal(peer.channel());
    EXPECT_EQ(x.getInt("a/int"), 7);
    EXPECT_EQ(peeks, 0);
    // Seven seconds reach the system as 7000 ms, undivided: a wait cut into short slices would
    // show smaller limits.
    for (DWORD limit : waitLimits)
        EXPECT_EQ(limit, 7000u);
}

TEST_F(PipeWaits, LimitRunningOutCancelsTheRead)
{
    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    peer.script().awaitBytes(request.size()); // reads, never answers
    XPlane x;
    x.setTimeout(std::chrono::seconds(7));
    x.connectLocal(peer.channel());
    // Set only after connecting, so that waits made while connecting are still real.
    waitRunsOut = true;
    try {
        x.getInt("a/int");
        FAIL() << "an answer from a silent peer";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getErrorCode(), static_cast<unsigned long>(ERROR_TIMEOUT));
    }
    EXPECT_EQ(peeks, 0);
    // Exactly one wait with the whole limit: after the timeout the read is given up, not tried
    // again.
    EXPECT_EQ(waitLimits, std::vector<DWORD>{7000u});
    // The cancelled read is over: the connection closes and opens again.
    x.disconnect();
    // The second connection needs real waits again. It is number 1 at the peer and has no script,
    // so it is only recorded.
    waitRunsOut = false;
    x.connectLocal(peer.channel());
    EXPECT_TRUE(x.isConnected());
}

} // namespace
} // namespace test
} // namespace tarvo
