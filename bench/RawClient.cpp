/*
 * Connects to a server over TCP or a local channel and runs plain request and reply exchanges on
 * that one link. Both factories throw if the connection fails, and otherwise hand the new
 * connection to a Link that owns it. An exchange checks only how many bytes come back, not what
 * they are.
 */
#include "RawClient.h"

#include "Counters.h"

#include <cstddef>
#include <stdexcept>

#include "loopback/Loopback.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace bench {

namespace {
[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("raw client: ") + what + ": " + lastSystemError());
}
} // namespace

RawClient RawClient::tcp(unsigned short port)
{
    tarvo::loopback::Socket s = tarvo::loopback::connectTcp(port);
    if (s == tarvo::loopback::noSocket)
        fail("connect");
#ifdef _WIN32
    Link link = Link::ofSocket(s);
    BOOL one = TRUE;
    const char* value = reinterpret_cast<const char*>(&one);
#else
    Link link(s);
    int one = 1;
    const int* value = &one;
#endif
    // The same socket option as the library, so that only the code differs.
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, value, sizeof(one));
    return RawClient(std::move(link));
}

RawClient RawClient::local(const std::string& channel)
{
#ifdef _WIN32
    // The same flags as the library.
    HANDLE h = tarvo::loopback::connectLocal(channel, 5000, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    if (h == INVALID_HANDLE_VALUE)
        fail("connect");
    // The one pipe handle serves both directions, and Link closes it only once.
    return RawClient(Link::ofHandles(h, h));
#else
    int fd = tarvo::loopback::connectLocal(channel);
    if (fd < 0)
        fail("connect");
    return RawClient(Link(fd));
#endif
}

// Sends the whole request before reading any of the reply. With a replyLength of 0 it returns
// right after sending.
void RawClient::exchange(const Bytes& request, std::size_t replyLength)
{
    const std::uint8_t* p = request.data();
    std::size_t left = request.size();
    while (left != 0) {
        long n = link.writeSome(p, left);
        if (n <= 0)
            fail("send");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The buffer only grows, so repeated exchanges of the same size do not allocate here.
    if (scratch.size() < replyLength)
        scratch.resize(replyLength);
    std::size_t got = 0;
    while (got < replyLength) {
        // Asks for no more than what is left of this reply: if 60 of 100 bytes have come, the next
        // read is limited to 40.
        long n = link.readSome(scratch.data() + got, replyLength - got);
        if (n <= 0) {
            // An orderly close sets no system error, so the text is fixed rather than taken from
            // lastSystemError.
            if (n == 0)
                throw std::runtime_error("raw client: recv: Connection reset by peer");
            fail("recv");
        }
        got += static_cast<std::size_t>(n);
    }
}

} // namespace bench
