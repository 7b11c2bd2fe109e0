// Every request of the connection object, byte for byte, and how each one
// behaves without a connection, on a failed stream and on an error result.

#include "WireFixture.h"

#include <tarvo/Protocol.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

using namespace tarvo;
using namespace tarvo::test;

namespace {

// One row drives each test below. A new request added to the table is thereby checked on both
// transports, without a connection, on a failed stream and on error results.
struct Operation {
    const char* label;
    std::function<void(XPlane&)> call; // also checks what it read from okReply
    Bytes request;                     // exactly what the client sends
    Bytes okReply;                     // a complete successful answer
    bool arrayHeader;                  // the answer opens with a result and a count
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.label; }

std::string testName(const ::testing::TestParamInfo<Operation>& info) { return info.param.label; }

// Requests are spelled out in hex instead of being built from the protocol constants, so a changed
// constant or field order fails here. Numbers are little-endian, and names carry a length byte in
// front.
std::vector<Operation> operations()
{
    std::vector<Operation> ops;
    // arrayHeader defaults to false, so array getters and getString have to pass true, or the
    // error test would script their answers four bytes short.
    auto add = [&](const char* label, std::function<void(XPlane&)> call, const Bytes& request, const Bytes& reply,
                   bool arrayHeader = false) { ops.push_back({label, std::move(call), request, reply, arrayHeader}); };

    // ---- scalar getters
    add("getInt", [](XPlane& x) { EXPECT_EQ(x.getInt("sim/a"), -2); },
        fromHex("01 05 73 69 6D 2F 61 01"), fromHex("00 FE FF FF FF"));
    // 1.5f is 0x3FC00000, sent as 00 00 C0 3F after the result byte.
    add("getFloat", [](XPlane& x) { EXPECT_EQ(x.getFloat("sim/b"), 1.5f); },
        fromHex("01 05 73 69 6D 2F 62 02"), fromHex("00 00 00 C0 3F"));
    add("getDouble", [](XPlane& x) { EXPECT_EQ(x.getDouble("sim/c"), -2.0); },
        fromHex("01 05 73 69 6D 2F 63 03"), fromHex("00 00 00 00 00 00 00 00 C0"));

    // ---- caller-buffer getters: the length field is the room in dest
    add("getFloatArrayInto",
        [](XPlane& x) {
            // Room 10 and offset 2 appear in the request as 0A 00 00 00 and 02 00 00 00. Two
            // elements come back, so the call returns 2 and dest[2] keeps its zero.
            float dest[10] = {};
            EXPECT_EQ(x.getFloatArray("f", dest, 10, 2), 2u);
            EXPECT_EQ(dest[0], 1.0f);
            EXPECT_EQ(dest[1], -0.5f);
            EXPECT_EQ(dest[2], 0.0f);
        },
        fromHex("01 01 66 11 0A 00 00 00 02 00 00 00"), ByteWriter().u8(0).i32(2).f32(1.0f).f32(-0.5f), true);
    add("getIntArrayInto",
        [](XPlane& x) {
            int dest[10] = {};
            EXPECT_EQ(x.getIntArray("i", dest, 10, 0), 1u);
            EXPECT_EQ(dest[0], 0x7FFFFFFF);
        },
        fromHex("01 01 69 12 0A 00 00 00 00 00 00 00"), ByteWriter().u8(0).i32(1).i32(0x7FFFFFFF), true);
    add("getByteArrayInto",
        [](XPlane& x) {
            // The offset 0x10000 travels as 00 00 01 00. Four bytes are compared though three
            // arrive, to show that the one behind them was left alone.
            unsigned char dest[10] = {};
            EXPECT_EQ(x.getByteArray("b", dest, 10, 0x10000), 3u);
            EXPECT_EQ(Bytes(dest, dest + 4), fromHex("00 FF 7F 00"));
        },
        fromHex("01 01 62 13 0A 00 00 00 00 00 01 00"), fromHex("00 03 00 00 00 00 FF 7F"), true);

    // ---- allocating getters: length field -1 whatever length held
    add("getFloatArrayNew",
        [](XPlane& x) {
            // The three allocating cases start length at 10, 0 and the largest size_t, and each
            // sends FF FF FF FF: the value is output only.
            std::size_t length = 10;
            // The returned array belongs to the caller and is released with delete[].
            std::unique_ptr<float[]> a(x.getFloatArray("f", length, 3));
            // Leaves the lambda before a[0] is read if the count is wrong. The rest of the test
            // still runs.
            ASSERT_EQ(length, 1u);
            EXPECT_EQ(a[0], 2.0f);
        },
        fromHex("01 01 66 11 FF FF FF FF 03 00 00 00"), ByteWriter().u8(0).i32(1).f32(2.0f), true);
    add("getIntArrayNew",
        [](XPlane& x) {
            std::size_t length = 0;
            std::unique_ptr<int[]> a(x.getIntArray("i", length, 0));
            ASSERT_EQ(length, 2u);
            EXPECT_EQ(a[0], -1);
            EXPECT_EQ(a[1], 1);
        },
        fromHex("01 01 69 12 FF FF FF FF 00 00 00 00"), ByteWriter().u8(0).i32(2).i32(-1).i32(1), true);
    add("getByteArrayNew",
        [](XPlane& x) {
            std::size_t length = static_cast<std::size_t>(-1);
            std::unique_ptr<unsigned char[]> a(x.getByteArray("b", length, 1));
            ASSERT_EQ(length, 2u);
            EXPECT_EQ(Bytes(a.get(), a.get() + 2), fromHex("AB CD"));
        },
        fromHex("01 01 62 13 FF FF FF FF 01 00 00 00"), fromHex("00 02 00 00 00 AB CD"), true);
    // Strings travel as byte arrays. Three bytes come back, 68 69 00, and the zero at the end does
    // not become part of "hi".
    add("getString", [](XPlane& x) { EXPECT_EQ(x.getString("s", 4), "hi"); },
        fromHex("01 01 73 13 FF FF FF FF 04 00 00 00"), fromHex("00 03 00 00 00 68 69 00"), true);

    // ---- setters
    add("setInt", [](XPlane& x) { x.setInt("abcde", 0x01020304); }, fromHex("02 05 61 62 63 64 65 01 04 03 02 01"),
        fromHex("00"));
    add("setFloat", [](XPlane& x) { x.setFloat("f", 1.0f); }, fromHex("02 01 66 02 00 00 80 3F"), fromHex("00"));
    add("setDouble", [](XPlane& x) { x.setDouble("d", 1.0); }, fromHex("02 01 64 03 00 00 00 00 00 00 F0 3F"),
        fromHex("00"));
    add("setFloatArray",
        [](XPlane& x) {
            // Length comes before offset, then the elements: 2, 4, 1.0f and -2.0f.
            const float v[] = {1.0f, -2.0f};
            x.setFloatArray("fa", v, 2, 4);
        },
        fromHex("02 02 66 61 11 02 00 00 00 04 00 00 00 00 00 80 3F 00 00 00 C0"), fromHex("00"));
    add("setIntArray",
        [](XPlane& x) {
            const int v[] = {1, -1, 0x7FFFFFFF};
            x.setIntArray("ia", v, 3, 0);
        },
        fromHex("02 02 69 61 12 03 00 00 00 00 00 00 00 01 00 00 00 FF FF FF FF FF FF FF 7F"), fromHex("00"));
    add("setByteArray",
        [](XPlane& x) {
            const unsigned char v[] = {0xAA, 0x00, 0xFF};
            x.setByteArray("ba", v, 3, 9);
        },
        fromHex("02 02 62 61 13 03 00 00 00 09 00 00 00 AA 00 FF"), fromHex("00"));
    // The length 5 exceeds the three characters of "abc", so the field is filled up with two zero
    // bytes.
    add("setString", [](XPlane& x) { x.setString("s", "abc", 5, 2); },
        fromHex("02 01 73 13 05 00 00 00 02 00 00 00 61 62 63 00 00"), fromHex("00"));

    // ---- services
    add("getVersions",
        [](XPlane& x) {
            int a = 0, b = 0, c = 0;
            x.getVersions(a, b, c);
            EXPECT_EQ(a, 1);
            EXPECT_EQ(b, 2);
            EXPECT_EQ(c, -3);
        },
        fromHex("31"), ByteWriter().u8(0).i32(1).i32(2).i32(-3));
    add("reloadPlugins", [](XPlane& x) { x.reloadPlugins(); }, fromHex("32"), fromHex("00"));
    add("saveSituation", [](XPlane& x) { x.saveSituation("a/b.sit"); }, fromHex("33 07 61 2F 62 2E 73 69 74"),
        fromHex("00"));
    add("showMessage", [](XPlane& x) { x.showMessage("hello", 2.5f); }, fromHex("41 05 68 65 6C 6C 6F 00 00 20 40"),
        fromHex("00"));
    // The count takes four bytes, each code two: 0x1234 is sent as 34 12.
    add("registerHotkeys",
        [](XPlane& x) {
            const unsigned short codes[] = {0x1234, 0xBEEF};
            x.registerHotkeys(codes, 2);
        },
        fromHex("51 02 00 00 00 34 12 EF BE"), fromHex("00"));
    // The request is a bare command byte, so the array size 3 stays with the client and the peer
    // states its own count. arrayHeader remains false here, because an error result to this
    // request comes without a count.
    add("queryHotkeys",
        [](XPlane& x) {
            // Starts with a value the reply does not contain, so that the state 00 in the middle
            // is seen to be written.
            unsigned char states[3] = {9, 9, 9};
            x.queryHotkeys(states, 3);
            EXPECT_EQ(Bytes(states, states + 3), fromHex("01 00 01"));
        },
        fromHex("52"), fromHex("00 03 00 00 00 01 00 01"));
    add("unregisterHotkeys", [](XPlane& x) { x.unregisterHotkeys(); }, fromHex("53"), fromHex("00"));
    return ops;
}

const Bytes followUpRequest = ByteWriter().u8(COMMAND_GET_SINGLE).text("next").u8(TYPE_INT);
// Detects an operation that read too much or too little. One byte left over or swallowed shifts
// this answer, and then its result byte or its value no longer fits.
void followUp(XPlane& x) { EXPECT_EQ(x.getInt("next"), 0x5A5A5A5A) << "the stream is out of step"; }
const Bytes followUpReply = okInt(0x5A5A5A5A);

class EveryOperation : public WireTcp, public ::testing::WithParamInterface<Operation> {};

TEST_P(EveryOperation, SendsExactlyItsRequestAndReadsExactlyItsReply)
{
    const Operation& op = GetParam();
    // Both answers are sent without waiting for requests, so the follow-up's bytes may already be
    // there while the operation reads. It must stop exactly at the end of its own answer.
    peer.script().reply(ByteWriter().raw(op.okReply).raw(followUpReply));
    connect();
    op.call(x);
    followUp(x);
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter().raw(op.request).raw(followUpRequest)));
}

// Uses a peer and client of its own, as the fixture's pair talks TCP.
TEST_P(EveryOperation, SameBytesOverTheLocalChannel)
{
    const Operation& op = GetParam();
    ScriptedPeer local(Transport::Local);
    local.setConnectionDeadline(std::chrono::seconds(10));
    local.script().reply(op.okReply);
    XPlane y;
    local.connect(y);
    op.call(y);
    // Disconnecting first lets the peer see the end of the stream. After waitClosed() the bytes
    // received are final, and a zero timeout is enough.
    y.disconnect();
    ASSERT_TRUE(local.waitClosed());
    EXPECT_EQ(hex(local.received(0, std::chrono::milliseconds(0))), hex(op.request));
}

TEST_P(EveryOperation, NeverConnectedThrowsNotConnected)
{
    XPlane never;
    EXPECT_THROW(GetParam().call(never), NotConnectedException);
}

// The follow-up before the disconnect proves that the connection worked. Afterwards the peer must
// have seen that one request and a single connection, so the operation neither sent anything nor
// connected again by itself.
TEST_P(EveryOperation, AfterDisconnectThrowsNotConnectedAndSendsNothing)
{
    peer.script().reply(followUpReply);
    connect();
    followUp(x);
    x.disconnect();
    EXPECT_THROW(GetParam().call(x), NotConnectedException);
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_EQ(hex(peer.received(0, std::chrono::milliseconds(0))), hex(followUpRequest));
    EXPECT_EQ(peer.connections(), 1u);
}

TEST_P(EveryOperation, FailedStreamThrowsItsCodeAndSendsNothing)
{
    // A negative element count fails the stream without closing it, so the
    // peer would see anything the client still sent.
    const Bytes badRequest = ByteWriter().u8(COMMAND_GET_SINGLE).text("bad").u8(TYPE_INT_ARRAY).i32(-1).i32(0);
    peer.script().reply(ByteWriter().u8(0).i32(-4));
    connect();
    std::size_t length = 0;
    // The announced count of -4 is a protocol violation, and its code is the one that later calls
    // have to repeat.
    EXPECT_EQ(expectThrow<IOException>([&] { delete[] x.getIntArray("bad", length, 0); }).getErrorCode(),
              codes::protocol);

    CountedCalls counted;
    EXPECT_EQ(expectThrow<IOException>([&] { GetParam().call(x); }).getErrorCode(), codes::protocol);
    // Called twice because reporting the failure must not clear it.
    EXPECT_EQ(expectThrow<IOException>([&] { GetParam().call(x); }).getErrorCode(), codes::protocol);
    EXPECT_EQ(counted.sends(), 0);
    EXPECT_EQ(counted.receives(), 0);
    EXPECT_TRUE(x.isConnected());
    EXPECT_EQ(hex(sentInAll()), hex(badRequest));
}

// Runs the operation once for each error result on one connection. Each must throw its
// ProtocolException and consume exactly its own answer, or the next round and the follow-up would
// read shifted bytes.
TEST_P(EveryOperation, ErrorResultsThrowAndKeepTheStreamInStep)
{
    const Operation& op = GetParam();
    // Pairs the byte on the wire with the code the caller sees. The 9 stands for results without a
    // mapping of their own, which are reported as OTHER_ERROR.
    const struct {
        unsigned char result;
        ProtocolException::errorCode_t code;
    } results[] = {
        {RESULT_UNKNOWN_DATAREF, ProtocolException::UNKNOWN_DATAREF},
        {RESULT_INVALID_LENGTH, ProtocolException::INVALID_LENGTH},
        {9, ProtocolException::OTHER_ERROR},
        {RESULT_OTHER_ERROR, ProtocolException::OTHER_ERROR},
    };
    ByteWriter replies;
    for (const auto& r : results) {
        replies.u8(r.result);
        // The client has to read this count off without using it. An error answer is thus five
        // bytes for an array operation and one byte for the others.
        if (op.arrayHeader)
            replies.i32(123); // meaningless, but always there
    }
    peer.script().reply(replies.raw(followUpReply));
    connect();

    ByteWriter expected;
    for (const auto& r : results) {
        const ProtocolException e = expectThrow<ProtocolException>([&] { op.call(x); });
        EXPECT_EQ(e.getErrorCode(), r.code) << "result " << int(r.result);
        // These answers name no position, so the exception must not claim a parameter.
        EXPECT_FALSE(e.hasParameter());
        EXPECT_EQ(e.getParameter(), 0);
        // An error result does not trigger a second attempt: each round adds the request exactly
        // once.
        expected.raw(op.request);
    }
    followUp(x);
    EXPECT_EQ(hex(sentInAll()), hex(expected.raw(followUpRequest)));
}

INSTANTIATE_TEST_SUITE_P(Wire, EveryOperation, ::testing::ValuesIn(operations()), testName);

} // namespace
