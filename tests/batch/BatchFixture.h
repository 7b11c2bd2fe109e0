#pragma once

// A connection object talking to a scripted peer, and byte builders for the
// batch messages it is expected to send.

#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/MultiBuffer.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace tarvo {
namespace test {

// One entry of a batch specification: name, type code, and for arrays the
// length and offset.
inline ByteWriter& entryFields(ByteWriter& w, const std::string& name, std::uint8_t type,
                               std::int32_t length = 0, std::int32_t offset = 0)
{
    w.text(name).u8(type);
    if (isArrayType(type))
        w.i32(length).i32(offset);
    return w;
}

inline ByteWriter request(std::uint8_t command, std::int32_t value)
{
    ByteWriter w;
    w.u8(command).i32(value);
    return w;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A batch specification of int entries, with its command byte.
inline Bytes intBatch(std::uint8_t command, std::initializer_list<const char*> names)
{
    ByteWriter w;
    w.u8(command).i32(static_cast<std::int32_t>(names.size()));
    for (const char* name : names)
        entryFields(w, name, TYPE_INT);
    return w;
}

const Bytes ok = ByteWriter().u8(RESULT_OK);

inline Bytes okWithID(std::int32_t id) { return ByteWriter().u8(RESULT_OK).i32(id); }

class BatchTest : public ::testing::Test {
protected:
    BatchTest()
    {
        // A client waiting for bytes the script never sends gets a reset
        // instead of hanging the suite.
        peer.setConnectionDeadline(std::chrono::seconds(10));
    }

    void connect() { peer.connect(x); }

    // Disconnects and gives every byte the client sent on that connection.
    // The peer finishes a connection once it has read the client's close, or
    // after its own scripted close.
    Bytes sentInAll(std::size_t connection = 0)
    {
        x.disconnect();
        EXPECT_TRUE(peer.waitFinished(connection)) << "connection " << connection << " is still open";
        return peer.received(connection, std::chrono::milliseconds(0));
    }

    ScriptedPeer peer;
    XPlane x; // after the peer: disconnects before the peer stops
};

// Runs f and gives the exception of type E it throws; fails the test when it
// throws nothing or something else.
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
