// Registration and execution of batches against a scripted peer: the exact
// bytes sent, how replies land in the value buffer, and which exchanges
// execute() chooses.

#include "BatchFixture.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>

using namespace tarvo;
using namespace tarvo::test;

namespace {

using BatchExecution = BatchTest;

// ---- the setter of one int and one 3-byte array -------------------------------------------

class BatchSetterBytes : public BatchTest {
protected:
    // Fills the setter before a test connects. The values make the payload count from 1 to 7:
    // 0x04030201 travels least significant byte first as 1 2 3 4, and the array adds 5 6 7.
    BatchSetterBytes()
    {
        s.addInt("sim/a");
        s.addByteArray("sim/b", 3, 7);
        s.setInt(0, 0x04030201);
        const unsigned char elements[] = {5, 6, 7};
        s.setByteArray(1, elements, 3, 0);
    }

    // The batch specification without its command byte.
    static Bytes batch()
    {
        ByteWriter w;
        // The leading 2 is the number of entries. The array entry carries its length 3 and offset
        // 7, while the int entry ends with its type.
        w.i32(2);
        entryFields(w, "sim/a", TYPE_INT);
        entryFields(w, "sim/b", TYPE_BYTE_ARRAY, 3, 7);
        return w;
    }

    // Initialised before the constructor body runs, which already adds entries to it.
    MultiSetter& s = x.createMultiSetter();
};

TEST_F(BatchSetterBytes, RegisteredExecutionSendsTheIDAndTheValues)
{
    // Replies are used up in the order of the requests: the first answers the registration with ID
    // 9, the second the execution.
    peer.script().reply(okWithID(9)).reply(ok);
    connect();
    s.registerInXPlane();
    EXPECT_EQ(s.getRegistrationID(), 9);
    s.execute();

    const Bytes execution = ByteWriter().u8(0x23).i32(9).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(7);
    // One command byte, four for the ID, four for the int and three for the array make 12. Names,
    // types and lengths are not sent again once the batch is registered.
    ASSERT_EQ(execution.size(), 12u);
    EXPECT_EQ(hex(sentInAll()), hex(concat({ByteWriter().u8(0x21), batch(), execution})));
}

TEST_F(BatchSetterBytes, UnregisteredExecutionPlacesEachValueAfterItsEntry)
{
    peer.script().reply(ok);
    connect();
    s.execute();

    // Without a registration the values are interleaved with the specification: the four bytes of
    // the int come before the name of the second entry, not in a block at the end.
    ByteWriter w;
    w.u8(0x04).i32(2);
    entryFields(w, "sim/a", TYPE_INT).u8(1).u8(2).u8(3).u8(4);
    entryFields(w, "sim/b", TYPE_BYTE_ARRAY, 3, 7).u8(5).u8(6).u8(7);
    EXPECT_EQ(hex(sentInAll()), hex(w));
    EXPECT_FALSE(s.isRegistered());
}

TEST_F(BatchSetterBytes, RegistrationAndUnregistration)
{
    // The four bytes of this ID all differ, so a wrong byte order would show both in the ID read
    // back and in the unregistration request.
    peer.script().reply(okWithID(0x01020304)).reply(ok);
    connect();
    s.registerInXPlane();
    EXPECT_EQ(s.getRegistrationID(), 0x01020304);
    EXPECT_TRUE(s.isRegistered());
    s.unregisterFromXPlane();
    // The ID falls back to -1 once the peer has confirmed the unregistration.
    EXPECT_EQ(s.getRegistrationID(), -1);
    EXPECT_FALSE(s.isRegistered());
    EXPECT_EQ(hex(sentInAll()), hex(concat({ByteWriter().u8(0x21), batch(), request(0x22, 0x01020304)})));
}

// ---- specifications ----------------------------------------------------------------------

void addOneOfEach(MultiBuffer& b)
{
    b.addInt("i");
    b.addFloat("f");
    b.addDouble("d");
    b.addFloatArray("fa", 2, 1);
    b.addIntArray("ia", 3, 0);
    // The offset is the largest a signed 32-bit field can hold, and the length 260 does not fit in
    // a single byte.
    b.addByteArray("ba", 260, 0x7fffffff);
}

// Has to mirror addOneOfEach() entry by entry, in the same order; the 6 is the number of its
// entries.
Bytes oneOfEachBatch(std::uint8_t command)
{
    ByteWriter w;
    w.u8(command).i32(6);
    entryFields(w, "i", TYPE_INT);
    entryFields(w, "f", TYPE_FLOAT);
    entryFields(w, "d", TYPE_DOUBLE);
    entryFields(w, "fa", TYPE_FLOAT_ARRAY, 2, 1);
    entryFields(w, "ia", TYPE_INT_ARRAY, 3, 0);
    entryFields(w, "ba", TYPE_BYTE_ARRAY, 260, 0x7fffffff);
    return w;
}

TEST_F(BatchExecution, EachKindRegistersWithItsOwnCommands)
{
    // The getter gets ID 5 and the setter ID 6, so the unregistrations at the end show whether
    // each batch kept its own ID and its own command.
    peer.script().reply(okWithID(5)).reply(okWithID(6)).reply(ok).reply(ok);
    connect();
    MultiGetter& g = x.createMultiGetter();
    MultiSetter& s = x.createMultiSetter();
    addOneOfEach(g);
    addOneOfEach(s);
    g.registerInXPlane();
    s.registerInXPlane();
    EXPECT_EQ(g.getRegistrationID(), 5);
    EXPECT_EQ(s.getRegistrationID(), 6);
    // Registering finalizes the batch on its own; no call to finalize() came before.
    EXPECT_TRUE(g.isFinalized());
    g.unregisterFromXPlane();
    s.unregisterFromXPlane();
    EXPECT_FALSE(g.isRegistered());
    EXPECT_FALSE(s.isRegistered());
    EXPECT_EQ(hex(sentInAll()), hex(concat({oneOfEachBatch(0x11), oneOfEachBatch(0x21), request(0x12, 5),
                                            request(0x22, 6)})));
}

// Zero is an ID like any other; a negative one means not registered.
TEST_F(BatchExecution, RegistrationIDZeroAndNegative)
{
    // The first two replies serve the batch with ID 0, the last two the one with ID -2.
    peer.script()
        .reply(okWithID(0))
        .reply(ByteWriter().u8(0).i32(1))
        .reply(okWithID(-2))
        .reply(ByteWriter().u8(0).i32(2));
    connect();
    MultiGetter& zero = x.createMultiGetter();
    MultiGetter& negative = x.createMultiGetter();
    zero.addInt("a");
    negative.addInt("a");
    zero.registerInXPlane();
    EXPECT_TRUE(zero.isRegistered());
    zero.execute();
    EXPECT_EQ(zero.getInt(0), 1);
    negative.registerInXPlane();
    EXPECT_FALSE(negative.isRegistered());
    // The ID -2 was received but does not count as a registration, so this sends the whole
    // specification with 0x03, where the batch with ID 0 sent 0x13 and its ID.
    negative.execute();
    EXPECT_EQ(negative.getInt(0), 2);
    zero.forgetRegistration();
    EXPECT_EQ(hex(sentInAll()), hex(concat({intBatch(0x11, {"a"}), request(0x13, 0), intBatch(0x11, {"a"}),
                                            intBatch(0x03, {"a"})})));
}

// An entry of no bytes still makes a batch with a value buffer.
TEST_F(BatchExecution, BatchOfOneEmptyArray)
{
    // The getter's reply still carries an element count, here 0, which has to be read to keep the
    // stream in step. The setter gets a bare result.
    peer.script().reply(ByteWriter().u8(0).i32(0)).reply(ok);
    connect();
    MultiGetter& g = x.createMultiGetter();
    MultiSetter& s = x.createMultiSetter();
    g.addByteArray("e", 0, 0);
    s.addByteArray("e", 0, 0);
    EXPECT_TRUE(g.finalize());
    // The batch is finalized, yet there is no element to point at; getString() below gives an
    // empty string for the same entry.
    EXPECT_EQ(g.getByteArray(0, 0), nullptr);
    g.execute();
    s.execute();
    EXPECT_EQ(g.getString(0, 0), "");
    ByteWriter getter;
    getter.u8(0x03).i32(1);
    entryFields(getter, "e", TYPE_BYTE_ARRAY, 0, 0);
    ByteWriter setter;
    setter.u8(0x04).i32(1);
    entryFields(setter, "e", TYPE_BYTE_ARRAY, 0, 0);
    EXPECT_EQ(hex(sentInAll()), hex(concat({getter, setter})));
}

TEST_F(BatchExecution, EmptyBatchesExchangeAnEmptySpecification)
{
    // The third reply belongs to getInt(). If the getter took anything beyond its result byte, the
    // 42 would come out wrong.
    peer.script().reply(ok).reply(ok).reply(ByteWriter().u8(0).i32(42));
    connect();
    MultiGetter& g = x.createMultiGetter();
    MultiSetter& s = x.createMultiSetter();
    g.execute();
    s.execute();
    // The getter read no values: the next reply is still in step.
    EXPECT_EQ(x.getInt("c"), 42);
    EXPECT_FALSE(g.isRegistered());
    // Executing does not finalize a batch without entries, unlike one that has some.
    EXPECT_FALSE(g.isFinalized());
    EXPECT_EQ(hex(sentInAll()),
              hex(concat({request(0x03, 0), request(0x04, 0), ByteWriter().u8(0x01).text("c").u8(TYPE_INT)})));
}

// A setter sends every element of its arrays, whether set or not; values never set go out as
// zeros.
TEST_F(BatchExecution, FreshSetterSendsZerosAndWholeArrays)
{
    peer.script().reply(ok).reply(okWithID(2)).reply(ok);
    connect();
    MultiSetter& s = x.createMultiSetter();
    s.addInt("i");
    s.addDouble("d");
    s.addIntArray("ia", 3, 0);
    s.execute();

    const int one[] = {-2};
    // Writes the middle one of three elements. The execution below still carries all three, as 0,
    // -2, 0.
    s.setIntArray(2, one, 1, 1);
    s.registerInXPlane();
    s.execute();

    ByteWriter unregistered;
    unregistered.u8(0x04).i32(3);
    entryFields(unregistered, "i", TYPE_INT).zeros(4);
    entryFields(unregistered, "d", TYPE_DOUBLE).zeros(8);
    entryFields(unregistered, "ia", TYPE_INT_ARRAY, 3, 0).zeros(12);
    ByteWriter reg;
    reg.u8(0x21).i32(3);
    entryFields(reg, "i", TYPE_INT);
    entryFields(reg, "d", TYPE_DOUBLE);
    entryFields(reg, "ia", TYPE_INT_ARRAY, 3, 0);
    const Bytes registered = ByteWriter().u8(0x23).i32(2).zeros(4).zeros(8).i32(0).i32(-2).i32(0);
    EXPECT_EQ(hex(sentInAll()), hex(concat({unregistered, reg, registered})));
}

// ---- getter replies ---------------------------------------------------------------------

TEST_F(BatchExecution, GetterStoresEveryTypeBothWays)
{
    // In a reply each array is preceded by its element count, while scalars come bare. The byte
    // array has room for 3 but the count is 2, so its third byte is not part of the reply.
    ByteWriter values;
    values.i32(-5).f32(1.5f).f64(-2.25).i32(2).f32(3.0f).f32(4.0f).i32(3).i32(7).i32(8).i32(9).i32(2).u8('o').u8('k');
    peer.script().reply(concat({ok, values})).reply(okWithID(3)).reply(concat({ok, values}));
    connect();
    MultiGetter& g = x.createMultiGetter();
    g.addInt("i");
    g.addFloat("f");
    g.addDouble("d");
    g.addFloatArray("fa", 2, 1);
    g.addIntArray("ia", 3, 0);
    g.addByteArray("ba", 3, 0);

    auto check = [&] {
        EXPECT_EQ(g.getInt(0), -5);
        EXPECT_EQ(g.getFloat(1), 1.5f);
        EXPECT_EQ(g.getDouble(2), -2.25);
        EXPECT_EQ(g.getFloatArray(3, 0)[0], 3.0f);
        EXPECT_EQ(g.getFloatArray(3, 0)[1], 4.0f);
        EXPECT_EQ(g.getIntArray(4, 0)[2], 9);
        EXPECT_EQ(g.getString(5, 0), "ok");
    };
    g.execute();
    check();
    // Clears the int and the double, so that the second check shows the registered execution
    // stored them again and did not just find the old values.
    g.setInt(0, 0);
    g.setDouble(2, 0);
    g.registerInXPlane();
    g.execute();
    check();

    ByteWriter batch;
    batch.i32(6);
    entryFields(batch, "i", TYPE_INT);
    entryFields(batch, "f", TYPE_FLOAT);
    entryFields(batch, "d", TYPE_DOUBLE);
    entryFields(batch, "fa", TYPE_FLOAT_ARRAY, 2, 1);
    entryFields(batch, "ia", TYPE_INT_ARRAY, 3, 0);
    entryFields(batch, "ba", TYPE_BYTE_ARRAY, 3, 0);
    EXPECT_EQ(hex(sentInAll()),
              hex(concat({ByteWriter().u8(0x03), batch, ByteWriter().u8(0x11), batch, request(0x13, 3)})));
}

TEST_F(BatchExecution, ShortArrayCountKeepsTheElementsAfterIt)
{
    // The peer counts 4 floats for an entry of 10, and the 99 follows them directly. A getter that
    // read 10 elements would take the 99 for a float and then wait for more.
    peer.script().reply(ByteWriter().u8(0).i32(4).f32(-1).f32(-2).f32(-3).f32(-4).i32(99));
    connect();
    MultiGetter& g = x.createMultiGetter();
    g.addFloatArray("f", 10, 0);
    g.addInt("after");
    float old[10];
    for (int k = 0; k < 10; ++k)
        old[k] = static_cast<float>(k + 1);
    g.setFloatArray(0, old, 10, 0);
    g.execute();

    float now[10];
    // Passing a length of 0 copies the whole array, as the 10 returned shows.
    ASSERT_EQ(g.getFloatArray(0, now, 0, 0), 10u);
    // Elements 0 to 3 become -1 to -4; elements 4 to 9 keep 5 to 10 from before.
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(now[k], k < 4 ? static_cast<float>(-(k + 1)) : old[k]) << "element " << k;
    EXPECT_EQ(g.getInt(1), 99);
}

TEST_F(BatchExecution, LongArrayCountIsReadAndDropped)
{
    // The first array has room for 4 bytes but the reply counts 6, so 5 and 6 must be taken off
    // the stream and stored nowhere. Next come the count 0 for the tail and the 77.
    peer.script()
        .reply(ByteWriter().u8(0).i32(6).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).i32(0).i32(77))
        .reply(ByteWriter().u8(0).i32(-8));
    connect();
    MultiGetter& g = x.createMultiGetter();
    g.addByteArray("b", 4, 0);
    // Right behind it, where surplus bytes would land; a count of 0 keeps it.
    g.addByteArray("tail", 2, 0);
    g.addInt("after");
    const unsigned char tail[] = {'t', 'u'};
    g.setByteArray(1, tail, 2, 0);
    g.execute();

    unsigned char b[4] = {};
    ASSERT_EQ(g.getByteArray(0, b, 0, 0), 4u);
    EXPECT_EQ(hex(Bytes(b, b + 4)), hex(ByteWriter().u8(1).u8(2).u8(3).u8(4)));
    EXPECT_EQ(g.getString(1, 0), "tu");
    EXPECT_EQ(g.getInt(2), 77);
    // A second exchange proves that the surplus was read completely and the stream is still in
    // step.
    EXPECT_EQ(x.getInt("next"), -8);
}

TEST_F(BatchExecution, RegistrationRefusedWithAPosition)
{
    // The position 3 lies beyond the two entries of this batch; it is handed on as the peer sent
    // it. The second reply checks that its four bytes were read.
    peer.script().reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(3)).reply(ByteWriter().u8(0).i32(11));
    connect();
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    g.addInt("b");
    ProtocolException e = expectThrow<ProtocolException>([&] { g.registerInXPlane(); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::UNKNOWN_DATAREF);
    EXPECT_TRUE(e.hasParameter());
    EXPECT_EQ(e.getParameter(), 3);
    EXPECT_FALSE(g.isRegistered());
    EXPECT_EQ(g.getRegistrationID(), -1);
    // The refusal takes back nothing that happened locally: the batch stays finalized and can be
    // executed or registered again.
    EXPECT_TRUE(g.isFinalized());
    EXPECT_EQ(x.getInt("next"), 11);
}

TEST_F(BatchExecution, RefusedExecutionLeavesTheValuesAlone)
{
    // An unknown dataref is followed by a position, an invalid length by nothing. Reading a
    // position after the latter would eat into the reply meant for getInt().
    peer.script()
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(1))
        .reply(ByteWriter().u8(RESULT_INVALID_LENGTH))
        .reply(ByteWriter().u8(0).i32(11));
    connect();
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    g.addFloatArray("b", 2, 0);
    g.setInt(0, 31);
    const float two[] = {1, 2};
    g.setFloatArray(1, two, 2, 0);
    ProtocolException e = expectThrow<ProtocolException>([&] { g.execute(); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::UNKNOWN_DATAREF);
    EXPECT_EQ(e.getParameter(), 1);
    // The refusal comes in place of the values, so the buffer still holds what was set before.
    EXPECT_EQ(g.getInt(0), 31);
    EXPECT_EQ(g.getFloatArray(1, 0)[1], 2.0f);

    MultiSetter& s = x.createMultiSetter();
    s.addInt("a");
    ProtocolException f = expectThrow<ProtocolException>([&] { s.execute(); });
    EXPECT_EQ(f.getErrorCode(), ProtocolException::INVALID_LENGTH);
    EXPECT_FALSE(f.hasParameter());
    EXPECT_EQ(x.getInt("next"), 11);
}

TEST_F(BatchExecution, PeerClosingDuringTheValues)
{
    // The batch is built before connecting, because the script needs the size of the request to
    // wait for.
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    g.addDouble("b");
    g.addIntArray("c", 2, 0);
    ByteWriter req;
    req.u8(0x03).i32(3);
    entryFields(req, "a", TYPE_INT);
    entryFields(req, "b", TYPE_DOUBLE);
    entryFields(req, "c", TYPE_INT_ARRAY, 2, 0);
    // The reply breaks off two bytes into the double. Waiting for the full request first keeps the
    // peer from closing while the getter is still sending.
    peer.script().awaitBytes(req.bytes().size()).reply(ByteWriter().u8(0).i32(12).u8(0xff).u8(0xff)).close();
    connect();
    g.setInt(0, 1);
    const int old[] = {5, 6};
    g.setIntArray(2, old, 2, 0);

    IOException e = expectThrow<IOException>([&] { g.execute(); });
    EXPECT_EQ(e.getErrorCode(), codes::closedTCP);
    // Values are stored as they arrive: the int before the break is new, the array after it is
    // old. There is no rollback, so a failed execution can leave a mixture.
    EXPECT_EQ(g.getInt(0), 12);
    EXPECT_EQ(g.getIntArray(2, 0)[0], 5);
    EXPECT_EQ(g.getIntArray(2, 0)[1], 6);
    // The failed stream stays failed and sends nothing more.
    IOException again = expectThrow<IOException>([&] { g.execute(); });
    EXPECT_EQ(again.getErrorCode(), e.getErrorCode());
    EXPECT_EQ(hex(sentInAll()), hex(req));
}

// Touching scalars are taken from the read buffer as a run; replies that
// arrive in pieces split such runs anywhere.
TEST_F(BatchExecution, RunsOfScalarsArriveInPieces)
{
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    g.addFloat("b");
    g.addInt("c");
    g.addInt("d");
    g.addDouble("e");
    g.addByteArray("f", 1, 0);
    g.addInt("h");
    // Four 4-byte scalars fill offsets 0 to 15, so the double at 16 follows without a gap and the
    // first five entries form one run.
    ASSERT_EQ(g.getDataRef(4).dataOffset, 16u);
    const Bytes reply =
        ByteWriter().u8(0).i32(1).f32(2.5f).i32(-3).i32(4).f64(5.25).i32(1).u8(6).i32(0x7fffffff);
    // Zero stands for the reply in one go. Pieces of 1, 3 and 5 bytes cut through the 4-byte and
    // 8-byte values at changing places.
    const std::size_t pieces[] = {0, 1, 3, 5};
    // Each round uses a new connection with its own script, but the same getter.
    for (std::size_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(::testing::Message() << "pieces of " << pieces[n]);
        if (pieces[n] == 0)
            peer.script(n).reply(reply);
        else
            peer.script(n).replyInPieces(reply, pieces[n], std::chrono::milliseconds(1));
        connect();
        g.execute();
        EXPECT_EQ(g.getInt(0), 1);
        EXPECT_EQ(g.getFloat(1), 2.5f);
        EXPECT_EQ(g.getInt(2), -3);
        EXPECT_EQ(g.getInt(3), 4);
        EXPECT_EQ(g.getDouble(4), 5.25);
        EXPECT_EQ(g.getString(5, 0), std::string(1, '\x06'));
        EXPECT_EQ(g.getInt(6), 0x7fffffff);
        // Clears the scalars, so that the next round cannot pass on values left from this one.
        for (std::size_t id : {0u, 2u, 3u, 6u})
            g.setInt(id, 0);
        g.setFloat(1, 0);
        g.setDouble(4, 0);
        x.disconnect();
    }
}

TEST_F(BatchExecution, PeerClosingInsideARunOfScalars)
{
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    g.addFloat("b");
    g.addInt("c");
    g.addDouble("d");
    // After the whole request, so that the close is an orderly one.
    peer.script().awaitBytes(1 + 4 + 4 * 3).reply(ByteWriter().u8(0).i32(7).f32(8.5f).u8(1).u8(2)).close();
    connect();
    // All bytes of -1 are 0xff, so old bytes left in the half-read entry would show: with 1 and 2
    // arrived it would read 0xffff0201 instead of 0x0201.
    g.setInt(2, -1);
    g.setDouble(3, -1.0);
    IOException e = expectThrow<IOException>([&] { g.execute(); });
    EXPECT_EQ(e.getErrorCode(), codes::closedTCP);
    EXPECT_EQ(g.getInt(0), 7);
    EXPECT_EQ(g.getFloat(1), 8.5f);
    // The entry being read keeps the bytes that arrived, if they were taken
    // in before the close, and zeros for the rest; never its old bytes.
    const int partly = g.getInt(2);
    EXPECT_TRUE(partly == 0x0201 || partly == 0) << std::hex << partly;
    // The double was not begun when the stream ended, so its old value stands.
    EXPECT_EQ(g.getDouble(3), -1.0);
}

TEST_F(BatchExecution, NegativeCountFailsTheStream)
{
    // After a count of -1 there is no telling where the next value starts. The floats and the 22
    // behind it are there to show that nothing more is stored.
    peer.script().reply(ByteWriter().u8(0).i32(21).i32(-1).f32(9).f32(9).i32(22));
    connect();
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    g.addFloatArray("b", 2, 0);
    g.addInt("c");
    const float old[] = {3, 4};
    g.setFloatArray(1, old, 2, 0);
    g.setInt(2, 5);

    IOException e = expectThrow<IOException>([&] { g.execute(); });
    EXPECT_EQ(e.getErrorCode(), codes::protocol);
    EXPECT_EQ(g.getInt(0), 21);
    EXPECT_EQ(g.getFloatArray(1, 0)[0], 3.0f);
    EXPECT_EQ(g.getFloatArray(1, 0)[1], 4.0f);
    EXPECT_EQ(g.getInt(2), 5);
    // The connection does not recover: this later call fails with the same code, and the
    // comparison of sent bytes shows that its request was not written.
    IOException later = expectThrow<IOException>([&] { x.getInt("next"); });
    EXPECT_EQ(later.getErrorCode(), codes::protocol);
    ByteWriter req;
    req.u8(0x03).i32(3);
    entryFields(req, "a", TYPE_INT);
    entryFields(req, "b", TYPE_FLOAT_ARRAY, 2, 0);
    entryFields(req, "c", TYPE_INT);
    EXPECT_EQ(hex(sentInAll()), hex(req));
}

// ---- values the 32-bit wire fields cannot carry -------------------------------------------

struct Unsendable {
    // Names the case in the message of a failed expectation.
    const char* what;
    // Adds the one entry that cannot be sent; the test puts an ordinary int before it.
    std::function<void(MultiBuffer&)> add;
};

// The fields are signed, so 2147483647 is the largest value and 1 << 31 is the first one too many.
// Cut to 32 bits, the large offset would turn into -1 and the large length into 0, both of which
// could pass unnoticed.
const Unsendable unsendable[] = {
    {"offset", [](MultiBuffer& b) { b.addByteArray("b", 1, std::size_t(1) << 31); }},
    {"large offset", [](MultiBuffer& b) { b.addFloatArray("b", 1, ~std::size_t(0)); }},
    // Refused before the value buffer is allocated for it.
    {"length", [](MultiBuffer& b) { b.addByteArray("b", std::size_t(1) << 31, 0); }},
    {"large length", [](MultiBuffer& b) { b.addIntArray("b", std::size_t(1) << 40, 0); }},
};

TEST_F(BatchExecution, UnsendableBatchesAreRefusedBeforeAnythingIsWritten)
{
    // The single reply is for getInt() at the end; none of the refused batches may use it up.
    peer.script().reply(ByteWriter().u8(0).i32(8));
    connect();
    for (const Unsendable& u : unsendable) {
        for (MultiBuffer* b : {static_cast<MultiBuffer*>(&x.createMultiGetter()),
                               static_cast<MultiBuffer*>(&x.createMultiSetter())}) {
            // A valid entry comes first, so an implementation that checked while writing would
            // already have sent part of the batch.
            b->addInt("a");
            u.add(*b);
            EXPECT_THROW(b->registerInXPlane(), std::out_of_range) << u.what;
            EXPECT_THROW(b->execute(), std::out_of_range) << u.what;
            EXPECT_FALSE(b->isRegistered()) << u.what;
            EXPECT_FALSE(b->isFinalized()) << u.what;
            EXPECT_TRUE(x.destroyMultiBuffer(*b));
        }
    }
    EXPECT_EQ(x.getInt("next"), 8);
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter().u8(0x01).text("next").u8(TYPE_INT)));
}

TEST_F(BatchExecution, RegisteredBatchGainingAnUnsendableEntryKeepsItsRegistration)
{
    peer.script().reply(okWithID(4));
    connect();
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    g.registerInXPlane();
    g.addByteArray("b", 1, std::size_t(1) << 31);
    // The added entry makes the registration outdated, and execute() would begin by unregistering.
    // The range check comes before that, so ID 4 survives and no 0x12 is sent.
    EXPECT_THROW(g.execute(), std::out_of_range);
    EXPECT_EQ(g.getRegistrationID(), 4);
    const Bytes reg = intBatch(0x11, {"a"});
    // Drops the ID without a message, which leaves the registration as all that was sent.
    g.forgetRegistration();
    EXPECT_EQ(hex(sentInAll()), hex(reg));
}

// ---- what execute() chooses ------------------------------------------------------------

// A getter of one int, and the bytes of its messages.
class BatchChoice : public BatchTest {
protected:
    BatchChoice() { g.addInt("a"); }

    // The specification behind the given command byte; withFloat describes the getter after a test
    // has added "f" to it.
    static Bytes batch(std::uint8_t command, bool withFloat = false)
    {
        ByteWriter w;
        w.u8(command).i32(withFloat ? 2 : 1);
        entryFields(w, "a", TYPE_INT);
        if (withFloat)
            entryFields(w, "f", TYPE_FLOAT);
        return w;
    }

    MultiGetter& g = x.createMultiGetter();
};

TEST_F(BatchChoice, FinalizedAndNotRegisteredRunsUnregistered)
{
    peer.script().reply(ByteWriter().u8(0).i32(3));
    connect();
    // Finalizing prepares the batch locally and sends nothing. The choice between 0x03 and 0x13
    // depends on the registration.
    ASSERT_TRUE(g.finalize());
    g.execute();
    EXPECT_EQ(g.getInt(0), 3);
    EXPECT_EQ(hex(sentInAll()), hex(batch(0x03)));
}

TEST_F(BatchChoice, FinalizedAndRegisteredRunsByID)
{
    peer.script().reply(okWithID(4)).reply(ByteWriter().u8(0).i32(3));
    connect();
    g.registerInXPlane();
    g.execute();
    EXPECT_EQ(g.getInt(0), 3);
    // The execution is five bytes, the command and the ID 4; the specification went out once, with
    // the registration.
    EXPECT_EQ(hex(sentInAll()), hex(concat({batch(0x11), request(0x13, 4)})));
}

TEST_F(BatchChoice, NotFinalizedAndNotRegisteredFinalizesAndRunsUnregistered)
{
    peer.script().reply(ByteWriter().u8(0).i32(3));
    connect();
    EXPECT_FALSE(g.isFinalized());
    // execute() finalizes the batch itself, so calling finalize() beforehand is optional.
    g.execute();
    EXPECT_TRUE(g.isFinalized());
    EXPECT_EQ(g.getInt(0), 3);
    EXPECT_EQ(hex(sentInAll()), hex(batch(0x03)));
}

// What happens between the add and the next execute().
enum class AfterAdd { Nothing, Finalize, Accessor };

// Runs the same exchange for each AfterAdd value, since finalizing early, directly or through an
// accessor, must not hide that the batch has changed since its registration.
class BatchChangedWhileRegistered : public BatchChoice, public ::testing::WithParamInterface<AfterAdd> {};

TEST_P(BatchChangedWhileRegistered, ExecuteUnregistersRegistersAnewAndRunsByTheNewID)
{
    // The replies in order: the first ID, the unregistration of 4, the new ID 8, and the values of
    // both entries.
    peer.script()
        .reply(okWithID(4))
        .reply(ok)
        .reply(okWithID(8))
        .reply(ByteWriter().u8(0).i32(3).f32(0.5f));
    connect();
    g.registerInXPlane();
    g.addFloat("f");
    if (GetParam() == AfterAdd::Finalize) {
        EXPECT_TRUE(g.finalize());
    }
    // Writes to the entry just added, without an explicit finalize(). The 7 does not last, as the
    // getter's reply replaces it with 0.5.
    if (GetParam() == AfterAdd::Accessor)
        g.setFloat(1, 7.0f);
    // The old ID outlives the change, because execute() still needs it for the unregistration.
    EXPECT_EQ(g.getRegistrationID(), 4);
    g.execute();
    EXPECT_EQ(g.getRegistrationID(), 8);
    EXPECT_EQ(g.getInt(0), 3);
    EXPECT_EQ(g.getFloat(1), 0.5f);
    EXPECT_EQ(hex(sentInAll()), hex(concat({batch(0x11), request(0x12, 4), batch(0x11, true), request(0x13, 8)})));
}

INSTANTIATE_TEST_SUITE_P(, BatchChangedWhileRegistered,
                         ::testing::Values(AfterAdd::Nothing, AfterAdd::Finalize, AfterAdd::Accessor),
                         [](const ::testing::TestParamInfo<AfterAdd>& info) {
                             // Puts the name of the value into the test's name, where its index
                             // would appear otherwise.
                             return info.param == AfterAdd::Nothing    ? std::string("Nothing")
                                    : info.param == AfterAdd::Finalize ? std::string("Finalize")
                                                                       : std::string("Accessor");
                         });

TEST_F(BatchExecution, ChangedRegisteredSetterSendsItsZeroFilledValuesByTheNewID)
{
    peer.script().reply(okWithID(4)).reply(ok).reply(okWithID(5)).reply(ok);
    connect();
    MultiSetter& s = x.createMultiSetter();
    s.addInt("a");
    s.setInt(0, 1);
    s.registerInXPlane();
    // Adding an entry loses the values set so far: the 1 is gone and the execution carries 0 and
    // 2. Values have to be set after the last add.
    s.addInt("b");
    s.setInt(1, 2);
    s.execute();
    const Bytes first = intBatch(0x21, {"a"});
    const Bytes second = intBatch(0x21, {"a", "b"});
    EXPECT_EQ(hex(sentInAll()),
              hex(concat({first, request(0x22, 4), second, ByteWriter().u8(0x23).i32(5).i32(0).i32(2)})));
}

TEST_F(BatchChoice, FailedRegistrationAfterTheUnregistrationLeavesItUnregistered)
{
    // The unregistration succeeds and the registration after it is refused, so the old ID is given
    // up and no new one takes its place.
    peer.script()
        .reply(okWithID(4))
        .reply(ok)
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(1))
        .reply(ByteWriter().u8(0).i32(3).f32(0.5f));
    connect();
    g.registerInXPlane();
    g.addFloat("f");
    ProtocolException e = expectThrow<ProtocolException>([&] { g.execute(); });
    EXPECT_EQ(e.getParameter(), 1);
    EXPECT_FALSE(g.isRegistered());
    EXPECT_TRUE(g.isFinalized());
    // No registration is attempted again. The batch now runs with 0x03 and both entries.
    g.execute();
    EXPECT_EQ(g.getFloat(1), 0.5f);
    EXPECT_EQ(hex(sentInAll()),
              hex(concat({batch(0x11), request(0x12, 4), batch(0x11, true), batch(0x03, true)})));
}

TEST_F(BatchChoice, FailedUnregistrationKeepsTheIDAndIsTriedAgain)
{
    // The second reply refuses the unregistration; the remaining three serve the second call of
    // execute().
    peer.script()
        .reply(okWithID(4))
        .reply(ByteWriter().u8(RESULT_INVALID_ID))
        .reply(ok)
        .reply(okWithID(6))
        .reply(ByteWriter().u8(0).i32(3).f32(0.5f));
    connect();
    g.registerInXPlane();
    g.addFloat("f");
    ProtocolException e = expectThrow<ProtocolException>([&] { g.execute(); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::INVALID_ID);
    EXPECT_FALSE(e.hasParameter());
    // As long as the peer has not confirmed the unregistration, the ID is kept. The next execute()
    // therefore starts over with the same request for ID 4, which is why 0x12 appears twice.
    EXPECT_EQ(g.getRegistrationID(), 4);
    g.execute();
    EXPECT_EQ(g.getRegistrationID(), 6);
    EXPECT_EQ(hex(sentInAll()), hex(concat({batch(0x11), request(0x12, 4), request(0x12, 4), batch(0x11, true),
                                            request(0x13, 6)})));
}

// ---- registration operations --------------------------------------------------------------

TEST_F(BatchExecution, RegistrationOperationsThatSendNothing)
{
    // One reply is enough for the whole test, as the first registration of g is its sole exchange.
    peer.script().reply(okWithID(4));
    connect();
    MultiGetter& empty = x.createMultiGetter();
    // Registering a batch without entries returns quietly and leaves it unregistered.
    empty.registerInXPlane();
    EXPECT_FALSE(empty.isRegistered());

    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    // Without a registration, both forms of unregistering have nothing to do, and the safe one
    // reports success. Reregistering does not create a first registration either.
    g.unregisterFromXPlane();
    EXPECT_TRUE(g.unregisterSafelyFromXPlane());
    g.reregisterInXPlane();
    EXPECT_FALSE(g.isRegistered());

    g.registerInXPlane();
    // The batch is registered and unchanged, so the second call keeps ID 4 and sends nothing.
    g.registerInXPlane();
    EXPECT_EQ(g.getRegistrationID(), 4);

    g.forgetRegistration();
    EXPECT_FALSE(g.isRegistered());
    // Destruction sends no unregistration either, since the ID was forgotten.
    EXPECT_TRUE(x.destroyMultiBuffer(g));
    EXPECT_TRUE(x.destroyMultiBuffer(empty));
    const Bytes reg = intBatch(0x11, {"a"});
    EXPECT_EQ(hex(sentInAll()), hex(reg));
}

TEST_F(BatchExecution, RefusedUnregistration)
{
    peer.script()
        .reply(okWithID(4))
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF))
        .reply(ByteWriter().u8(RESULT_INVALID_ID))
        .reply(ByteWriter().u8(0).i32(11));
    connect();
    MultiSetter& s = x.createMultiSetter();
    s.addInt("a");
    s.registerInXPlane();
    // A single result frame: no position follows RESULT_UNKNOWN_DATAREF.
    ProtocolException e = expectThrow<ProtocolException>([&] { s.unregisterFromXPlane(); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::UNKNOWN_DATAREF);
    EXPECT_FALSE(e.hasParameter());
    EXPECT_EQ(s.getRegistrationID(), 4);

    // The safe form reports the refusal as false instead of throwing. It also gives up the ID,
    // where the throwing form above kept it for another try.
    EXPECT_FALSE(s.unregisterSafelyFromXPlane());
    EXPECT_EQ(s.getRegistrationID(), -1);
    EXPECT_EQ(x.getInt("next"), 11);

    const Bytes reg = intBatch(0x21, {"a"});
    EXPECT_EQ(hex(sentInAll()), hex(concat({reg, request(0x22, 4), request(0x22, 4),
                                            ByteWriter().u8(0x01).text("next").u8(TYPE_INT)})));
}

TEST_F(BatchExecution, ReregistrationRegistersAnewOrKeepsTheOldID)
{
    // Each reply answers a full registration; the third refuses it at position 0.
    peer.script()
        .reply(okWithID(4))
        .reply(okWithID(5))
        .reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(0));
    connect();
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    g.registerInXPlane();
    // Sends the specification again without unregistering ID 4 first, as the three equal messages
    // at the end show.
    g.reregisterInXPlane();
    EXPECT_EQ(g.getRegistrationID(), 5);
    ProtocolException e = expectThrow<ProtocolException>([&] { g.reregisterInXPlane(); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::UNKNOWN_DATAREF);
    EXPECT_EQ(e.getParameter(), 0);
    // A refused reregistration leaves the previous ID in place.
    EXPECT_EQ(g.getRegistrationID(), 5);
    g.forgetRegistration();
    const Bytes reg = intBatch(0x11, {"a"});
    EXPECT_EQ(hex(sentInAll()), hex(concat({reg, reg, reg})));
}

TEST_F(BatchExecution, DestroyingARegisteredBatchUnregistersIt)
{
    // Three registrations, then the unregistration of the getter, which succeeds, and that of the
    // setter, which is refused.
    peer.script()
        .reply(okWithID(4))
        .reply(okWithID(5))
        .reply(okWithID(6))
        .reply(ok)
        .reply(ByteWriter().u8(RESULT_INVALID_ID));
    connect();
    MultiGetter& g = x.createMultiGetter();
    MultiSetter& s = x.createMultiSetter();
    MultiGetter& forgotten = x.createMultiGetter();
    // The casts give the list one element type, as getters and setters differ.
    for (MultiBuffer* b : {static_cast<MultiBuffer*>(&g), static_cast<MultiBuffer*>(&s),
                           static_cast<MultiBuffer*>(&forgotten)}) {
        b->addInt("a");
        b->registerInXPlane();
    }
    EXPECT_TRUE(x.destroyMultiBuffer(g));
    // A refused unregistration is swallowed.
    EXPECT_TRUE(x.destroyMultiBuffer(s));
    // This batch held ID 6. Once forgotten it is destroyed without a message, so no request for 6
    // is among the sent bytes.
    forgotten.forgetRegistration();
    EXPECT_TRUE(x.destroyMultiBuffer(forgotten));

    const Bytes getter = intBatch(0x11, {"a"});
    const Bytes setter = intBatch(0x21, {"a"});
    EXPECT_EQ(hex(sentInAll()), hex(concat({getter, setter, getter, request(0x12, 4), request(0x22, 5)})));
}

TEST_F(BatchExecution, NotConnectedBatchesWriteNothing)
{
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    EXPECT_THROW(g.registerInXPlane(), NotConnectedException);
    EXPECT_THROW(g.execute(), NotConnectedException);
    MultiSetter& s = x.createMultiSetter();
    // Even a batch without entries needs a connection to execute.
    EXPECT_THROW(s.execute(), NotConnectedException);
    EXPECT_FALSE(g.isRegistered());
    // None of the calls opened a connection on its own.
    EXPECT_EQ(peer.connections(), 0u);
}

TEST_F(BatchExecution, RegisteredBatchAfterDisconnect)
{
    peer.script().reply(okWithID(4)).reply(okWithID(5));
    connect();
    MultiGetter& g = x.createMultiGetter();
    MultiSetter& s = x.createMultiSetter();
    g.addInt("a");
    s.addInt("a");
    g.registerInXPlane();
    s.registerInXPlane();
    // Collecting the sent bytes leaves x disconnected, so the calls below run without a
    // connection.
    const Bytes sent = sentInAll();

    EXPECT_THROW(g.execute(), NotConnectedException);
    EXPECT_THROW(g.unregisterFromXPlane(), NotConnectedException);
    // The failed unregistration keeps the ID, and so does the failed execution of the changed
    // batch below.
    EXPECT_EQ(g.getRegistrationID(), 4);
    g.addInt("b");
    EXPECT_THROW(g.execute(), NotConnectedException);
    EXPECT_EQ(g.getRegistrationID(), 4);
    // The safe form gives the ID up although nothing could be sent, and returns false to say so.
    EXPECT_FALSE(g.unregisterSafelyFromXPlane());
    EXPECT_FALSE(g.isRegistered());
    // Its unregistration fails unsent and is swallowed.
    EXPECT_TRUE(x.destroyMultiBuffer(s));
    EXPECT_EQ(hex(sent), hex(concat({intBatch(0x11, {"a"}), intBatch(0x21, {"a"})})));
}

TEST_F(BatchExecution, RegistrationWhoseIDIsCutOff)
{
    MultiGetter& g = x.createMultiGetter();
    g.addInt("a");
    // The result byte reports success but just two of the four ID bytes follow. The success alone
    // must not mark the batch as registered.
    peer.script().awaitBytes(intBatch(0x11, {"a"}).size()).reply(ByteWriter().u8(0).u8(7).u8(0)).close();
    connect();
    IOException e = expectThrow<IOException>([&] { g.registerInXPlane(); });
    EXPECT_EQ(e.getErrorCode(), codes::closedTCP);
    EXPECT_FALSE(g.isRegistered());
}

// Padding between areas never travels: a setter sends each area's bytes
// and a getter reads them back into place.
TEST_F(BatchExecution, PaddingStaysOffTheWire)
{
    // The replies answer an unregistered execution, the registration with ID 3 and the execution
    // by that ID; the last one is spare.
    peer.script().reply(ok).reply(okWithID(3)).reply(ok).reply(ok);
    connect();
    MultiSetter& s = x.createMultiSetter();
    s.addByteArray("b", 1, 0);
    s.addInt("i");
    s.addByteArray("c", 2, 0);
    s.addFloatArray("e", 0, 0);
    s.addDouble("d");
    s.addFloat("f");
    // The entries before the double hold 1 + 4 + 2 = 7 bytes, yet it starts at 16. The other 9
    // bytes are padding, which would show up in the sent bytes if the buffer were written as one
    // block.
    ASSERT_EQ(s.getDataRef(4).dataOffset, 16u);
    const unsigned char b[] = {0xb1};
    const unsigned char c[] = {0xc1, 0xc2};
    s.setByteArray(0, b, 1, 0);
    s.setInt(1, 0x11121314);
    s.setByteArray(2, c, 2, 0);
    s.setDouble(4, 1.0);
    s.setFloat(5, -1.0f);
    s.execute();
    s.registerInXPlane();
    s.execute();

    ByteWriter batch;
    batch.i32(6);
    entryFields(batch, "b", TYPE_BYTE_ARRAY, 1, 0);
    entryFields(batch, "i", TYPE_INT);
    entryFields(batch, "c", TYPE_BYTE_ARRAY, 2, 0);
    entryFields(batch, "e", TYPE_FLOAT_ARRAY, 0, 0);
    entryFields(batch, "d", TYPE_DOUBLE);
    entryFields(batch, "f", TYPE_FLOAT);
    ByteWriter unregistered;
    unregistered.u8(0x04).i32(6);
    entryFields(unregistered, "b", TYPE_BYTE_ARRAY, 1, 0).u8(0xb1);
    entryFields(unregistered, "i", TYPE_INT).i32(0x11121314);
    entryFields(unregistered, "c", TYPE_BYTE_ARRAY, 2, 0).u8(0xc1).u8(0xc2);
    // An empty array sends its name, type, length and offset, and no value bytes.
    entryFields(unregistered, "e", TYPE_FLOAT_ARRAY, 0, 0);
    entryFields(unregistered, "d", TYPE_DOUBLE).f64(1.0);
    entryFields(unregistered, "f", TYPE_FLOAT).f32(-1.0f);
    // After the command and the ID come 1 + 4 + 2 + 8 + 4 = 19 bytes of values, packed without
    // gaps.
    const Bytes registered =
        ByteWriter().u8(0x23).i32(3).u8(0xb1).i32(0x11121314).u8(0xc1).u8(0xc2).f64(1.0).f32(-1.0f);
    EXPECT_EQ(hex(sentInAll()), hex(concat({unregistered, ByteWriter().u8(0x21), batch, registered})));
}

TEST_F(BatchExecution, GetterReadsAroundPaddingAndEmptyArrays)
{
    // Counts 1, 0 and 2 precede the arrays in the reply; the 0 is all that arrives for the empty
    // one. The values have to land at their padded places although they arrive without gaps.
    peer.script().reply(
        ByteWriter().u8(0).i32(1).u8(0xb1).i32(0x11121314).i32(0).i32(2).u8(0xc1).u8(0xc2).f64(1.0).f32(-1.0f));
    connect();
    MultiGetter& g = x.createMultiGetter();
    g.addByteArray("b", 1, 0);
    g.addInt("i");
    g.addFloatArray("e", 0, 0);
    g.addByteArray("c", 2, 0);
    g.addDouble("d");
    g.addFloat("f");
    g.execute();
    EXPECT_EQ(g.getByteArray(0, 0)[0], 0xb1);
    EXPECT_EQ(g.getInt(1), 0x11121314);
    EXPECT_EQ(g.getString(3, 0), "\xc1\xc2");
    EXPECT_EQ(g.getDouble(4), 1.0);
    EXPECT_EQ(g.getFloat(5), -1.0f);
}

} // namespace
