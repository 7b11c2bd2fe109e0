// What the connectors leave behind: the address they aim at, and a handle
// in blocking mode that child processes do not inherit.

#include "Transport.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/XPlane.h>

#include <string>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <arpa/inet.h>
#  include <fcntl.h>
#endif

namespace tarvo {
namespace test {
namespace {

using nubo::io::TCPClientSocket;
using nubo::io::Waiter;

std::string dotted(const in_addr& a)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&a);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

struct AddressCase {
    std::string text;
    std::string expected; // "" for text that names nothing
};

class Str2Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Str2Address, GivesTheAddressOrNothing)
{
    in_addr a = TCPClientSocket::str2address(GetParam().text);
    EXPECT_EQ(dotted(a), GetParam().expected.empty() ? "255.255.255.255" : GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, Str2Address,
                         ::testing::Values(AddressCase{"127.0.0.1", "127.0.0.1"},
                                           AddressCase{"10.20.30.40", "10.20.30.40"},
                                           AddressCase{"0.0.0.0", "0.0.0.0"},
                                           // A host name: its first IPv4 address.
                                           AddressCase{"localhost", "127.0.0.1"},
                                           AddressCase{"", ""},
                                           AddressCase{std::string("127.0.0.1\0.9", 11), ""},
                                           AddressCase{"255.255.255.255", ""}));

// Text that names nothing must end in the exact "no such address" code, not
// in a connection attempt to 255.255.255.255.
TEST(UnconvertibleHost, FailsWithAddressNotAvailable)
{
    Waiter waiter;
    TCPClientSocket socket(TCPClientSocket::str2address(""), 22610, waiter, 64, 64);
    EXPECT_FALSE(connectFully(socket, waiter));
    EXPECT_EQ(socket.getErrorCode(), addressUnavailable);

    XPlane x;
    try {
        x.connectTCP("", 9);
        FAIL() << "connected to nothing";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getErrorCode(), addressUnavailable);
    }
    EXPECT_FALSE(x.isConnected());
}

#if defined(_WIN32)
void expectNotInherited(nubo::io::NativeHandle handle)
{
    // The system ignores a handle's two lowest bits, which the transport
    // may use for its own bookkeeping.
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags)) << ::GetLastError();
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}
#else
void expectNotInherited(nubo::io::NativeHandle handle)
{
    int fdFlags = ::fcntl(handle, F_GETFD);
    ASSERT_GE(fdFlags, 0);
    EXPECT_NE(fdFlags & FD_CLOEXEC, 0) << "a child process would inherit the socket";
    int statusFlags = ::fcntl(handle, F_GETFL);
    ASSERT_GE(statusFlags, 0);
    EXPECT_EQ(statusFlags & O_NONBLOCK, 0) << "the stream expects a blocking socket";
}
#endif

TEST(ConnectedHandle, TCPIsPrivateToThisProcessAndBlocking)
{
    ScriptedPeer peer(ScriptedPeer::Transport::TCP);
    Waiter waiter;
    TCPClientSocket socket(loopback(), peer.port(), waiter, 64, 64);
    ASSERT_TRUE(connectFully(socket, waiter)) << socket.getErrorCode();
    expectNotInherited(socket.getHandle());
}

TEST(ConnectedHandle, LocalIsPrivateToThisProcessAndBlocking)
{
    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    Waiter waiter;
    nubo::io::LocalClientSocket socket(peer.channel(), waiter, 64, 64);
    ASSERT_TRUE(connectFully(socket, waiter)) << socket.getErrorCode();
    expectNotInherited(socket.getHandle());
}

} // namespace
} // namespace test
} // namespace tarvo
