/*
 * Supplies the wire tests with fixtures, byte builders and a way to count system calls. The
 * fixtures join a GoogleTest base with PeerClient, and TARVO_BOTH_TRANSPORTS runs a parameterized
 * suite once over TCP and once over the local channel. For counting, CountedCalls zeroes two
 * static counters and puts wrappers into nubo's table of system calls; a wrapper adds one and
 * passes its arguments on to the real call. Its destructor resets the table, so counting lasts as
 * long as the object.
 */
#pragma once

// A scripted peer and a client object, with helpers to look at what the
// client put on the wire.

#include "support/PeerClient.h"
#include "support/ScriptedPeer.h"
#include "support/SystemCodes.h"

#if defined(_WIN32)
#  include "nubo/io/windows/SysCalls.h"
#else
#  include "nubo/io/posix/SysCalls.h"
#endif

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/XPlane.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvo {
namespace test {

using Transport = ScriptedPeer::Transport;

inline std::string transportName(const ::testing::TestParamInfo<Transport>& info)
{
    return info.param == Transport::TCP ? "TCP" : "Local";
}

class WireTcp : public ::testing::Test, public PeerClient {};

class WireAnyTransport : public ::testing::TestWithParam<Transport>, public PeerClient {
protected:
    // GoogleTest sets the parameter before it constructs the fixture, so GetParam() can already
    // choose the transport here.
    WireAnyTransport() : PeerClient(GetParam()) {}
};

// The names start with :: so that the macro also works inside a test file's own namespace.
#define TARVO_BOTH_TRANSPORTS(suite)                                                                       \
    INSTANTIATE_TEST_SUITE_P(Wire, suite, ::testing::Values(::tarvo::test::Transport::TCP,                     \
                                                        ::tarvo::test::Transport::Local),                  \
                             ::tarvo::test::transportName)

// Counts the socket and pipe calls the transport makes while an object lives.
#if defined(_WIN32)
struct CallCounter {
    static inline int sends = 0;
    static inline int receives = 0;
    static int WSAAPI wsaSend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags,
                              LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
    {
        // Counted before the call is made, so calls that fail or send only a part count too.
        ++sends;
        return ::WSASend(s, buffers, count, sent, flags, overlapped, routine);
    }
    static int WSAAPI recv(SOCKET s, char* buffer, int length, int flags)
    {
        ++receives;
        // The leading :: is needed: a plain recv would name this function and recurse without end.
        return ::recv(s, buffer, length, flags);
    }
    // Pipe writes share the counter with socket sends, so a test can use the same figures for both
    // transports.
    static BOOL WINAPI writeFile(HANDLE h, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
    {
        ++sends;
        return ::WriteFile(h, data, length, written, overlapped);
    }
    static BOOL WINAPI readFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped)
    {
        ++receives;
        return ::ReadFile(h, buffer, length, read, overlapped);
    }
    static void install()
    {
        auto& calls = nubo::io::windows::sysCalls();
        calls.wsaSend = &wsaSend;
        calls.recv = &recv;
        calls.writeFile = &writeFile;
        calls.readFile = &readFile;
    }
    static void uninstall() { nubo::io::windows::resetSysCalls(); }
};
#else
struct CallCounter {
    static inline int sends = 0;
    static inline int receives = 0;
    static ssize_t send(int fd, const void* data, size_t length, int flags)
    {
        ++sends;
        // As in recv below, :: picks the system's function instead of this wrapper.
        return ::send(fd, data, length, flags);
    }
    static ssize_t sendmsg(int fd, const struct msghdr* message, int flags)
    {
        // One gathered write counts as one send, however many buffers the message holds.
        ++sends;
        return ::sendmsg(fd, message, flags);
    }
    static ssize_t recv(int fd, void* buffer, size_t length, int flags)
    {
        ++receives;
        return ::recv(fd, buffer, length, flags);
    }
    static void install()
    {
        auto& calls = nubo::io::posix::sysCalls();
        calls.send = &send;
        calls.sendmsg = &sendmsg;
        calls.recv = &recv;
    }
    static void uninstall() { nubo::io::posix::resetSysCalls(); }
};
#endif

// The counters and the call table are shared by the whole process, so keep one object alive at a
// time: a second would zero the first one's counts, and the first to end would stop the counting
// for both.
class CountedCalls {
public:
    CountedCalls()
    {
        reset();
        CallCounter::install();
    }
    ~CountedCalls() { CallCounter::uninstall(); }
    CountedCalls(const CountedCalls&) = delete;
    CountedCalls& operator=(const CountedCalls&) = delete;
    void reset() { CallCounter::sends = CallCounter::receives = 0; }
    int sends() const { return CallCounter::sends; }
    int receives() const { return CallCounter::receives; }
};

// "02 05 61" -> {0x02, 0x05, 0x61}
inline Bytes fromHex(const std::string& text)
{
    Bytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // Takes two digits at a time: for "02 05" it reads "02" at 0, skips the blank at 2 and
        // reads "05" at 3. A lone last digit becomes a byte of its own, and text that is not hex
        // makes std::stoul throw.
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// A successful result frame followed by an int32 value.
inline Bytes okInt(std::int32_t v) { return ByteWriter().u8(0).i32(v); }

} // namespace test
} // namespace tarvo
