// The simulator services: request fields and how their answers are read.

#include "WireFixture.h"

#include <tarvo/Protocol.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarvo;
using namespace tarvo::test;

namespace {

// A follow-up reloadPlugins() call, used as a probe: its request is one command byte and its
// answer one result byte. A byte left over from the answer before it would be taken as that result
// instead.
const Bytes nextRequest = ByteWriter().u8(COMMAND_RELOAD_PLUGINS);
const Bytes nextReply = fromHex("00");

TEST_F(WireTcp, GetVersionsStoresInTheOrderReceived)
{
    peer.script().reply(ByteWriter().u8(0).i32(11).i32(-22).i32(0x7FFFFFFF).u8(RESULT_INVALID_COMMAND));
    connect();
    int a = 0, b = 0, c = 0;
    x.getVersions(a, b, c);
    EXPECT_EQ(a, 11);
    EXPECT_EQ(b, -22);
    EXPECT_EQ(c, 0x7FFFFFFF);

    // An error result leaves the references alone.
    int d = 1, e = 2, f = 3;
    EXPECT_THROW(x.getVersions(d, e, f), ProtocolException);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(e, 2);
    EXPECT_EQ(f, 3);
    // Two calls, two bytes: the request is the command byte alone, with no fields.
    EXPECT_EQ(hex(sentInAll()), "31 31");
}

TEST_F(WireTcp, ServiceTextFields)
{
    peer.script().reply(fromHex("00 00 00 00"));
    connect();
    x.saveSituation("");
    x.saveSituation("Output/situations/t.sit");
    x.showMessage("", -1.0f);
    const std::string longMessage(200, 'm'); // a two-byte length prefix
    x.showMessage(longMessage.c_str(), 10.0f);
    // An empty text is a lone 00, and -1.0f follows as 00 00 80 BF, low byte first. The length
    // prefix takes seven bits at a time: 200 = 72 + 128, so C8 (72 with the high bit set because
    // more follows), then 01. Written as raw bytes, these prefixes are checked without relying on
    // text().
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter()
                                        .u8(COMMAND_SAVE_SITUATION)
                                        .raw(fromHex("00"))
                                        .u8(COMMAND_SAVE_SITUATION)
                                        .text("Output/situations/t.sit")
                                        .u8(COMMAND_SHOW_MESSAGE)
                                        .raw(fromHex("00 00 00 80 BF"))
                                        .u8(COMMAND_SHOW_MESSAGE)
                                        .raw(fromHex("C8 01"))
                                        .raw(longMessage.data(), longMessage.size())
                                        .f32(10.0f)));
}

TEST_F(WireTcp, RegisterHotkeysSendsCountThenCodes)
{
    std::vector<unsigned short> many(3000);
    // The cast wraps past 0xFFFF: i = 1057 gives 65535 and i = 1058 gives 30. As 31 is odd, no two
    // of the 3000 codes are equal, so a code that is lost, repeated or out of place changes the
    // bytes.
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<unsigned short>(i * 31 + 0x8000);
    peer.script().reply(fromHex("00 00 00"));
    connect();
    // A null array is accepted with count 0 and still sends the four-byte count.
    x.registerHotkeys(nullptr, 0);
    const unsigned short one = 0xFFFF;
    x.registerHotkeys(&one, 1);
    x.registerHotkeys(many.data(), many.size()); // more than the write buffer
    ByteWriter expected;
    expected.u8(COMMAND_REGISTER_HOTKEYS).raw(fromHex("00 00 00 00"));
    expected.u8(COMMAND_REGISTER_HOTKEYS).raw(fromHex("01 00 00 00 FF FF"));
    expected.u8(COMMAND_REGISTER_HOTKEYS).i32(3000);
    for (unsigned short code : many)
        expected.u16(code);
    EXPECT_TRUE(sentInAll() == expected.bytes());
}

struct QueryCase {
    const char* label;
    std::size_t length;
    Bytes states; // what the plugin sends after the count
    Bytes filled; // the whole buffer afterwards (guard byte 0xEE past length)
};

// GoogleTest finds this through the argument's namespace; without it a failing case would be shown
// as raw object bytes.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.label; }

class QueryHotkeys : public WireTcp, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryHotkeys, FillsExactlyLengthBytesAndConsumesTheAnswer)
{
    const QueryCase& c = GetParam();
    peer.script().reply(ByteWriter()
                            .u8(0)
                            .u32(static_cast<std::uint32_t>(c.states.size()))
                            .raw(c.states)
                            .raw(nextReply));
    connect();
    // One byte more than the room, so a write at buffer[length] replaces the 0xEE and fails the
    // comparison.
    Bytes buffer(c.length + 1, 0xEE);
    x.queryHotkeys(buffer.data(), c.length);
    EXPECT_EQ(hex(buffer), hex(c.filled));
    x.reloadPlugins(); // reads the next answer only if the states were all consumed
    // The query carries no length, so the client alone fits the answer to the room.
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter().u8(COMMAND_QUERY_HOTKEYS).raw(nextRequest)));
}

// Room without a state is zeroed, and states without room are dropped. With length 4 and states 01
// 02 the buffer ends as 01 02 00 00; with length 2 and five states, 01 02 are kept and 03 04 05
// must still be read, or reloadPlugins() would take 03 as its result.
const QueryCase queryCases[] = {
    {"count_below_length", 4, fromHex("01 02"), fromHex("01 02 00 00 EE")},
    {"count_equal_to_length", 3, fromHex("01 02 03"), fromHex("01 02 03 EE")},
    {"count_above_length", 2, fromHex("01 02 03 04 05"), fromHex("01 02 EE")},
    {"length_0_count_3", 0, fromHex("07 08 09"), fromHex("EE")},
    {"length_4_count_0", 4, {}, fromHex("00 00 00 00 EE")},
    {"length_0_count_0", 0, {}, fromHex("EE")},
    {"surplus_beyond_the_read_buffer", 1, Bytes(10000, 0x01), fromHex("01 EE")},
};

// The labels become test names, so each must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Wire, QueryHotkeys, ::testing::ValuesIn(queryCases),
                         [](const ::testing::TestParamInfo<QueryCase>& i) { return std::string(i.param.label); });

// No room needs no array; room without one is refused before anything is
// sent. The states that found no room are still read past.
TEST_F(WireTcp, QueryHotkeysNullStatesWithNoRoom)
{
    peer.script().reply(ByteWriter().u8(0).u32(2).raw(fromHex("01 01")).raw(nextReply));
    connect();
    EXPECT_THROW(x.queryHotkeys(nullptr, 1), std::invalid_argument);
    EXPECT_NO_THROW(x.queryHotkeys(nullptr, 0));
    EXPECT_NO_THROW(x.reloadPlugins()); // takes "00" only if both states were consumed
    EXPECT_TRUE(x.isConnected());
    // One query for two calls: the refused one left no bytes on the wire.
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter().u8(COMMAND_QUERY_HOTKEYS).raw(nextRequest)));
}

TEST_F(WireTcp, QueryHotkeysErrorLeavesTheStatesAlone)
{
    // An error result ends the answer: no count follows it, so the 00 belongs to reloadPlugins()
    // below.
    peer.script().reply(ByteWriter().u8(RESULT_INVALID_COUNT).raw(nextReply));
    connect();
    Bytes states(3, 0xEE);
    const ProtocolException e = expectThrow<ProtocolException>([&] { x.queryHotkeys(states.data(), 3); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::INVALID_COUNT);
    EXPECT_EQ(hex(states), "EE EE EE");
    x.reloadPlugins();
}

TEST_F(WireTcp, ReloadAnsweredWithUnknownDatarefHasNoSuffix)
{
    // A position after the 02 would be read from the next answers' bytes.
    peer.script().reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).u8(0).u8(0).u8(0).u8(0));
    connect();
    const ProtocolException e = expectThrow<ProtocolException>([&] { x.reloadPlugins(); });
    EXPECT_STREQ(e.what(), "tarvo::ProtocolException: unknown dataref");
    EXPECT_FALSE(e.hasParameter());
    for (int i = 0; i < 4; ++i)
        x.reloadPlugins();
}

TEST_F(WireTcp, ServiceErrorCodesMapAsResults)
{
    // 200 is a result with no code of its own here, which becomes OTHER_ERROR.
    const struct {
        unsigned char result;
        ProtocolException::errorCode_t code;
        const char* message;
    } cases[] = {
        {RESULT_INVALID_DURATION, ProtocolException::INVALID_DURATION, "tarvo::ProtocolException: invalid duration"},
        {RESULT_INVALID_COMMAND, ProtocolException::INVALID_COMMAND, "tarvo::ProtocolException: invalid command"},
        {200, ProtocolException::OTHER_ERROR, "tarvo::ProtocolException: other error"},
    };
    ByteWriter replies;
    for (const auto& c : cases)
        replies.u8(c.result);
    peer.script().reply(replies.u8(0));
    connect();
    for (const auto& c : cases) {
        // The arguments stay the same, so only the scripted result can make the codes differ. The
        // huge duration is sent on rather than refused by the client.
        const ProtocolException e = expectThrow<ProtocolException>([&] { x.showMessage("hello", 1e9f); });
        EXPECT_EQ(e.getErrorCode(), c.code);
        EXPECT_STREQ(e.what(), c.message);
    }
    x.unregisterHotkeys();
}

} // namespace
