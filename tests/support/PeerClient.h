#pragma once

// A scripted peer and a client object talking to it, and the checks most wire
// tests share.

#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/XPlane.h>

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>

namespace tarvo {
namespace test {

class PeerClient {
protected:
    explicit PeerClient(ScriptedPeer::Transport transport = ScriptedPeer::Transport::TCP) : peer(transport)
    {
        // A client that waits for bytes the script never sends gets a reset
        // instead of hanging the suite.
        peer.setConnectionDeadline(std::chrono::seconds(10));
    }

    void connect() { peer.connect(x); }

    // Disconnects and returns every byte the client sent on that connection.
    Bytes sentInAll(std::size_t connection = 0)
    {
        x.disconnect();
        EXPECT_TRUE(peer.waitFinished(connection)) << "connection " << connection << " is still open";
        return peer.received(connection, std::chrono::milliseconds(0));
    }

    ScriptedPeer peer;
    XPlane x; // after the peer: disconnects before the peer stops
};

// Runs f and returns the exception of type E it throws; fails the test when
// it throws nothing or something else.
template <class E> E expectThrow(const std::function<void()>& f)
{
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw another exception: " << e.what();
        throw;
    }
    ADD_FAILURE() << "threw nothing";
    throw std::logic_error("expected an exception");
}

} // namespace test
} // namespace tarvo
