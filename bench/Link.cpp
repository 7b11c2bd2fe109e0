/*
 * Implements blocking reads and writes over one owned connection, with a Windows and a POSIX
 * version. readAll and writeAll loop over readSome and writeSome, which make the system call,
 * directly or through the counting wrappers. Ownership moves between links by assignment, and a
 * link that has been moved from or closed holds nothing more to close.
 */
#include "Link.h"

#include "Counters.h"

#include <stdexcept>
#include <utility>

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace bench {

// Repeats until the buffer is full: 10 bytes may come as 4 and then 6. A length of 0 succeeds
// without a system call. After false, part of the data may already have been consumed.
bool Link::readAll(void* buffer, std::size_t length)
{
    auto* p = static_cast<char*>(buffer);
    while (length != 0) {
        long n = readSome(p, length);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Link::writeAll(const void* data, std::size_t length)
{
    const auto* p = static_cast<const char*>(data);
    while (length != 0) {
        long n = writeSome(p, length);
        // Zero counts as failure too, as a write that makes no progress would otherwise loop
        // forever.
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

#ifdef _WIN32

Link Link::ofSocket(SOCKET s)
{
    Link l;
    l.socket = s;
    return l;
}

Link Link::ofHandles(HANDLE in, HANDLE out)
{
    Link l;
    l.in = in;
    l.out = out;
    return l;
}

// Closes what this link held, then takes the other's handles and leaves it empty, so that each
// handle is closed once. Without the self-check, close would destroy the very handles to be kept.
// The move constructor also comes through here, starting from an empty link.
Link& Link::operator=(Link&& o) noexcept
{
    if (this != &o) {
        close();
        socket = std::exchange(o.socket, INVALID_SOCKET);
        in = std::exchange(o.in, INVALID_HANDLE_VALUE);
        out = std::exchange(o.out, INVALID_HANDLE_VALUE);
        counted = o.counted;
    }
    return *this;
}

bool Link::valid() const { return socket != INVALID_SOCKET || in != INVALID_HANDLE_VALUE; }

void Link::close()
{
    if (socket != INVALID_SOCKET)
        ::closesocket(std::exchange(socket, INVALID_SOCKET));
    // A pipe instance is one handle stored twice; it is skipped here and closed once, as in.
    if (out != INVALID_HANDLE_VALUE && out != in)
        ::CloseHandle(out);
    out = INVALID_HANDLE_VALUE;
    if (in != INVALID_HANDLE_VALUE)
        ::CloseHandle(std::exchange(in, INVALID_HANDLE_VALUE));
}

// Calls no more than a DWORD or int can say; the loops above ask again.
namespace {
// With full transfers, a length of 2^31 + 5 takes three calls, of 2^30, 2^30 and 5 bytes.
DWORD chunk(std::size_t length) { return length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length); }
} // namespace

long Link::readSome(void* buffer, std::size_t length)
{
    if (socket != INVALID_SOCKET) {
        auto call = counted ? countedRecv : ::recv;
        int n = call(socket, static_cast<char*>(buffer), static_cast<int>(chunk(length)), 0);
        return n == SOCKET_ERROR ? -1 : n;
    }
    auto call = counted ? countedReadFile : ::ReadFile;
    DWORD n = 0;
    if (!call(in, buffer, chunk(length), &n, nullptr))
        return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(n);
}

long Link::writeSome(const void* data, std::size_t length)
{
    DWORD n = 0;
    if (socket != INVALID_SOCKET) {
        WSABUF buffer;
        buffer.len = static_cast<ULONG>(chunk(length));
        // WSABUF has no const variant; sending only reads the buffer.
        buffer.buf = static_cast<char*>(const_cast<void*>(data));
        auto call = counted ? countedWSASend : ::WSASend;
        if (call(socket, &buffer, 1, &n, 0, nullptr, nullptr) == SOCKET_ERROR)
            return -1;
        return static_cast<long>(n);
    }
    auto call = counted ? countedWriteFile : ::WriteFile;
    if (!call(out, data, chunk(length), &n, nullptr))
        return -1;
    return static_cast<long>(n);
}

std::string lastSystemError()
{
    // Winsock's code is the thread's last error too.
    return "system error " + std::to_string(::GetLastError());
}

Networking::Networking()
{
    WSADATA data;
    // WSAStartup returns its error code directly. If the constructor throws, the destructor does
    // not run, so WSACleanup is called only after a successful start.
    int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0)
        throw std::runtime_error("WSAStartup failed: " + std::to_string(rc));
}

Networking::~Networking() { ::WSACleanup(); }

#else

Link& Link::operator=(Link&& o) noexcept
{
    // Assigning a link to itself must not reach close, which would drop the descriptor.
    if (this != &o) {
        close();
        fd = std::exchange(o.fd, -1);
        counted = o.counted;
    }
    return *this;
}

bool Link::valid() const { return fd >= 0; }

void Link::close()
{
    // The descriptor is reset as it is closed, so a second close, or the destructor after it, does
    // nothing.
    if (fd >= 0)
        ::close(std::exchange(fd, -1));
}

long Link::readSome(void* buffer, std::size_t length)
{
    for (;;) {
        ssize_t n = counted ? countedRecv(fd, buffer, length, 0) : ::recv(fd, buffer, length, 0);
        // A signal that interrupts the call is not a failure. On a counted link the repeated call
        // is counted again.
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

long Link::writeSome(const void* data, std::size_t length)
{
    for (;;) {
        // With MSG_NOSIGNAL, writing to a connection the peer has closed returns an error instead
        // of raising SIGPIPE, which by default ends the process.
        ssize_t n = counted ? countedSend(fd, data, length, MSG_NOSIGNAL) : ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

std::string lastSystemError() { return std::strerror(errno); }

Networking::Networking() {}
Networking::~Networking() {}

#endif

} // namespace bench
