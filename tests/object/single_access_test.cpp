// How single dataref requests are built from their arguments and how their
// replies are taken apart, edge cases included.

#include "WireFixture.h"

#include <tarvo/Protocol.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace tarvo;
using namespace tarvo::test;

namespace {

// A string travels as a byte array: type, element count and offset, the last two as four-byte
// ints, then the payload with no prefix of its own. length and payload are separate arguments, so
// payload must hold length bytes for the result to be a whole request.
Bytes setStringRequest(const char* name, std::size_t length, std::size_t offset, const Bytes& payload)
{
    return ByteWriter()
        .u8(COMMAND_SET_SINGLE)
        .text(name)
        .u8(TYPE_BYTE_ARRAY)
        .i32(static_cast<std::int32_t>(length))
        .i32(static_cast<std::int32_t>(offset))
        .raw(payload);
}

// A length of -1 asks for all elements, as the allocating getters and getString() do; the
// caller-buffer getters send their room.
Bytes arrayGetRequest(const char* name, unsigned char type, std::int32_t length, std::int32_t offset)
{
    return ByteWriter().u8(COMMAND_GET_SINGLE).text(name).u8(type).i32(length).i32(offset);
}

// The follow-up getInt("next") and its answer. It returns -77 only if the reply before it was read
// to its last byte and no further; a stray or missing byte shifts the result or the value.
const Bytes nextRequest = ByteWriter().u8(COMMAND_GET_SINGLE).text("next").u8(TYPE_INT);
const Bytes nextReply = okInt(-77);

// ---- setString ------------------------------------------------------------------------

struct StringCase {
    std::string text;
    std::size_t length;
    Bytes sent;
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << '"' << c.text << "\" with length " << c.length; }

class SetString : public WireTcp, public ::testing::WithParamInterface<StringCase> {};

TEST_P(SetString, SendsExactlyLengthBytes)
{
    const StringCase& c = GetParam();
    peer.script().reply(fromHex("00"));
    connect();
    x.setString("str", c.text.c_str(), c.length, 7);
    EXPECT_EQ(hex(sentInAll()), hex(setStringRequest("str", c.length, 7, c.sent)));
}

// "abc" with length 5 sends 61 62 63 and two zeros, with 4 just one zero, with 3 none, and with 2
// only 61 62. Length 0 sends no payload, yet the request still goes out and is answered.
const StringCase stringCases[] = {
    {"abc", 6, fromHex("61 62 63 00 00 00")},
    {"abc", 5, fromHex("61 62 63 00 00")},
    {"abc", 4, fromHex("61 62 63 00")},
    {"abc", 3, fromHex("61 62 63")},
    {"abc", 2, fromHex("61 62")},
    {"abc", 0, {}},
    {"abcdef", 4, fromHex("61 62 63 64")},
    {"", 0, {}},
    {"", 1, fromHex("00")},
    {"", 3, fromHex("00 00 00")},
    // Padding larger than the write buffer.
    {"xyz", 10000, ByteWriter().raw("xyz", 3).zeros(9997)},
    {std::string(5000, 'q'), 5001, ByteWriter().raw(std::string(5000, 'q').data(), 5000).zeros(1)},
};

INSTANTIATE_TEST_SUITE_P(Wire, SetString, ::testing::ValuesIn(stringCases));

// ---- getString --------------------------------------------------------------------------

struct GetStringCase {
    Bytes elements;
    std::string text;
};

void PrintTo(const GetStringCase& c, std::ostream* os) { *os << hex(c.elements); }

class GetString : public WireTcp, public ::testing::WithParamInterface<GetStringCase> {};

TEST_P(GetString, TextEndsAtTheFirstZeroOrTheLastByte)
{
    const GetStringCase& c = GetParam();
    peer.script().reply(ByteWriter()
                            .u8(0)
                            .i32(static_cast<std::int32_t>(c.elements.size()))
                            .raw(c.elements)
                            .raw(nextReply));
    connect();
    EXPECT_EQ(x.getString("name", 2), c.text);
    // The bytes after the first zero must be read though they are not part of the text: in 61 62
    // 00 63, a 63 left behind would be taken as the result of this call.
    EXPECT_EQ(x.getInt("next"), -77);
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter().raw(arrayGetRequest("name", TYPE_BYTE_ARRAY, -1, 2)).raw(nextRequest)));
}

const GetStringCase getStringCases[] = {
    {fromHex("61 62 00 63"), "ab"},
    {fromHex("61 62 63"), "abc"},
    {fromHex("00 61"), ""},
    {{}, ""},
    {ByteWriter().raw(std::string(6000, 'w').data(), 6000), std::string(6000, 'w')},
};

INSTANTIATE_TEST_SUITE_P(Wire, GetString, ::testing::ValuesIn(getStringCases));

// ---- array replies ---------------------------------------------------------------------------

// One array type seen through both getter forms.
struct ArrayKind {
    const char* label;
    unsigned char type;
    std::size_t elementSize;
    // Caller-buffer form into raw memory of length elements.
    std::function<std::size_t(XPlane&, void*, std::size_t)> into;
    // Allocating form; returns the array as bytes, or throws.
    std::function<Bytes(XPlane&, std::size_t&)> allocating;
};

void PrintTo(const ArrayKind& k, std::ostream* os) { *os << k.label; }

// The lambdas hide the element type behind void* and Bytes, so one test body serves all three
// kinds. The name "arr" and offset 0 are fixed here and must match the arrayGetRequest() calls in
// the tests.
const ArrayKind arrayKinds[] = {
    {"float", TYPE_FLOAT_ARRAY, 4,
     [](XPlane& x, void* d, std::size_t n) { return x.getFloatArray("arr", static_cast<float*>(d), n, 0); },
     [](XPlane& x, std::size_t& n) {
         std::unique_ptr<float[]> a(x.getFloatArray("arr", n, 0));
         // This holds for an empty array too: CountZero comes through here with n = 0.
         EXPECT_NE(a.get(), nullptr);
         // The elements are compared as bytes, so a float is matched by its bits and not by ==.
         const auto* p = reinterpret_cast<const std::uint8_t*>(a.get());
         return Bytes(p, p + n * 4);
     }},
    {"int", TYPE_INT_ARRAY, 4,
     [](XPlane& x, void* d, std::size_t n) { return x.getIntArray("arr", static_cast<int*>(d), n, 0); },
     [](XPlane& x, std::size_t& n) {
         std::unique_ptr<int[]> a(x.getIntArray("arr", n, 0));
         EXPECT_NE(a.get(), nullptr);
         const auto* p = reinterpret_cast<const std::uint8_t*>(a.get());
         return Bytes(p, p + n * 4);
     }},
    {"byte", TYPE_BYTE_ARRAY, 1,
     [](XPlane& x, void* d, std::size_t n) { return x.getByteArray("arr", static_cast<unsigned char*>(d), n, 0); },
     [](XPlane& x, std::size_t& n) {
         std::unique_ptr<unsigned char[]> a(x.getByteArray("arr", n, 0));
         EXPECT_NE(a.get(), nullptr);
         return Bytes(a.get(), a.get() + n);
     }},
};

// count elements of distinct bytes
Bytes elementBytes(std::size_t count, std::size_t elementSize)
{
    Bytes b(count * elementSize);
    // The values run 1, 8, 15 and so on, wrapping at 256 (i = 37 gives 4). They repeat only after
    // 256 bytes, so an element shifted or stored twice nearby is noticed.
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

// count is given apart from elements so that the two can disagree: an error result with a count
// and no elements, or a negative count followed by bytes.
Bytes arrayReply(std::uint8_t result, std::int32_t count, const Bytes& elements = {})
{
    return ByteWriter().u8(result).i32(count).raw(elements);
}

class ArrayReplies : public WireTcp, public ::testing::WithParamInterface<ArrayKind> {
protected:
    // dest area of room elements inside guard bytes that must stay intact.
    static constexpr std::uint8_t guard = 0xEE;
    // A multiple of 4, so the offset does not disturb the alignment that float and int need.
    static constexpr std::size_t guardBytes = 16;
    // Room for 3 ints gives 12 + 2 * 16 = 44 bytes, all 0xEE. A fresh copy also serves as the
    // expected value of an untouched buffer.
    Bytes memory(std::size_t room) const { return Bytes(room * GetParam().elementSize + 2 * guardBytes, guard); }
    static void* dest(Bytes& m) { return m.data() + guardBytes; }
};

TEST_P(ArrayReplies, CountZero)
{
    const ArrayKind& k = GetParam();
    peer.script().reply(ByteWriter().raw(arrayReply(0, 0)).raw(arrayReply(0, 0)).raw(nextReply));
    connect();

    Bytes m = memory(4);
    EXPECT_EQ(k.into(x, dest(m), 4), 0u);
    EXPECT_EQ(m, memory(4)) << "dest was touched";

    // Set to a value no reply brings, so the 0 below must have been written by the getter.
    std::size_t length = 55;
    EXPECT_TRUE(k.allocating(x, length).empty());
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(x.getInt("next"), -77);
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter()
                                        .raw(arrayGetRequest("arr", k.type, 4, 0))
                                        .raw(arrayGetRequest("arr", k.type, -1, 0))
                                        .raw(nextRequest)));
}

TEST_P(ArrayReplies, CountBelowEqualAndAboveTheRoom)
{
    const ArrayKind& k = GetParam();
    const std::size_t room = 3;
    const struct {
        std::size_t count;
        std::size_t stored;
    } cases[] = {{1, 1}, {3, 3}, {4, 3}, {50, 3}, {5000, 3}};
    ByteWriter replies;
    for (const auto& c : cases)
        replies.raw(arrayReply(0, static_cast<std::int32_t>(c.count), elementBytes(c.count, k.elementSize)));
    peer.script().reply(replies.raw(nextReply));
    connect();

    for (const auto& c : cases) {
        Bytes m = memory(room);
        EXPECT_EQ(k.into(x, dest(m), room), c.stored) << "count " << c.count;
        Bytes expected = memory(room);
        const Bytes sent = elementBytes(c.count, k.elementSize);
        // Only the stored elements are laid over the guard bytes. For 4 ints sent to a room of 3,
        // 12 of the 16 bytes land in m and the rest must be read and dropped. For count 1 the two
        // unused elements stay 0xEE: they are not zeroed, unlike the spare room in queryHotkeys().
        std::copy(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.stored * k.elementSize),
                  expected.begin() + guardBytes);
        EXPECT_EQ(hex(m), hex(expected)) << "count " << c.count;
    }
    EXPECT_EQ(x.getInt("next"), -77);
}

TEST_P(ArrayReplies, AllocatingGetterTakesEveryElement)
{
    const ArrayKind& k = GetParam();
    // Past the buffer and past the size the getter allocates on trust alone.
    const std::size_t counts[] = {1, 4096, 300000};
    ByteWriter replies;
    for (std::size_t n : counts)
        replies.raw(arrayReply(0, static_cast<std::int32_t>(n), elementBytes(n, k.elementSize)));
    peer.script().reply(replies.raw(nextReply));
    connect();
    for (std::size_t n : counts) {
        // The incoming value is no limit: 3 goes in and all n elements come back.
        std::size_t length = 3;
        const Bytes got = k.allocating(x, length);
        EXPECT_EQ(length, n);
        EXPECT_TRUE(got == elementBytes(n, k.elementSize)) << "count " << n;
    }
    EXPECT_EQ(x.getInt("next"), -77);
}

TEST_P(ArrayReplies, LargeCallerBuffer)
{
    const ArrayKind& k = GetParam();
    // Room and count are equal, so nothing is dropped or left over: 80000 bytes for float and int,
    // and the guard bytes on both sides must survive.
    const std::size_t n = 20000;
    peer.script().reply(ByteWriter().raw(arrayReply(0, n, elementBytes(n, k.elementSize))).raw(nextReply));
    connect();
    Bytes m = memory(n);
    EXPECT_EQ(k.into(x, dest(m), n), n);
    Bytes expected = memory(n);
    const Bytes sent = elementBytes(n, k.elementSize);
    std::copy(sent.begin(), sent.end(), expected.begin() + guardBytes);
    EXPECT_TRUE(m == expected);
    EXPECT_EQ(x.getInt("next"), -77);
}

TEST_P(ArrayReplies, ErrorResultConsumesTheCountAndStoresNothing)
{
    const ArrayKind& k = GetParam();
    // Array replies carry a count even after an error. It is read and ignored whatever its value:
    // the -9 here does not disturb the calls that follow, while a negative count after a success
    // result ends the stream in NegativeCountFailsTheStream.
    peer.script().reply(ByteWriter()
                            .raw(arrayReply(RESULT_INVALID_LENGTH, 3))
                            .raw(arrayReply(RESULT_UNKNOWN_DATAREF, -9))
                            .raw(arrayReply(RESULT_INVALID_OFFSET, 0))
                            .raw(nextReply));
    connect();

    Bytes m = memory(4);
    const ProtocolException e = expectThrow<ProtocolException>([&] { k.into(x, dest(m), 4); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::INVALID_LENGTH);
    EXPECT_STREQ(e.what(), "tarvo::ProtocolException: invalid length");
    EXPECT_EQ(m, memory(4));

    std::size_t length = 55;
    const ProtocolException u = expectThrow<ProtocolException>([&] { k.allocating(x, length); });
    EXPECT_EQ(u.getErrorCode(), ProtocolException::UNKNOWN_DATAREF);
    EXPECT_FALSE(u.hasParameter());
    EXPECT_STREQ(u.what(), "tarvo::ProtocolException: unknown dataref");
    // The getter writes length only on success.
    EXPECT_EQ(length, 55u);

    EXPECT_THROW(k.into(x, dest(m), 4), ProtocolException);
    EXPECT_EQ(m, memory(4));
    EXPECT_EQ(x.getInt("next"), -77);
}

TEST_P(ArrayReplies, NegativeCountFailsTheStream)
{
    const ArrayKind& k = GetParam();
    // The failure is lasting, so each getter form needs its own peer and connection instead of the
    // fixture's.
    for (bool allocating : {false, true}) {
        ScriptedPeer p(Transport::TCP);
        p.setConnectionDeadline(std::chrono::seconds(10));
        // Elements after the count must not be read as anything.
        p.script().reply(ByteWriter().raw(arrayReply(0, -1, elementBytes(8, 4))).raw(nextReply));
        // Declared after p and so destroyed before it, while the peer still exists.
        XPlane y;
        p.connect(y);
        Bytes m = memory(4);
        std::size_t length = 55;
        const IOException e = expectThrow<IOException>([&] {
            if (allocating)
                k.allocating(y, length);
            else
                k.into(y, dest(m), 4);
        });
        EXPECT_EQ(e.getErrorCode(), codes::protocol);
        EXPECT_EQ(m, memory(4));
        EXPECT_EQ(length, 55u);
        // Where the elements end is unknown after a negative count, so no later reply can be
        // located. The next call fails with the same code instead of returning a number made of
        // stray bytes.
        EXPECT_EQ(expectThrow<IOException>([&] { y.getInt("next"); }).getErrorCode(),
                  codes::protocol);
    }
}

INSTANTIATE_TEST_SUITE_P(Wire, ArrayReplies, ::testing::ValuesIn(arrayKinds),
                         [](const ::testing::TestParamInfo<ArrayKind>& i) { return std::string(i.param.label); });

TEST_F(WireTcp, NullDestinationWithNoRoomAsksForNothing)
{
    peer.script().reply(ByteWriter().raw(arrayReply(0, 0)).raw(arrayReply(0, 2, fromHex("01 02"))).raw(nextReply));
    connect();
    EXPECT_EQ(x.getByteArray("arr", nullptr, 0, 0), 0u);
    EXPECT_EQ(x.getByteArray("arr", nullptr, 0, 0), 0u) << "elements beyond the room are dropped";
    EXPECT_EQ(x.getInt("next"), -77);
    // A room of 0 goes out as 0, not as the -1 that asks for everything.
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter()
                                        .raw(arrayGetRequest("arr", TYPE_BYTE_ARRAY, 0, 0))
                                        .raw(arrayGetRequest("arr", TYPE_BYTE_ARRAY, 0, 0))
                                        .raw(nextRequest)));
}

TEST_F(WireTcp, LargestWireOffsetAndLength)
{
    peer.script().reply(ByteWriter().raw(arrayReply(0, 0)).u8(0));
    connect();
    std::size_t length = 0;
    // The array belongs to the caller even when it is empty.
    delete[] x.getFloatArray("arr", length, 0x7FFFFFFF);
    // C++ has no zero-length arrays, so one unused element provides a non-null pointer.
    const unsigned char none[1] = {};
    x.setByteArray("arr", none, 0, 0x7FFFFFFF);
    // 0x7FFFFFFF is the largest offset that a signed four-byte field can hold. With length 0 the
    // set request ends after the offset.
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter()
                                        .raw(arrayGetRequest("arr", TYPE_FLOAT_ARRAY, -1, 0x7FFFFFFF))
                                        .u8(COMMAND_SET_SINGLE)
                                        .text("arr")
                                        .u8(TYPE_BYTE_ARRAY)
                                        .i32(0)
                                        .i32(0x7FFFFFFF)));
}

// ---- scalar replies ----------------------------------------------------------------------------

TEST_F(WireTcp, ScalarGetAnsweredWithUnknownDatarefIsOneByte)
{
    // Had the client read a position or a value after the 02, it would take
    // the next reply's bytes.
    peer.script().reply(ByteWriter().u8(2).u8(2).u8(2).raw(okInt(0x10203040)).u8(0).f32(0.25f).u8(0).f64(-1e300));
    connect();
    // Each type is tried because each has its own value to read after a success result: 4, 4 and 8
    // bytes.
    const std::function<void()> calls[] = {[&] { x.getInt("a"); }, [&] { x.getFloat("b"); },
                                           [&] { x.getDouble("c"); }};
    for (const auto& call : calls) {
        const ProtocolException e = expectThrow<ProtocolException>(call);
        EXPECT_EQ(e.getErrorCode(), ProtocolException::UNKNOWN_DATAREF);
        EXPECT_FALSE(e.hasParameter());
        EXPECT_EQ(e.getParameter(), 0);
        EXPECT_STREQ(e.what(), "tarvo::ProtocolException: unknown dataref");
    }
    EXPECT_EQ(x.getInt("a"), 0x10203040);
    EXPECT_EQ(x.getFloat("b"), 0.25f);
    EXPECT_EQ(x.getDouble("c"), -1e300);
}

TEST_F(WireTcp, ScalarValuesPassBitForBit)
{
    const std::int32_t ints[] = {0, -1, 0x7FFFFFFF, static_cast<std::int32_t>(0x80000000u)};
    // Negative zero, the largest finite float and the smallest subnormal, which would vanish if it
    // were flushed to zero.
    const float floats[] = {-0.0f, 3.4028235e38f, 1e-45f};
    ByteWriter replies;
    for (std::int32_t v : ints)
        replies.u8(0).i32(v);
    for (float v : floats)
        replies.u8(0).f32(v);
    peer.script().reply(replies);
    connect();
    for (std::int32_t v : ints)
        EXPECT_EQ(x.getInt("i"), v);
    for (float v : floats) {
        const float got = x.getFloat("f");
        // -0.0f == 0.0f is true, so only a comparison of the bytes notices a lost sign.
        EXPECT_EQ(std::memcmp(&got, &v, 4), 0) << v;
    }
}

TEST_F(WireTcp, SetterErrorResultKeepsTheStreamInStep)
{
    peer.script().reply(ByteWriter().u8(RESULT_INVALID_TYPE).u8(0).raw(nextReply));
    connect();
    const ProtocolException e = expectThrow<ProtocolException>([&] { x.setDouble("d", 2.0); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::INVALID_TYPE);
    // The same call succeeds now: an error result is one byte for a setter and leaves the
    // connection usable.
    EXPECT_NO_THROW(x.setDouble("d", 2.0));
    EXPECT_EQ(x.getInt("next"), -77);
}

} // namespace
