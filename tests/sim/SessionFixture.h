/*
 * Feeds request bytes straight into a Session and checks the verdict and reply, with no socket in
 * between. A test builds one request with a builder such as getScalar() and hands its bytes to
 * run(), which processes them and returns the reply for comparison. The session works through a
 * backend over a store holding the six datarefs of smallSet(), whose types, sizes and values the
 * tests can rely on.
 */
#pragma once

// A session over a small, known set of datarefs, driven with bytes.

#include "sim/DatarefStore.h"
#include "sim/Session.h"
#include "sim/StandInBackend.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/Protocol.h>

#include <memory>
#include <string>

namespace tarvo {
namespace sim {
namespace test {

using tarvo::test::ByteWriter;
using tarvo::test::Bytes;
using tarvo::test::hex;

// One dataref per type. "f" and "ia" are read-only, so writes can meet a refusal; "ba" holds three
// characters in five bytes.
inline std::vector<DatarefDefinition> smallSet()
{
    auto def = [](const char* name, unsigned char type, std::int32_t size, bool writable, std::vector<double> v,
                  const char* text = "") {
        DatarefDefinition d;
        d.name = name;
        d.type = type;
        d.size = size;
        d.writable = writable;
        d.values = std::move(v);
        d.text = text;
        return d;
    };
    return {
        def("i", TYPE_INT, 1, true, {7}),
        def("f", TYPE_FLOAT, 1, false, {1.5}),
        def("d", TYPE_DOUBLE, 1, true, {2.25}),
        def("fa", TYPE_FLOAT_ARRAY, 4, true, {1, 2, 3, 4}),
        def("ia", TYPE_INT_ARRAY, 3, false, {10, 20, 30}),
        def("ba", TYPE_BYTE_ARRAY, 5, true, {}, "abc"),
    };
}

class SessionFixture : public ::testing::Test {
protected:
    explicit SessionFixture(const std::string& situations = "")
        : backend(store, SituationDir(situations), nullptr), session(backend)
    {
        for (const auto& d : smallSet())
            store.add(d);
    }

    // Feeds one whole request; expects it to be used up exactly.
    Bytes run(const Bytes& request, Verdict::Kind expected = Verdict::Reply)
    {
        Bytes reply;
        Verdict v = session.process(request.data(), request.size(), reply);
        EXPECT_EQ(v.kind, expected) << hex(request);
        // Only a Reply has to use up the request; for other verdicts the count stays unchecked.
        if (expected == Verdict::Reply) {
            EXPECT_EQ(v.consumed, request.size()) << hex(request);
        }
        return reply;
    }

    // Construction follows this order: the store must exist before the backend that takes it, and
    // the backend before the session.
    DatarefStore store;
    StandInBackend backend;
    Session session;
};

// Request builders, one per layout.
inline ByteWriter getScalar(const std::string& name, unsigned char type)
{
    return std::move(ByteWriter().u8(COMMAND_GET_SINGLE).text(name).u8(type));
}
inline ByteWriter getArray(const std::string& name, unsigned char type, std::int32_t length, std::int32_t offset)
{
    return std::move(ByteWriter().u8(COMMAND_GET_SINGLE).text(name).u8(type).i32(length).i32(offset));
}
inline ByteWriter setInt(const std::string& name, std::int32_t value)
{
    return std::move(ByteWriter().u8(COMMAND_SET_SINGLE).text(name).u8(TYPE_INT).i32(value));
}
inline ByteWriter setArray(const std::string& name, unsigned char type, std::int32_t length, std::int32_t offset)
{
    // Ends after the offset: the caller appends the element bytes, and may let them disagree with
    // the length.
    return std::move(ByteWriter().u8(COMMAND_SET_SINGLE).text(name).u8(type).i32(length).i32(offset));
}

} // namespace test
} // namespace sim
} // namespace tarvo
