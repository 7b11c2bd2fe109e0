// The request decoder, without sockets: answers, refusals, bounds, and
// requests that arrive in pieces.

#include "SessionFixture.h"

#include <cmath>
#include <cstring>

using namespace tarvo;
using namespace tarvo::sim;
using namespace tarvo::sim::test;

namespace {

struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
};

std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.what; }

class SingleValues : public SessionFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(SingleValues, AnswerExactly)
{
    EXPECT_EQ(hex(run(GetParam().request)), hex(GetParam().reply));
}

const ByteWriter ok = ByteWriter().u8(RESULT_OK);

INSTANTIATE_TEST_SUITE_P(
    Session, SingleValues,
    ::testing::Values(
        Case{"int", getScalar("i", TYPE_INT), ByteWriter().u8(0).i32(7)},
        Case{"float", getScalar("f", TYPE_FLOAT), ByteWriter().u8(0).f32(1.5f)},
        Case{"double", getScalar("d", TYPE_DOUBLE), ByteWriter().u8(0).f64(2.25)},
        Case{"unknown scalar: the result byte alone", getScalar("nope", TYPE_INT), ByteWriter().u8(2)},
        Case{"scalar of another type", getScalar("i", TYPE_FLOAT), ByteWriter().u8(3)},
        Case{"scalar asked as array", getArray("i", TYPE_INT_ARRAY, 1, 0), ByteWriter().u8(3).i32(0)},
        Case{"array asked as scalar", getScalar("fa", TYPE_FLOAT), ByteWriter().u8(3)},
        Case{"array, all from offset", getArray("fa", TYPE_FLOAT_ARRAY, -1, 1),
             ByteWriter().u8(0).i32(3).f32(2).f32(3).f32(4)},
        Case{"array, length clipped at the end", getArray("fa", TYPE_FLOAT_ARRAY, 10, 2),
             ByteWriter().u8(0).i32(2).f32(3).f32(4)},
        Case{"array, shorter than the rest", getArray("ia", TYPE_INT_ARRAY, 2, 0),
             ByteWriter().u8(0).i32(2).i32(10).i32(20)},
        Case{"array, offset at the end", getArray("ia", TYPE_INT_ARRAY, 3, 3), ByteWriter().u8(0).i32(0)},
        Case{"array, length 0", getArray("ia", TYPE_INT_ARRAY, 0, 1), ByteWriter().u8(0).i32(0)},
        Case{"array, offset past the end", getArray("ia", TYPE_INT_ARRAY, 1, 4), ByteWriter().u8(5).i32(0)},
        Case{"array, negative offset", getArray("ia", TYPE_INT_ARRAY, 1, -1), ByteWriter().u8(5).i32(0)},
        Case{"array, length below -1", getArray("ia", TYPE_INT_ARRAY, -2, 0), ByteWriter().u8(4).i32(0)},
        Case{"unknown array: header with count", getArray("nope", TYPE_BYTE_ARRAY, 4, 0), ByteWriter().u8(2).i32(0)},
        Case{"bytes", getArray("ba", TYPE_BYTE_ARRAY, -1, 0), ByteWriter().u8(0).i32(5).raw("abc\0\0", 5)},
        Case{"set int", setInt("i", 9), ok},
        Case{"set read-only", ByteWriter().u8(COMMAND_SET_SINGLE).text("f").u8(TYPE_FLOAT).f32(2), ByteWriter().u8(255)},
        Case{"set of another type", ByteWriter().u8(COMMAND_SET_SINGLE).text("i").u8(TYPE_FLOAT).f32(2), ByteWriter().u8(3)},
        Case{"set unknown", setInt("nope", 1), ByteWriter().u8(2)},
        Case{"set unknown array, values consumed", setArray("nope", TYPE_INT_ARRAY, 2, 0).i32(1).i32(2), ByteWriter().u8(2)},
        Case{"set array past the end", setArray("fa", TYPE_FLOAT_ARRAY, 3, 2).f32(0).f32(0).f32(0), ByteWriter().u8(4)},
        Case{"set array offset past the end", setArray("fa", TYPE_FLOAT_ARRAY, 0, 5), ByteWriter().u8(5)},
        Case{"set array up to the end", setArray("fa", TYPE_FLOAT_ARRAY, 2, 2).f32(0).f32(0), ok},
        Case{"set read-only array", setArray("ia", TYPE_INT_ARRAY, 1, 0).i32(0), ByteWriter().u8(255)}));

TEST_F(SessionFixture, SetsReachTheStoreOnlyWhenAccepted)
{
    run(setArray("fa", TYPE_FLOAT_ARRAY, 2, 1).f32(8).f32(9));
    run(setArray("fa", TYPE_FLOAT_ARRAY, 3, 2).f32(5).f32(5).f32(5)); // refused: runs past the end
    EXPECT_EQ(store.number("fa", 0), 1);
    EXPECT_EQ(store.number("fa", 1), 8);
    EXPECT_EQ(store.number("fa", 2), 9);
    EXPECT_EQ(store.number("fa", 3), 4);
    run(ByteWriter().u8(COMMAND_SET_SINGLE).text("d").u8(TYPE_DOUBLE).f64(-0.5));
    EXPECT_EQ(store.number("d"), -0.5);
    run(setArray("ba", TYPE_BYTE_ARRAY, 2, 3).raw("xy", 2));
    EXPECT_EQ(store.text("ba"), "abcxy");
}

// ---- batches -----------------------------------------------------------------

ByteWriter batch(unsigned char command, std::int32_t count)
{
    return std::move(ByteWriter().u8(command).i32(count));
}

TEST_F(SessionFixture, GetMultiAnswersInReadForm)
{
    Bytes r = run(batch(COMMAND_GET_MULTI, 3).text("i").u8(TYPE_INT).text("fa").u8(TYPE_FLOAT_ARRAY).i32(10).i32(3)
                      .text("ba").u8(TYPE_BYTE_ARRAY).i32(2).i32(1));
    EXPECT_EQ(hex(r), hex(ByteWriter().u8(0).i32(7).i32(1).f32(4).i32(2).raw("bc", 2)));
}

TEST_F(SessionFixture, BatchFaultsNameTheFirstBadEntry)
{
    struct {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"unknown at 1", batch(COMMAND_GET_MULTI, 3).text("i").u8(TYPE_INT).text("x").u8(TYPE_INT).text("y").u8(TYPE_INT),
         ByteWriter().u8(2).i32(1)},
        {"type before a later unknown", batch(COMMAND_GET_MULTI, 2).text("i").u8(TYPE_FLOAT).text("x").u8(TYPE_INT),
         ByteWriter().u8(3)},
        {"offset", batch(COMMAND_REGISTER_GET_MULTI, 1).text("fa").u8(TYPE_FLOAT_ARRAY).i32(1).i32(9), ByteWriter().u8(5)},
        {"negative length", batch(COMMAND_GET_MULTI, 1).text("fa").u8(TYPE_FLOAT_ARRAY).i32(-1).i32(0), ByteWriter().u8(4)},
        {"setter past the end", batch(COMMAND_REGISTER_SET_MULTI, 1).text("fa").u8(TYPE_FLOAT_ARRAY).i32(4).i32(1),
         ByteWriter().u8(4)},
        {"setter read-only", batch(COMMAND_REGISTER_SET_MULTI, 2).text("i").u8(TYPE_INT).text("f").u8(TYPE_FLOAT),
         ByteWriter().u8(255)},
        {"empty batch", batch(COMMAND_GET_MULTI, 0), ByteWriter().u8(0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(run(c.request)), hex(c.reply)) << c.what;
}

TEST_F(SessionFixture, SetMultiIsAllOrNothing)
{
    Bytes refused = run(batch(COMMAND_SET_MULTI, 3).text("i").u8(TYPE_INT).i32(99).text("ba").u8(TYPE_BYTE_ARRAY)
                            .i32(1).i32(0).u8('z').text("nope").u8(TYPE_INT).i32(1));
    EXPECT_EQ(hex(refused), hex(ByteWriter().u8(2).i32(2)));
    EXPECT_EQ(store.number("i"), 7);
    EXPECT_EQ(store.text("ba"), "abc");

    Bytes accepted = run(batch(COMMAND_SET_MULTI, 2).text("i").u8(TYPE_INT).i32(99).text("ba").u8(TYPE_BYTE_ARRAY)
                             .i32(1).i32(0).u8('z'));
    EXPECT_EQ(hex(accepted), hex(ok));
    EXPECT_EQ(store.number("i"), 99);
    EXPECT_EQ(store.text("ba"), "zbc");
}

TEST_F(SessionFixture, RegistrationsCountFromZeroAndLiveUntilUnregistered)
{
    Bytes getterBatch = batch(COMMAND_REGISTER_GET_MULTI, 2).text("i").u8(TYPE_INT).text("ia").u8(TYPE_INT_ARRAY).i32(2).i32(1);
    EXPECT_EQ(hex(run(getterBatch)), hex(ByteWriter().u8(0).i32(0)));
    Bytes setterBatch = batch(COMMAND_REGISTER_SET_MULTI, 2).text("d").u8(TYPE_DOUBLE).text("ba").u8(TYPE_BYTE_ARRAY).i32(2).i32(0);
    EXPECT_EQ(hex(run(setterBatch)), hex(ByteWriter().u8(0).i32(1)));

    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_EXECUTE_GET_MULTI).i32(0))),
              hex(ByteWriter().u8(0).i32(7).i32(2).i32(20).i32(30)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(1).f64(8.5).raw("hi", 2))), hex(ok));
    EXPECT_EQ(store.number("d"), 8.5);
    EXPECT_EQ(store.text("ba"), "hic");

    // The getter's ID is not a setter's, and gone once unregistered.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_UNREGISTER_SET_MULTI).i32(0))), hex(ByteWriter().u8(7)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_UNREGISTER_GET_MULTI).i32(0))), hex(ok));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_UNREGISTER_GET_MULTI).i32(0))), hex(ByteWriter().u8(7)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_EXECUTE_GET_MULTI).i32(0))), hex(ByteWriter().u8(7)));
    EXPECT_EQ(hex(run(getterBatch)), hex(ByteWriter().u8(0).i32(2)));
}

TEST_F(SessionFixture, ExecutingAnUnknownSetterEndsTheConnection)
{
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(3).i32(0), Verdict::Close)), hex(ByteWriter().u8(7)));
}

// ---- services ----------------------------------------------------------------

TEST_F(SessionFixture, Services)
{
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_GET_VERSIONS))), hex(ByteWriter().u8(0).i32(12100).i32(410).i32(1)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_RELOAD_PLUGINS))), hex(ok));
    EXPECT_EQ(backend.reloads(), 1);
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_SHOW_MESSAGE).text("hello").f32(2.5f))), hex(ok));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_SHOW_MESSAGE).text("no").f32(-1))), hex(ByteWriter().u8(8)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_SHOW_MESSAGE).text("nan").f32(std::nanf("")))), hex(ByteWriter().u8(8)));
    EXPECT_EQ(backend.messages(), std::vector<std::string>{"hello"});
    // Without a situation directory every path is refused.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_SAVE_SITUATION).text("a.sit"))), hex(ByteWriter().u8(255)));
}

TEST_F(SessionFixture, HotkeysReportPressesSinceTheLastQuery)
{
    Bytes query = ByteWriter().u8(COMMAND_QUERY_HOTKEYS);
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(0)));
    backend.pressHotkey(5); // before the registration: not reported
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(3).u16(4).u16(5).u16(6))), hex(ok));
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(3).u8(0).u8(0).u8(0)));
    backend.pressHotkey(6);
    backend.pressHotkey(6);
    backend.pressHotkey(4);
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(3).u8(1).u8(0).u8(1)));
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(3).u8(0).u8(0).u8(0)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(1).u16(5))), hex(ok));
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(1).u8(0)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_UNREGISTER_HOTKEYS))), hex(ok));
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(0)));
}

// ---- hostile and broken requests ---------------------------------------------

TEST_F(SessionFixture, UnreadableRequestsAreAnsweredThenClosed)
{
    Bytes huge = ByteWriter().length(std::uint64_t(1) << 40);
    struct {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"unknown command", ByteWriter().u8(0x99), ByteWriter().u8(1)},
        {"command 0", ByteWriter().u8(0), ByteWriter().u8(1)},
        {"unknown type, single", ByteWriter().u8(COMMAND_GET_SINGLE).text("i").u8(0x07), ByteWriter().u8(3)},
        {"unknown type, set", ByteWriter().u8(COMMAND_SET_SINGLE).text("i").u8(0x14), ByteWriter().u8(3)},
        {"unknown type, batch", batch(COMMAND_GET_MULTI, 2).text("i").u8(TYPE_INT).text("i").u8(0), ByteWriter().u8(3)},
        {"huge name", ByteWriter().u8(COMMAND_GET_SINGLE).raw(huge), ByteWriter().u8(2)},
        {"huge name in a batch", batch(COMMAND_REGISTER_GET_MULTI, 3).text("i").u8(TYPE_INT).raw(huge),
         ByteWriter().u8(2).i32(1)},
        {"overlong prefix", ByteWriter().u8(COMMAND_SAVE_SITUATION).raw(Bytes(11, 0x80)), ByteWriter().u8(255)},
        {"huge message", ByteWriter().u8(COMMAND_SHOW_MESSAGE).raw(huge), ByteWriter().u8(255)},
        {"name longer than a request may be", ByteWriter().u8(COMMAND_GET_SINGLE).length(Session::maxRequestBytes),
         ByteWriter().u8(2)},
        {"negative count", batch(COMMAND_GET_MULTI, -1), ByteWriter().u8(6)},
        {"huge count", batch(COMMAND_SET_MULTI, 0x7fffffff), ByteWriter().u8(6)},
        {"huge set length", setArray("fa", TYPE_FLOAT_ARRAY, 0x7fffffff, 0), ByteWriter().u8(4)},
        {"negative set length", setArray("fa", TYPE_FLOAT_ARRAY, -1, 0), ByteWriter().u8(4)},
        {"huge batch set length", batch(COMMAND_SET_MULTI, 1).text("fa").u8(TYPE_FLOAT_ARRAY).i32(1 << 30).i32(0),
         ByteWriter().u8(4)},
        {"negative hotkey count", ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(-5), ByteWriter().u8(6)},
        {"huge hotkey count", ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(1 << 24), ByteWriter().u8(6)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(run(c.request, Verdict::Close)), hex(c.reply)) << c.what;
}

TEST_F(SessionFixture, TextsPastTheirBoundsAreSkippedAndRefusedInStep)
{
    const std::string name(Session::maxNameLength + 1, 'i');
    const std::string text(Session::maxTextLength + 1, 'm');
    Case cases[] = {
        {"get", getScalar(name, TYPE_INT), ByteWriter().u8(2)},
        {"get array", getArray(name, TYPE_INT_ARRAY, 1, 0), ByteWriter().u8(2).i32(0)},
        {"set", setInt(name, 1), ByteWriter().u8(2)},
        {"batch", batch(COMMAND_GET_MULTI, 2).text("i").u8(TYPE_INT).text(name).u8(TYPE_INT), ByteWriter().u8(2).i32(1)},
        {"message", ByteWriter().u8(COMMAND_SHOW_MESSAGE).text(text).f32(1), ByteWriter().u8(255)},
        {"situation path", ByteWriter().u8(COMMAND_SAVE_SITUATION).text(text), ByteWriter().u8(255)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(run(c.request)), hex(c.reply)) << c.what;
        EXPECT_EQ(hex(run(getScalar("i", TYPE_INT))), hex(ByteWriter().u8(0).i32(7))) << c.what;
    }
    EXPECT_TRUE(backend.messages().empty());
}

TEST_F(SessionFixture, ARequestInPiecesIsActedOnOnceComplete)
{
    Bytes requests[] = {
        setInt("i", 41),
        setArray("fa", TYPE_FLOAT_ARRAY, 2, 0).f32(6).f32(7),
        batch(COMMAND_SET_MULTI, 2).text("d").u8(TYPE_DOUBLE).f64(1).text("ba").u8(TYPE_BYTE_ARRAY).i32(1).i32(4).u8('!'),
        ByteWriter().u8(COMMAND_SHOW_MESSAGE).text(std::string(300, 'm')).f32(1),
        ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(2).u16(1).u16(2),
    };
    for (const Bytes& request : requests) {
        std::vector<DatarefDefinition> before = store.snapshot();
        for (std::size_t n = 1; n < request.size(); ++n) {
            Bytes reply;
            Verdict v = session.process(request.data(), n, reply);
            ASSERT_EQ(v.kind, Verdict::NeedMore) << hex(request) << " cut at " << n;
            EXPECT_GT(v.needed, n);
            EXPECT_LE(v.needed, request.size());
            EXPECT_TRUE(reply.empty());
        }
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(store.snapshot()[i].values, before[i].values) << "acted on a partial request";
        EXPECT_EQ(hex(run(request)), hex(ok));
    }
    EXPECT_EQ(store.number("i"), 41);
    EXPECT_EQ(store.text("ba"), "abc");
    EXPECT_EQ(store.number("ba", 4), '!');
    EXPECT_EQ(backend.messages().size(), 1u);
}

TEST_F(SessionFixture, BackToBackRequestsAreTakenOneAtATime)
{
    Bytes both = ByteWriter().raw(getScalar("i", TYPE_INT)).raw(ByteWriter().u8(COMMAND_GET_VERSIONS));
    Bytes reply;
    Verdict v = session.process(both.data(), both.size(), reply);
    ASSERT_EQ(v.kind, Verdict::Reply);
    EXPECT_EQ(v.consumed, Bytes(getScalar("i", TYPE_INT)).size());
    EXPECT_EQ(hex(reply), hex(ByteWriter().u8(0).i32(7)));
}

TEST_F(SessionFixture, LargeReplyIsRefusedWithoutEndingTheConnection)
{
    DatarefDefinition big;
    big.name = "big";
    big.type = TYPE_BYTE_ARRAY;
    big.size = DatarefStore::maxArraySize;
    store.add(big);
    ByteWriter request = batch(COMMAND_GET_MULTI, 20);
    for (int i = 0; i < 20; ++i)
        request.text("big").u8(TYPE_BYTE_ARRAY).i32(big.size).i32(0);
    EXPECT_EQ(hex(run(request)), hex(ByteWriter().u8(255)));
    EXPECT_EQ(hex(run(getScalar("i", TYPE_INT))), hex(ByteWriter().u8(0).i32(7)));
}

} // namespace
