#pragma once

// Linux only: a listener that never answers a connect, over TCP (the
// handshake stays unanswered) or the local channel (the system's connect
// waits for room).

#include "loopback/Loopback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarvo {
namespace test {

// A listener that never accepts, with its backlog filled by clients of our
// own that never send.
class FullBacklog {
public:
    explicit FullBacklog(bool local)
    {
        if (local) {
            channel = "tarvo-full-" + std::to_string(::getpid());
            listener = loopback::listenLocal(channel, 0);
        } else {
            listener = loopback::listenTcp(port, 0);
        }
        EXPECT_NE(listener, loopback::noSocket) << std::strerror(errno);
        // Locally until a client of ours finds no room itself; over TCP a
        // backlog of 0 holds one connection, and handshakes beyond are
        // dropped unanswered.
        for (int i = 0; i < 16 && !full; ++i) {
            int fd = local ? loopback::connectLocal(channel, SOCK_NONBLOCK) : loopback::connectTcp(port, SOCK_NONBLOCK);
            if (fd >= 0)
                fillers.push_back(fd);
            full = local ? fd < 0 && errno == EAGAIN : i == 3;
        }
        EXPECT_TRUE(full) << "the backlog did not fill";
        ::usleep(50000);
    }
    ~FullBacklog()
    {
        for (int fd : fillers)
            ::close(fd);
        ::close(listener);
    }

    std::string channel;
    unsigned short port = 0;

private:
    int listener = -1;
    std::vector<int> fillers;
    bool full = false;
};

} // namespace test
} // namespace tarvo
