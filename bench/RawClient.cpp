#include "RawClient.h"

#include "Counters.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bench {

namespace {
[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("raw client: ") + what + ": " + std::strerror(errno));
}
} // namespace

RawClient RawClient::tcp(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    // The same socket option as the library, so that only the code differs.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        fail("connect");
    }
    return RawClient(fd);
}

RawClient RawClient::local(const std::string& channel)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::memcpy(u.sun_path + 1, channel.data(), channel.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + channel.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&u), length) != 0) {
        ::close(fd);
        fail("connect");
    }
    return RawClient(fd);
}

RawClient::~RawClient()
{
    if (fd >= 0)
        ::close(fd);
}

void RawClient::exchange(const Bytes& request, std::size_t replyLength)
{
    const std::uint8_t* p = request.data();
    std::size_t left = request.size();
    while (left != 0) {
        ssize_t n = countedSend(fd, p, left, MSG_NOSIGNAL);
        if (n <= 0)
            fail("send");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (scratch.size() < replyLength)
        scratch.resize(replyLength);
    std::size_t got = 0;
    while (got < replyLength) {
        ssize_t n = countedRecv(fd, scratch.data() + got, replyLength - got, 0);
        if (n <= 0) {
            if (n == 0)
                errno = ECONNRESET;
            fail("recv");
        }
        got += static_cast<std::size_t>(n);
    }
}

} // namespace bench
