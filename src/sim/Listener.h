#pragma once

// What the server needs of the operating system: endpoints that hand out
// clients, and clients that read and write until the listener is stopped.
// posix/ and windows/ implement it; the server's bookkeeping and the request
// loop stay the same on both.

#include "sim/Server.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {
namespace sim {

class Client {
public:
    enum Received {
        Data,  // got bytes were read
        Gone,  // the client has gone, the connection failed or the listener was stopped
        Quiet  // nothing came for quietMs
    };

    virtual ~Client() = default;
    // Waits until bytes arrive, up to quietMs (-1: without limit), and reads
    // what has arrived into into, at most room (> 0) bytes. wanted says how
    // many are likely to come before they are of use: where the transport
    // can, it waits a little for that many (up to a bound) rather than
    // waking for each piece of a request that trickles in.
    virtual Received receive(unsigned char* into, std::size_t room, std::size_t wanted, std::size_t& got,
                             int quietMs) = 0;
    // Writes all of data; false when the client has gone or the listener
    // was stopped.
    virtual bool send(const unsigned char* data, std::size_t size) = 0;
    // After a refusal that ends the connection: stops sending where the
    // transport can say so (a TCP half-close), then reads and drops what
    // the client still sends until it closes, falls silent for quietMs, has
    // sent limit bytes or the listener is stopped. Closing with a request
    // unread would reset the connection and lose the answer.
    virtual void drain(int quietMs, std::size_t limit) = 0;
    // Ends the connection; the destructor does so too.
    virtual void close() = 0;
    // Ends the connection from another thread while the serving one may be
    // in receive(), send() or drain(), which then return; close() still
    // follows. Never after close().
    virtual void hangUp() = 0;
};

struct Accepted {
    std::unique_ptr<Client> client;
    bool local = false; // over the local channel, else over tcp
};

class Listener {
public:
    using Logger = Server::Logger;

    // Opens the endpoints of options (tcp and/or the local channel). Throws
    // std::runtime_error when one cannot be opened; nothing is left open
    // then. log receives refused clients.
    static std::unique_ptr<Listener> open(const ServerOptions& options, Logger log);

    virtual ~Listener() = default;
    virtual std::uint16_t port() const = 0;
    // Waits for clients and appends those that arrived to clients (possibly
    // none, for attempts that came to nothing). False once stopped.
    virtual bool wait(std::vector<Accepted>& clients) = 0;
    // Ends wait() and every client's receive() and send(); any thread.
    virtual void stop() = 0;
};

} // namespace sim
} // namespace tarvo
