#pragma once

// One end of a byte stream for the benchmark's own code: a socket, or on
// Windows also a pipe (a named pipe instance, or the two anonymous pipes to
// a child process). Blocking; closed with the object.

#include <cstddef>
#include <string>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace bench {

class Link {
public:
    Link() = default;
#ifdef _WIN32
    static Link ofSocket(SOCKET s);
    // in and out may be the same handle (a pipe instance).
    static Link ofHandles(HANDLE in, HANDLE out);
#else
    explicit Link(int fd) : fd(fd) {}
#endif
    Link(Link&& o) noexcept { *this = std::move(o); }
    Link& operator=(Link&& o) noexcept;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { close(); }

    bool valid() const;
    void close();
    // Goes through the counting wrappers of Counters.h, as the library's own
    // calls do once countTransportCalls has run.
    void countCalls() { counted = true; }

    // At most length bytes; 0 when the peer has closed, negative on failure.
    long readSome(void* buffer, std::size_t length);
    long writeSome(const void* data, std::size_t length);
    // The whole buffer; false on failure or end of stream.
    bool readAll(void* buffer, std::size_t length);
    bool writeAll(const void* data, std::size_t length);

private:
#ifdef _WIN32
    SOCKET socket = INVALID_SOCKET;
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
#else
    int fd = -1;
#endif
    bool counted = false;
};

// The text of the last failed system call (errno, or the Windows error code).
std::string lastSystemError();

// Keeps Winsock started for the benchmark's own sockets; nothing to do on
// POSIX.
class Networking {
public:
    Networking();
    ~Networking();
    Networking(const Networking&) = delete;
    Networking& operator=(const Networking&) = delete;
};

} // namespace bench
