#pragma once

// A connection object talking to a scripted peer, and byte builders for the
// batch messages it is expected to send.

#include "support/PeerClient.h"
#include "support/ScriptedPeer.h"
#include "support/SystemCodes.h"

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

class BatchTest : public ::testing::Test, public PeerClient {};

} // namespace test
} // namespace tarvo
