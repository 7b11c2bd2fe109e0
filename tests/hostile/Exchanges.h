#pragma once

// Every operation of the object interface as one exchange (or a short run of
// exchanges) with a peer: the exact request bytes, a valid reply, and what the
// whole reply gives. Shared by the tests that deliver replies cut short, one
// byte at a time, or interrupted.

#include "support/ScriptedPeer.h"

#include <tarvo/XPlane.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tarvo {
namespace test {

struct Exchange {
    std::string name;
    Bytes request;            // everything the client sends for the whole reply
    std::size_t firstRequest; // what a peer waits for before it answers
    Bytes reply;
    // Runs the operation and checks what it returns (gtest assertions).
    std::function<void(XPlane&)> run;
    // What the whole reply gives: nothing (0), or this protocol error.
    int error = 0;
    long position = -1; // the exception's parameter, when it has one
};

std::vector<Exchange> exchanges();

// Runs the exchange on x, whose peer sends the whole reply, and checks the
// outcome: success, or the expected ProtocolException with the stream still
// usable.
void expectWholeReply(const Exchange& exchange, XPlane& x);

} // namespace test
} // namespace tarvo
