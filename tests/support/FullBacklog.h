#pragma once

// Linux only: a listener that never answers a connect, over TCP (the
// handshake stays unanswered) or the local channel (the system's connect
// waits for room).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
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
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path + 1, channel.data(), channel.size());
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + channel.size());
            std::memcpy(&address, &a, sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof a;
            std::memcpy(&address, &a, sizeof a);
        }
        family = local ? AF_UNIX : AF_INET;
        listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listener, addr(), length), 0);
        EXPECT_EQ(::listen(listener, 0), 0);
        EXPECT_EQ(::getsockname(listener, addr(), &length), 0);
        if (!local)
            port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        // Locally until a client of ours finds no room itself; over TCP a
        // backlog of 0 holds one connection, and handshakes beyond are
        // dropped unanswered.
        for (int i = 0; i < 16 && !full; ++i) {
            int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fillers.push_back(fd);
            int r = ::connect(fd, addr(), length);
            full = local ? r != 0 && errno == EAGAIN : i == 3;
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
    sockaddr* addr() { return reinterpret_cast<sockaddr*>(&address); }

    int family;
    sockaddr_storage address{};
    socklen_t length;
    int listener = -1;
    std::vector<int> fillers;
    bool full = false;
};

} // namespace test
} // namespace tarvo
