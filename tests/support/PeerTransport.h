#pragma once

// The operating system's half of the scripted peer: a listener that hands out
// accepted connections, and the connection itself. PeerPosix.cpp serves
// loopback TCP and the abstract local namespace, PeerWindows.cpp Winsock and
// named pipes. Everything a script does is built on these few calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvo {
namespace test {
namespace detail {

class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    enum class Received { Data, Nothing, Closed };
    // Waits up to timeoutMs (0: only what is there) for bytes and stores up
    // to capacity of them in buffer, their number in got. Closed once the
    // client has gone, or after abort().
    virtual Received receive(std::uint8_t* buffer, std::size_t capacity, std::size_t& got, int timeoutMs) = 0;
    // Sends everything; gives up quietly when the client has gone or after
    // abort().
    virtual void send(const std::uint8_t* data, std::size_t n) = 0;
    // From any thread: ends every wait of receive and send, now and later,
    // and ends the connection for the client too.
    virtual void abort() = 0;
    // The client closed its end: the listener may reuse what served it.
    virtual void clientClosed() {}
};

class PeerListener {
public:
    virtual ~PeerListener() = default;
    // Blocks until a client connects; null once stop() was called.
    virtual std::unique_ptr<PeerConnection> accept() = 0;
    // From any thread: wakes accept() for good.
    virtual void stop() = 0;
};

// Loopback TCP at an ephemeral port, returned in port.
std::unique_ptr<PeerListener> listenTcp(unsigned short& port);
// The local channel of this name. maxInstances (0: no limit) bounds the
// connections the system lets in at once where it knows such a bound (pipe
// instances on Windows).
std::unique_ptr<PeerListener> listenLocal(const std::string& channel, unsigned maxInstances);

// This process's id, for names no other test process uses.
unsigned long processId();

// Makes sure the socket interface is started, where the system wants that
// (Winsock), for as long as the process runs.
void useSockets();

} // namespace detail
} // namespace test
} // namespace tarvo
