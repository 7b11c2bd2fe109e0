/*
 * Gives wire tests a fixture that joins a scripted peer to a client, either over TCP or once per
 * transport, and tools to check the traffic. CountedCalls swaps the library's socket functions for
 * counting ones that forward to the system, and puts the table back when it is destroyed. The byte
 * helpers build expected requests and scripted replies.
 */
#pragma once

// A scripted peer and a client object, with helpers to look at what the
// client put on the wire.

#include "support/PeerClient.h"
#include "support/ScriptedPeer.h"

#include "nubo/io/posix/SysCalls.h"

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
    // gtest sets the parameter before it constructs the fixture, so GetParam() can already be used
    // here.
    WireAnyTransport() : PeerClient(GetParam()) {}
};

// Names are written from the global namespace, so the macro expands correctly inside any
// namespace.
#define TARVO_BOTH_TRANSPORTS(suite)                                                                       \
    INSTANTIATE_TEST_SUITE_P(Wire, suite, ::testing::Values(::tarvo::test::Transport::TCP,                     \
                                                        ::tarvo::test::Transport::Local),                  \
                             ::tarvo::test::transportName)

// Counts the socket calls the transport makes while an object lives.
struct CallCounter {
    // Static, because the hooks are plain function pointers and carry no object to count in.
    static inline int sends = 0;
    static inline int receives = 0;
    static ssize_t send(int fd, const void* data, size_t length, int flags)
    {
        ++sends;
        return ::send(fd, data, length, flags);
    }
    static ssize_t sendmsg(int fd, const struct msghdr* message, int flags)
    {
        // Shares the counter with send, and a message gathered from several buffers counts as one.
        ++sends;
        return ::sendmsg(fd, message, flags);
    }
    static ssize_t recv(int fd, void* buffer, size_t length, int flags)
    {
        // Counted before the call, so a receive that fails or finds no data counts too.
        ++receives;
        return ::recv(fd, buffer, length, flags);
    }
};

class CountedCalls {
public:
    CountedCalls()
    {
        reset();
        auto& calls = nubo::io::posix::sysCalls();
        calls.send = &CallCounter::send;
        calls.sendmsg = &CallCounter::sendmsg;
        calls.recv = &CallCounter::recv;
    }
    ~CountedCalls() { nubo::io::posix::resetSysCalls(); }
    // A copy's destructor would reset the table while the first object was still counting.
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
        // Takes two digits at a time, so spaces may stand between pairs but not inside one. Text
        // that does not start with a hex digit makes std::stoul throw.
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// A successful result frame followed by an int32 value.
inline Bytes okInt(std::int32_t v) { return ByteWriter().u8(0).i32(v); }

} // namespace test
} // namespace tarvo
