// The request decoder, without sockets: answers, refusals, bounds, and
// requests that arrive in pieces.

#include "SessionFixture.h"

#include <cmath>
#include <cstring>

using namespace tarvo;
using namespace tarvo::sim;
using namespace tarvo::sim::test;

namespace {

// One request and the exact bytes it must be answered with; what names the case in failure
// messages.
struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
};

// GoogleTest prints parameters with this. Without it a failing case would show up as a dump of the
// struct's bytes. It has to stay in the namespace of Case to be found.
std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.what; }

// Each case gets a fixture object of its own, so the cases that set values don't disturb those
// that read them.
class SingleValues : public SessionFixture, public ::testing::WithParamInterface<Case> {};

// Both sides go through hex so that a mismatch can be read in the test output.
TEST_P(SingleValues, AnswerExactly)
{
    EXPECT_EQ(hex(run(GetParam().request)), hex(GetParam().reply));
}

// The complete answer to a request that succeeds and has no data to return.
const ByteWriter ok = ByteWriter().u8(RESULT_OK);

// The store holds i = 7, fa = 1 2 3 4, ia = 10 20 30 and five bytes in ba. Array requests give
// length, then offset. A refused array get still carries a count of 0, while a refused scalar get
// or a refused set is one byte. Gets are clipped: length 10 from offset 2 of fa returns 2
// elements. Sets are not: 3 elements at offset 2 are refused with 4. An offset equal to the size
// is still valid for a get, one beyond it gives 5.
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
    // Turns fa from 1 2 3 4 into 1 8 9 4. The next request would cover elements 2 to 4 of an array
    // that ends at 3, so element 2 must stay 9 and element 3 must stay 4: the part that would fit
    // is not written either.
    run(setArray("fa", TYPE_FLOAT_ARRAY, 2, 1).f32(8).f32(9));
    run(setArray("fa", TYPE_FLOAT_ARRAY, 3, 2).f32(5).f32(5).f32(5)); // refused: runs past the end
    EXPECT_EQ(store.number("fa", 0), 1);
    EXPECT_EQ(store.number("fa", 1), 8);
    EXPECT_EQ(store.number("fa", 2), 9);
    EXPECT_EQ(store.number("fa", 3), 4);
    run(ByteWriter().u8(COMMAND_SET_SINGLE).text("d").u8(TYPE_DOUBLE).f64(-0.5));
    EXPECT_EQ(store.number("d"), -0.5);
    // Fills the two zero bytes behind "abc", so the text now runs over all five bytes.
    run(setArray("ba", TYPE_BYTE_ARRAY, 2, 3).raw("xy", 2));
    EXPECT_EQ(store.text("ba"), "abcxy");
}

// ---- batches -----------------------------------------------------------------

ByteWriter batch(unsigned char command, std::int32_t count)
{
    // Writes the head of a batch; the caller must append as many entries as count says, since
    // nothing here checks it. The move spares a copy of the bytes, as the chained calls work on a
    // temporary.
    return std::move(ByteWriter().u8(command).i32(count));
}

// An array value is preceded by the number of elements really read, a scalar is not. From offset 3
// of fa a length of 10 leaves one element, so its count is 1, followed by 4; ba from offset 1
// gives "bc".
TEST_F(SessionFixture, GetMultiAnswersInReadForm)
{
    Bytes r = run(batch(COMMAND_GET_MULTI, 3).text("i").u8(TYPE_INT).text("fa").u8(TYPE_FLOAT_ARRAY).i32(10).i32(3)
                      .text("ba").u8(TYPE_BYTE_ARRAY).i32(2).i32(1));
    EXPECT_EQ(hex(r), hex(ByteWriter().u8(0).i32(7).i32(1).f32(4).i32(2).raw("bc", 2)));
}

// An unknown name is answered with 2 and the index of its entry, other faults with the result byte
// alone. Entries are judged in order: in the second case the wrong type at entry 0 wins over the
// unknown name at entry 1. A length of -1, which a single get takes as "all from offset", is
// refused in a batch.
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

// The bad entry comes last on purpose: both entries before it are valid, so a decoder that wrote
// values while reading would leave 99 in i and 'z' in ba.
TEST_F(SessionFixture, SetMultiIsAllOrNothing)
{
    Bytes refused = run(batch(COMMAND_SET_MULTI, 3).text("i").u8(TYPE_INT).i32(99).text("ba").u8(TYPE_BYTE_ARRAY)
                            .i32(1).i32(0).u8('z').text("nope").u8(TYPE_INT).i32(1));
    EXPECT_EQ(hex(refused), hex(ByteWriter().u8(2).i32(2)));
    EXPECT_EQ(store.number("i"), 7);
    EXPECT_EQ(store.text("ba"), "abc");

    // The same two entries without the bad one now take effect, which shows that the third entry
    // alone caused the refusal.
    Bytes accepted = run(batch(COMMAND_SET_MULTI, 2).text("i").u8(TYPE_INT).i32(99).text("ba").u8(TYPE_BYTE_ARRAY)
                             .i32(1).i32(0).u8('z'));
    EXPECT_EQ(hex(accepted), hex(ok));
    EXPECT_EQ(store.number("i"), 99);
    EXPECT_EQ(store.text("ba"), "zbc");
}

TEST_F(SessionFixture, RegistrationsCountFromZeroAndLiveUntilUnregistered)
{
    // A registration lists names, types and ranges but no values. Its order fixes the order of the
    // values in later execute requests and answers.
    Bytes getterBatch = batch(COMMAND_REGISTER_GET_MULTI, 2).text("i").u8(TYPE_INT).text("ia").u8(TYPE_INT_ARRAY).i32(2).i32(1);
    EXPECT_EQ(hex(run(getterBatch)), hex(ByteWriter().u8(0).i32(0)));
    // Getters and setters draw from one counter, so the setter gets 1 and not a 0 of its own.
    Bytes setterBatch = batch(COMMAND_REGISTER_SET_MULTI, 2).text("d").u8(TYPE_DOUBLE).text("ba").u8(TYPE_BYTE_ARRAY).i32(2).i32(0);
    EXPECT_EQ(hex(run(setterBatch)), hex(ByteWriter().u8(0).i32(1)));

    // Answered in the same form as a direct batch get: i bare, then the count 2 and elements 1 and
    // 2 of ia.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_EXECUTE_GET_MULTI).i32(0))),
              hex(ByteWriter().u8(0).i32(7).i32(2).i32(20).i32(30)));
    // The values follow the ID with no names, counts or types between them: 8 bytes for d, then 2
    // for ba. The decoder must take these sizes from the registration, and a client that sends a
    // different amount would put the stream out of step.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(1).f64(8.5).raw("hi", 2))), hex(ok));
    EXPECT_EQ(store.number("d"), 8.5);
    EXPECT_EQ(store.text("ba"), "hic");

    // The getter's ID is not a setter's, and gone once unregistered.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_UNREGISTER_SET_MULTI).i32(0))), hex(ByteWriter().u8(7)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_UNREGISTER_GET_MULTI).i32(0))), hex(ok));
    // A second unregister of the same ID is refused, not silently accepted.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_UNREGISTER_GET_MULTI).i32(0))), hex(ByteWriter().u8(7)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_EXECUTE_GET_MULTI).i32(0))), hex(ByteWriter().u8(7)));
    // The freed 0 is not handed out again; the counter goes on at 2.
    EXPECT_EQ(hex(run(getterBatch)), hex(ByteWriter().u8(0).i32(2)));
}

// IDs shared by the sessions of one run: each ID is given once, so another
// session's (or an unregistered) ID is unknown; a setter's is read past,
// since the run knows the size of its values.
TEST_F(SessionFixture, RegistrationIDsAreUniqueAcrossSessionsSharingThem)
{
    // Must outlive both sessions, which are given a pointer to it.
    Registrations ids;
    Bytes getter = batch(COMMAND_REGISTER_GET_MULTI, 1).text("i").u8(TYPE_INT);
    Bytes setter = batch(COMMAND_REGISTER_SET_MULTI, 2).text("i").u8(TYPE_INT).text("ba").u8(TYPE_BYTE_ARRAY).i32(3).i32(0);
    // Seven bytes, matching the setter's entries: 4 for i and 3 for ba.
    Bytes setterValues = ByteWriter().i32(41).raw("xyz", 3);
    Bytes reply;
    // Requiring consumed to equal the request's size is the point of this helper: for a refused
    // execute it proves that the values were skipped and would not be taken for the next command.
    auto send = [&](Session& s, const Bytes& request) {
        reply.clear();
        Verdict v = s.process(request.data(), request.size(), reply);
        EXPECT_EQ(v.kind, Verdict::Reply) << hex(request);
        EXPECT_EQ(v.consumed, request.size()) << hex(request);
        return hex(reply);
    };
    // Held by pointer so that the test can end this session while the second goes on.
    std::unique_ptr<Session> first(new Session(backend, 1, {}, &ids));
    Session second(backend, 2, {}, &ids);
    EXPECT_EQ(send(*first, getter), hex(ByteWriter().u8(0).i32(0)));
    EXPECT_EQ(send(*first, setter), hex(ByteWriter().u8(0).i32(1)));
    // The second session continues the shared count instead of starting at 0.
    EXPECT_EQ(send(second, getter), hex(ByteWriter().u8(0).i32(2)));

    EXPECT_EQ(send(second, ByteWriter().u8(COMMAND_EXECUTE_GET_MULTI).i32(0)), hex(ByteWriter().u8(7)));
    // The setter belongs to the first session. The second may not run it, but the shared
    // registrations tell it that 7 bytes of values follow.
    EXPECT_EQ(send(second, ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(1).raw(setterValues)), hex(ByteWriter().u8(7)));
    EXPECT_EQ(send(second, ByteWriter().u8(COMMAND_UNREGISTER_SET_MULTI).i32(1)), hex(ByteWriter().u8(7)));
    // The refused execute carried 41; i still has its first value.
    EXPECT_EQ(store.number("i"), 7);
    EXPECT_EQ(send(*first, ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(1).raw(setterValues)), hex(ok));
    EXPECT_EQ(store.number("i"), 41);

    // Unregistered, or its session gone: still read past.
    EXPECT_EQ(send(*first, ByteWriter().u8(COMMAND_UNREGISTER_SET_MULTI).i32(1)), hex(ok));
    EXPECT_EQ(send(*first, ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(1).raw(setterValues)), hex(ByteWriter().u8(7)));
    EXPECT_EQ(send(*first, setter), hex(ByteWriter().u8(0).i32(3)));
    // Ends the session while its setter 3 is registered. The size of that setter's values has to
    // remain known to ids for the next request to be read past.
    first.reset();
    EXPECT_EQ(send(second, ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(3).raw(setterValues)), hex(ByteWriter().u8(7)));
    EXPECT_EQ(send(second, getter), hex(ByteWriter().u8(0).i32(4)));
    // The second session's own getter sees 41, written through the first: sessions keep their
    // registrations apart but share the store.
    EXPECT_EQ(send(second, ByteWriter().u8(COMMAND_EXECUTE_GET_MULTI).i32(2)), hex(ByteWriter().u8(0).i32(41)));

    // A getter's ID, or one never given, has no values to read past.
    reply.clear();
    // ID 2 is a getter, so no size of values is on record and the end of this request can't be
    // found. The refusal is still written to reply before the verdict asks for the connection to
    // be closed. process is called directly because send insists on a Reply verdict.
    Bytes unknown = ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(2).i32(0);
    EXPECT_EQ(second.process(unknown.data(), unknown.size(), reply).kind, Verdict::Close);
    EXPECT_EQ(hex(reply), hex(ByteWriter().u8(7)));
}

// ---- services ----------------------------------------------------------------

TEST_F(SessionFixture, Services)
{
    // Three 32-bit numbers after the result byte.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_GET_VERSIONS))), hex(ByteWriter().u8(0).i32(12100).i32(410).i32(1)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_RELOAD_PLUGINS))), hex(ok));
    EXPECT_EQ(backend.reloads(), 1);
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_SHOW_MESSAGE).text("hello").f32(2.5f))), hex(ok));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_SHOW_MESSAGE).text("no").f32(-1))), hex(ByteWriter().u8(8)));
    // NaN needs its own case: it compares false with everything, so a test for "less than 0" alone
    // would let it through.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_SHOW_MESSAGE).text("nan").f32(std::nanf("")))), hex(ByteWriter().u8(8)));
    // The two refused messages must not have reached the backend.
    EXPECT_EQ(backend.messages(), std::vector<std::string>{"hello"});
    // Without a situation directory every path is refused.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_SAVE_SITUATION).text("a.sit"))), hex(ByteWriter().u8(255)));
}

TEST_F(SessionFixture, HotkeysReportPressesSinceTheLastQuery)
{
    Bytes query = ByteWriter().u8(COMMAND_QUERY_HOTKEYS);
    // With nothing registered the query succeeds with a count of 0.
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(0)));
    backend.pressHotkey(5); // before the registration: not reported
    // Answers to the query give one byte per key in the order registered here: 4, 5, 6.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(3).u16(4).u16(5).u16(6))), hex(ok));
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(3).u8(0).u8(0).u8(0)));
    // Two presses of 6 still give 1, as the byte is a flag and not a count. Key 5 was not pressed
    // since the registration, so the answer is 1 0 1.
    backend.pressHotkey(6);
    backend.pressHotkey(6);
    backend.pressHotkey(4);
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(3).u8(1).u8(0).u8(1)));
    // The query before this one cleared the flags.
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(3).u8(0).u8(0).u8(0)));
    // A new registration replaces the old list instead of adding to it: the next answer has one
    // key, not four.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(1).u16(5))), hex(ok));
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(1).u8(0)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_UNREGISTER_HOTKEYS))), hex(ok));
    EXPECT_EQ(hex(run(query)), hex(ByteWriter().u8(0).u32(0)));
}

// ---- hostile and broken requests ---------------------------------------------

TEST_F(SessionFixture, UnreadableRequestsAreAnsweredThenClosed)
{
    // A length prefix announcing 2^40 bytes with none of them behind it, so the refusal has to
    // come from the prefix alone.
    Bytes huge = ByteWriter().length(std::uint64_t(1) << 40);
    // In these requests the decoder can't find where the next one starts, or would have to take in
    // more than a request may hold. An unknown type, for instance, leaves the size of its value
    // open. The result byte follows the place of the fault: the same huge prefix gives 2 for a
    // dataref name, with the entry's index in a batch, but 255 for a message. The counts are far
    // out of reach too: 1 << 30 floats would take 4 GiB.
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
        // Counts and lengths whose elements no request could hold.
        {"huge count", batch(COMMAND_SET_MULTI, 0x7fffffff), ByteWriter().u8(6)},
        {"huge set length", setArray("fa", TYPE_FLOAT_ARRAY, 0x7fffffff, 0), ByteWriter().u8(4)},
        {"huge batch set length", batch(COMMAND_SET_MULTI, 1).text("fa").u8(TYPE_FLOAT_ARRAY).i32(1 << 30).i32(0),
         ByteWriter().u8(4)},
        {"huge hotkey count", ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(1 << 24), ByteWriter().u8(6)},
        {"unknown setter ID", ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(3).i32(0), ByteWriter().u8(7)},
    };
    // The second argument is the verdict that run must see.
    for (const auto& c : cases)
        EXPECT_EQ(hex(run(c.request, Verdict::Close)), hex(c.reply)) << c.what;
}

// Where nothing follows a bad count or length, or what follows can be read
// past, the refusal keeps the stream in step: the next request is answered.
TEST_F(SessionFixture, RefusalsThatCanBeReadPastKeepTheConnection)
{
    // Both loops below run up to and including the maximum, so that the entries sent match the
    // count, one more than allowed. With fewer the decoder would wait for the rest instead of
    // refusing.
    ByteWriter tooManyEntries = batch(COMMAND_GET_MULTI, Session::maxEntries + 1);
    for (std::int32_t i = 0; i <= Session::maxEntries; ++i)
        tooManyEntries.text("i").u8(TYPE_INT);
    ByteWriter tooManyKeys = ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(Session::maxHotkeys + 1);
    for (std::int32_t i = 0; i <= Session::maxHotkeys; ++i)
        tooManyKeys.u16(7);
    // A negative count ends the request right there. For a set, a length of -1 likewise means that
    // no elements follow, so in the last case the decoder must go straight on to the entry for i.
    // The oversized array set does send all its bytes, and they must be skipped.
    Case cases[] = {
        {"negative batch count", batch(COMMAND_GET_MULTI, -1), ByteWriter().u8(6)},
        {"negative set batch count", batch(COMMAND_SET_MULTI, -1), ByteWriter().u8(6)},
        {"negative getter count", batch(COMMAND_REGISTER_GET_MULTI, -1), ByteWriter().u8(6)},
        {"negative setter count", batch(COMMAND_REGISTER_SET_MULTI, -1), ByteWriter().u8(6)},
        {"more entries than a batch may have", tooManyEntries, ByteWriter().u8(6)},
        {"negative hotkey count", ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(-1), ByteWriter().u8(6)},
        {"more hotkeys than may be registered", tooManyKeys, ByteWriter().u8(6)},
        {"array set of length -1, no elements", setArray("fa", TYPE_FLOAT_ARRAY, -1, 0), ByteWriter().u8(4)},
        {"array set of more elements than an array has",
         setArray("ba", TYPE_BYTE_ARRAY, Session::maxElements + 1, 0).raw(Bytes(Session::maxElements + 1, 'x')),
         ByteWriter().u8(4)},
        {"batch set entry of length -1, no elements",
         batch(COMMAND_SET_MULTI, 2).text("fa").u8(TYPE_FLOAT_ARRAY).i32(-1).i32(0).text("i").u8(TYPE_INT).i32(5),
         ByteWriter().u8(4)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(run(c.request)), hex(c.reply)) << c.what;
        // Proves that the stream is in step: leftover bytes would be read as a command here. The 7
        // also shows that the valid second entry of the refused batch set, which carried 5, was
        // not applied.
        EXPECT_EQ(hex(run(getScalar("i", TYPE_INT))), hex(ByteWriter().u8(0).i32(7))) << c.what;
    }
    EXPECT_EQ(store.text("ba"), "abc");
    EXPECT_EQ(store.number("fa"), 1);
    // Nothing of a refused hotkey registration is kept.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_QUERY_HOTKEYS))), hex(ByteWriter().u8(0).u32(0)));
}

TEST_F(SessionFixture, MemoryBoundsARequestAndItsAnswer)
{
    // Past the memory a request may take: refused as one past every bound.
    Bytes name = getScalar(std::string(1000, 'n'), TYPE_INT);
    Bytes reply;
    // Just 10 bytes are handed over, but they already announce a name of 1000, more than the limit
    // of 500 given as the last argument. The refusal doesn't wait for the name to arrive.
    Verdict v = session.process(name.data(), 10, reply, 500);
    EXPECT_EQ(v.kind, Verdict::Close);
    EXPECT_EQ(hex(reply), hex(ByteWriter().u8(255)));

    // What a partial batch keeps counts as well as its bytes.
    ByteWriter many = batch(COMMAND_GET_MULTI, 100);
    for (int i = 0; i < 100; ++i)
        many.text("i").u8(TYPE_INT);
    Bytes all = many;
    reply.clear();
    // One byte short, so 99 entries are complete and kept while the last one is pending. The check
    // below asks for at least 4 bytes held for each of them.
    v = session.process(all.data(), all.size() - 1, reply);
    ASSERT_EQ(v.kind, Verdict::NeedMore);
    EXPECT_GE(session.heldBytes(), 99 * sizeof(std::int32_t));
    // The limit is one byte less than the request and the held memory together. The request alone
    // would fit, so this fails if held memory is not counted.
    v = session.process(all.data(), all.size(), reply, all.size() + session.heldBytes() - 1);
    EXPECT_EQ(v.kind, Verdict::Close);
    EXPECT_EQ(hex(reply), hex(ByteWriter().u8(255)));
    // Closing must also give up what the partial batch had kept.
    EXPECT_EQ(session.heldBytes(), 0u);

    // An answer past it is refused in step.
    DatarefDefinition big;
    big.name = "big";
    big.type = TYPE_BYTE_ARRAY;
    big.size = 100000;
    store.add(big);
    Bytes single = getArray("big", TYPE_BYTE_ARRAY, big.size, 0);
    Bytes inBatch = batch(COMMAND_GET_MULTI, 2).text("i").u8(TYPE_INT).text("big").u8(TYPE_BYTE_ARRAY).i32(big.size).i32(0);
    // The request is small and complete; its answer of over 100000 bytes is what breaks the limit
    // of 10000. So the verdict is Reply, and the connection can go on.
    for (const Bytes* request : {&single, &inBatch}) {
        reply.clear();
        v = session.process(request->data(), request->size(), reply, 10000);
        EXPECT_EQ(v.kind, Verdict::Reply);
        EXPECT_EQ(hex(reply), hex(request == &single ? ByteWriter().u8(255).i32(0) : ByteWriter().u8(255)));
        // Without the tight limit the same requests succeed. The single answer has 1 result byte
        // and a 4-byte count before the data, 5 in all; the batch adds 4 bytes for i, which makes
        // 9.
        EXPECT_EQ(run(*request).size(), request == &single ? 5u + big.size : 9u + big.size);
    }
}

TEST_F(SessionFixture, TextsPastTheirBoundsAreSkippedAndRefusedInStep)
{
    // One character past the bound, and sent in full. Unlike the huge prefixes above, this can be
    // skipped, so the refusals are the same but the connection stays open.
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
        // A name not skipped to its exact end would spoil this request.
        EXPECT_EQ(hex(run(getScalar("i", TYPE_INT))), hex(ByteWriter().u8(0).i32(7))) << c.what;
    }
    EXPECT_TRUE(backend.messages().empty());
}

TEST_F(SessionFixture, ARequestInPiecesIsActedOnOnceComplete)
{
    // Chosen so that each succeeds with the bare result byte and leaves something behind that an
    // early action would reveal. The message is long enough to be cut at many places inside its
    // text.
    Bytes requests[] = {
        setInt("i", 41),
        setArray("fa", TYPE_FLOAT_ARRAY, 2, 0).f32(6).f32(7),
        batch(COMMAND_SET_MULTI, 2).text("d").u8(TYPE_DOUBLE).f64(1).text("ba").u8(TYPE_BYTE_ARRAY).i32(1).i32(4).u8('!'),
        ByteWriter().u8(COMMAND_SHOW_MESSAGE).text(std::string(300, 'm')).f32(1),
        ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(2).u16(1).u16(2),
    };
    for (const Bytes& request : requests) {
        // Taken anew for each request, since the ones before it have changed the store.
        std::vector<DatarefDefinition> before = store.snapshot();
        // Tries every cut, from the first byte to one short of the whole. Each call passes the
        // request from its start again, with one byte more, as a growing receive buffer would.
        for (std::size_t n = 1; n < request.size(); ++n) {
            Bytes reply;
            Verdict v = session.process(request.data(), n, reply);
            ASSERT_EQ(v.kind, Verdict::NeedMore) << hex(request) << " cut at " << n;
            // needed must be more than what is there, or the caller would call again without new
            // data, and no more than the whole, or it would wait for bytes that the client never
            // sends.
            EXPECT_GT(v.needed, n);
            EXPECT_LE(v.needed, request.size());
            // A lower bound of the whole request's size, for waiting.
            EXPECT_GE(v.expected, v.needed);
            EXPECT_LE(v.expected, request.size());
            EXPECT_TRUE(reply.empty());
        }
        // Checked after all the cuts and before the complete request, the first that may change a
        // value.
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(store.snapshot()[i].values, before[i].values) << "acted on a partial request";
        EXPECT_EQ(hex(run(request)), hex(ok));
    }
    EXPECT_EQ(store.number("i"), 41);
    // Byte 4 is now '!', but byte 3 is still zero and ends the text, so the new byte has to be
    // checked by index.
    EXPECT_EQ(store.text("ba"), "abc");
    EXPECT_EQ(store.number("ba", 4), '!');
    // The store comparison can't see messages; a count of 1 shows that none of the partial
    // requests displayed one.
    EXPECT_EQ(backend.messages().size(), 1u);
}

TEST_F(SessionFixture, BackToBackRequestsAreTakenOneAtATime)
{
    // Two complete requests in one buffer, as can happen when a client doesn't wait for answers.
    Bytes both = ByteWriter().raw(getScalar("i", TYPE_INT)).raw(ByteWriter().u8(COMMAND_GET_VERSIONS));
    Bytes reply;
    Verdict v = session.process(both.data(), both.size(), reply);
    ASSERT_EQ(v.kind, Verdict::Reply);
    // consumed is where the caller finds the start of the next request, so it must stop at the end
    // of the first.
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
    // Each entry asks for an array of the largest size the store takes. The request itself stays
    // short; the sum of 20 such arrays is what goes past the bound for an answer.
    ByteWriter request = batch(COMMAND_GET_MULTI, 20);
    for (int i = 0; i < 20; ++i)
        request.text("big").u8(TYPE_BYTE_ARRAY).i32(big.size).i32(0);
    // No part of the answer may precede the refusal, or the client would read array bytes as a
    // result.
    EXPECT_EQ(hex(run(request)), hex(ByteWriter().u8(255)));
    // All 20 entries were read before the refusal, so the next request starts at the right byte.
    EXPECT_EQ(hex(run(getScalar("i", TYPE_INT))), hex(ByteWriter().u8(0).i32(7)));
}

} // namespace
