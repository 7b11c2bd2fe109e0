// Winsock is started once for the whole process, however many connections
// open and close, from however many threads.

#include "Transport.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <nubo/io/windows/SysCalls.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvo {
namespace test {
namespace {

namespace windows = nubo::io::windows;

// Atomic because the hook may run on whichever of the threads first needs Winsock.
std::atomic<int> startups{0};

// Passes the call on to the real WSAStartup, so that the sockets in the test work.
int WSAAPI countedStartup(WORD version, LPWSADATA data)
{
    ++startups;
    return ::WSAStartup(version, data);
}

TEST(WinsockSession, StartsOnceForManyConnections)
{
    // Set before the peer and the client sockets exist: a startup made earlier would go uncounted
    // and leave startups at 0.
    windows::sysCalls().wsaStartup = countedStartup;
    ScriptedPeer peer(ScriptedPeer::Transport::TCP);

    std::vector<std::thread> threads;
    std::atomic<int> connected{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                nubo::io::Waiter waiter;
                nubo::io::TCPClientSocket socket(loopback(), peer.port(), waiter, 64, 64);
                if (connectFully(socket, waiter))
                    ++connected;
            }
        });
    }
    // The threads use peer and connected by reference and call through the hooked table, so they
    // must end before it is reset.
    for (std::thread& t : threads)
        t.join();
    windows::resetSysCalls();

    // 4 threads times 10 connections.
    EXPECT_EQ(connected, 40);
    EXPECT_EQ(startups, 1);
}

} // namespace
} // namespace test
} // namespace tarvo
