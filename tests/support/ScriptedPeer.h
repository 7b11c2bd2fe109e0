#pragma once

// A real socket peer for wire tests: it records every byte a client sends and
// answers with scripted bytes, on loopback TCP (ephemeral port) or on a local
// channel of its own name (the abstract local namespace on Linux, the named
// pipe "\\.\pipe\<channel>" on Windows).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
class XPlane;
}

namespace tarvo {
namespace test {

namespace detail {
class PeerConnection;
class PeerListener;
} // namespace detail

using Bytes = std::vector<std::uint8_t>;

// Builds byte strings field by field, little-endian, texts with the LEB128
// length prefix.
class ByteWriter {
public:
    ByteWriter& u8(std::uint8_t v);
    ByteWriter& u16(std::uint16_t v);
    ByteWriter& i32(std::int32_t v);
    ByteWriter& u32(std::uint32_t v);
    ByteWriter& f32(float v);
    ByteWriter& f64(double v);
    ByteWriter& length(std::uint64_t v); // LEB128
    ByteWriter& text(const std::string& s);
    ByteWriter& raw(const Bytes& b);
    ByteWriter& raw(const void* data, std::size_t n);
    ByteWriter& zeros(std::size_t n);
    const Bytes& bytes() const { return out; }
    operator Bytes() const { return out; }

private:
    Bytes out;
};

std::string hex(const Bytes& b);

// What the peer does on one accepted connection, step by step.
class Script {
public:
    Script& reply(const Bytes& b);                          // send now
    Script& replyInPieces(const Bytes& b, std::size_t piece, // send piece bytes at a time
                          std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    Script& awaitBytes(std::size_t total);                  // until this many received in all
    Script& pause(std::chrono::milliseconds d);
    Script& close();                                        // close the connection

    struct Step {
        enum Kind { Reply, Await, Pause, Close } kind;
        Bytes bytes;
        std::size_t count = 0;
        std::size_t piece = 0;
        std::chrono::milliseconds gap{0};
    };
    std::vector<Step> steps;
};

class ScriptedPeer {
public:
    enum class Transport { TCP, Local };

    // Local: a unique channel name unless one is given. Throws
    // std::runtime_error when the endpoint cannot be served (on Windows also
    // when something else already serves the pipe).
    //
    // maxInstances (0, the default: no limit) serves at most that many
    // connections at once; further clients wait until one of them ends.
    // On Windows the pipe then has exactly that many instances, so a client
    // finds them all busy (ERROR_PIPE_BUSY) and waits for a free one, which
    // is what a test of that case needs: with 1, the first connection holds
    // the only instance until its client disconnects, after which the same
    // instance serves the next client. An instance the peer closes itself
    // (a close step, the deadline) is made anew. Elsewhere, and over TCP,
    // waiting clients sit in the listen backlog: their connect succeeds at
    // once and they are served when a connection ends.
    explicit ScriptedPeer(Transport transport = Transport::TCP, const std::string& channel = "",
                          unsigned maxInstances = 0);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    Transport transport() const { return kind; }
    unsigned short port() const { return tcpPort; }
    const std::string& channel() const { return channelName; }

    // The script for the n-th accepted connection (0 first). Set it before
    // the client connects. Connections without a script are only recorded.
    Script& script(std::size_t connection = 0);

    // Connects x over this peer's transport.
    void connect(tarvo::XPlane& x) const;

    // Waits (up to timeout) until connection n has sent at least count bytes
    // and returns everything it sent so far.
    Bytes waitReceived(std::size_t count, std::size_t connection = 0,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Everything connection n sent so far, after letting the socket settle.
    Bytes received(std::size_t connection = 0,
                   std::chrono::milliseconds settle = std::chrono::milliseconds(50)) const;
    std::size_t connections() const;
    // Waits until connection n was closed by the client.
    bool waitClosed(std::size_t connection = 0, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until the peer has closed its own side of connection n.
    bool waitFinished(std::size_t connection = 0, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Closes every connection accepted from now on once it has been served
    // this long (0, the default: never), so that a client waiting for bytes
    // that will not come fails with a reset instead of hanging the test.
    void setConnectionDeadline(std::chrono::milliseconds limit);

private:
    void acceptLoop();
    void serve(std::unique_ptr<detail::PeerConnection> connection, std::size_t index);

    Transport kind;
    std::string channelName;
    unsigned short tcpPort = 0;
    unsigned instanceLimit = 0;
    std::unique_ptr<detail::PeerListener> listener;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::size_t, Script> scripts;
    std::vector<Bytes> recorded;
    std::vector<bool> closedByClient;
    std::vector<bool> finishedByPeer;
    std::chrono::milliseconds deadline{0};
    std::vector<detail::PeerConnection*> open; // being served, owned by their threads
    std::vector<std::thread> handlers;
    std::thread acceptor;
    bool stopping = false;
};

} // namespace test
} // namespace tarvo
