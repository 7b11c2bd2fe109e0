// A peer that stops in the middle of an answer, and arguments that cannot be
// sent at all.

#include "WireFixture.h"

#include "client/object/detail/Allocation.h"

#include <tarvo/Protocol.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using namespace tarvo;
using namespace tarvo::test;

namespace {

// ---- the peer closing mid-answer ---------------------------------------------------------------

struct Cut {
    // First half of the test name, so it has to be unique in the table and made of letters, digits
    // and underscores.
    const char* label;
    // Drops whatever it reads: the call has to throw, so a returned value would never be looked
    // at.
    std::function<void(XPlane&)> call;
    // Serves twice: its size tells the peer how long to wait before it answers, and its bytes are
    // compared with what arrived. Empty means the call only reads, and the peer answers at once.
    Bytes request;
    Bytes partialReply; // all the peer sends before it closes
};

// Lets GoogleTest name a case by its label in failure messages.
void PrintTo(const Cut& c, std::ostream* os) { *os << c.label; }

// A single-value request is the command, the name behind a length byte, and the type. get("i",
// TYPE_INT) gives 01 01 69 01.
Bytes get(const char* name, unsigned char type) { return ByteWriter().u8(COMMAND_GET_SINGLE).text(name).u8(type); }
// Array requests add two 32-bit fields to the single form, first the length, then the offset,
// which is zero in each case here. Caller-buffer getters put their room in the length, allocating
// getters and getString put -1.
Bytes getArray(const char* name, unsigned char type, std::int32_t length)
{
    return ByteWriter().raw(get(name, type)).i32(length).i32(0);
}

// Each entry ends the answer at a different read of the client, so a read that overlooks the close
// shows up under its own label. When a getter gains a further read, it needs an entry that stops
// inside it.
std::vector<Cut> cuts()
{
    std::vector<Cut> c;
    // The peer takes the request and closes without a byte, so already the read of the result
    // fails.
    c.push_back({"no_answer", [](XPlane& x) { x.getInt("i"); }, get("i", TYPE_INT), {}});
    c.push_back({"after_the_result", [](XPlane& x) { x.getInt("i"); }, get("i", TYPE_INT), fromHex("00")});
    c.push_back({"inside_an_int", [](XPlane& x) { x.getInt("i"); }, get("i", TYPE_INT), fromHex("00 01 02")});
    // Seven of the eight value bytes follow the result.
    c.push_back({"inside_a_double", [](XPlane& x) { x.getDouble("d"); }, get("d", TYPE_DOUBLE),
                 fromHex("00 01 02 03 04 05 06 07")});
    // The count is four bytes wide and only 04 00 arrives. Those two bytes must not be taken for a
    // count of 4.
    c.push_back({"inside_the_count", [](XPlane& x) { float d[4]; x.getFloatArray("f", d, 4, 0); },
                 getArray("f", TYPE_FLOAT_ARRAY, 4), fromHex("00 04 00")});
    // An array answer carries a count even when its result is an error. With the result alone the
    // answer is incomplete, so the close wins and the caller gets an IOException instead of a
    // ProtocolException.
    c.push_back({"error_result_without_its_count",
                 [](XPlane& x) { int d[4]; x.getIntArray("n", d, 4, 0); }, getArray("n", TYPE_INT_ARRAY, 4),
                 fromHex("02")});
    c.push_back({"inside_caller_buffer_elements", [](XPlane& x) { float d[4]; x.getFloatArray("f", d, 4, 0); },
                 getArray("f", TYPE_FLOAT_ARRAY, 4), ByteWriter().u8(0).i32(4).f32(1).f32(2)});
    // The peer announces nine elements for a room of two and sends three. The first two fit into
    // d, so the close comes while the surplus is being read off.
    c.push_back({"inside_elements_dropped_past_the_room",
                 [](XPlane& x) { unsigned char d[2]; x.getByteArray("b", d, 2, 0); }, getArray("b", TYPE_BYTE_ARRAY, 2),
                 ByteWriter().u8(0).i32(9).raw(fromHex("01 02 03"))});
    // 1000 ints would take 4000 bytes, and 40 arrive, which is ten elements. The delete[] matters
    // only if the getter returns after all, since the array then belongs to the caller.
    c.push_back({"inside_allocated_elements",
                 [](XPlane& x) {
                     std::size_t length = 0;
                     delete[] x.getIntArray("n", length, 0);
                 },
                 getArray("n", TYPE_INT_ARRAY, -1), ByteWriter().u8(0).i32(1000).zeros(40)});
    // The count announces 2 GiB less one byte, but only 3 MiB follow. The case expects the
    // IOException of the close, so a std::bad_alloc caused by the announced size would fail it.
    c.push_back({"inside_a_huge_announced_array",
                 [](XPlane& x) {
                     std::size_t length = 0;
                     delete[] x.getByteArray("b", length, 0);
                 },
                 getArray("b", TYPE_BYTE_ARRAY, -1), ByteWriter().u8(0).i32(0x7FFFFFFF).zeros(3 << 20)});
    c.push_back({"inside_a_string", [](XPlane& x) { x.getString("s", 0); }, getArray("s", TYPE_BYTE_ARRAY, -1),
                 ByteWriter().u8(0).i32(6).raw("abc", 3)});
    // A setter also waits for its result byte. The request went out whole, yet without that byte
    // the call must fail.
    c.push_back({"setter_without_answer", [](XPlane& x) { x.setInt("i", 5); },
                 ByteWriter().u8(COMMAND_SET_SINGLE).text("i").u8(TYPE_INT).i32(5), {}});
    // checkResult(true) sends nothing and only reads a result with a position behind it. The
    // request is therefore empty, and the peer closes after two bytes of the position.
    c.push_back({"batch_frame_inside_the_position", [](XPlane& x) { x.checkResult(true); }, {}, fromHex("02 03 00")});
    // Two of the three version numbers arrive complete, and the close hits the read of the third.
    c.push_back({"inside_the_versions",
                 [](XPlane& x) {
                     int a = 0, b = 0, v = 0;
                     x.getVersions(a, b, v);
                 },
                 fromHex("31"), ByteWriter().u8(0).i32(1).i32(2)});
    // Half of the four-byte count arrives. Besides the failure, this case checks that the caller's
    // states are still unchanged at that moment.
    c.push_back({"inside_the_hotkey_count",
                 [](XPlane& x) {
                     // Filled with a value the peer never sends, so that a write to the array can
                     // be seen.
                     unsigned char s[4] = {7, 7, 7, 7};
                     try {
                         x.queryHotkeys(s, 4);
                     } catch (...) {
                         EXPECT_EQ(hex(Bytes(s, s + 4)), "07 07 07 07") << "states touched before the count was in";
                         // The test body expects the exception itself, so it has to go on after
                         // the check.
                         throw;
                     }
                 },
                 fromHex("52"), fromHex("00 05 00")});
    c.push_back({"inside_the_hotkey_states",
                 [](XPlane& x) {
                     unsigned char s[4];
                     x.queryHotkeys(s, 4);
                 },
                 fromHex("52"), ByteWriter().u8(0).u32(4).raw(fromHex("01 01"))});
    // Nine states are announced for an array of one, and two arrive: the first fills s, the second
    // is surplus, and the stream ends inside that surplus.
    c.push_back({"inside_surplus_hotkey_states",
                 [](XPlane& x) {
                     unsigned char s[1];
                     x.queryHotkeys(s, 1);
                 },
                 fromHex("52"), ByteWriter().u8(0).u32(9).raw(fromHex("01 01"))});
    return c;
}

// GoogleTest sets the parameter before it constructs the fixture, which is why the constructor can
// already pass the transport on to PeerClient.
class PeerCloses : public ::testing::TestWithParam<std::tuple<Cut, Transport>>, public PeerClient {
protected:
    PeerCloses() : PeerClient(std::get<1>(GetParam())) {}
};

// Runs one cut and then checks the whole life of the failure: the first call reports the close,
// later calls repeat its code without using the socket, and only disconnect() followed by a new
// connect makes the object usable again.
TEST_P(PeerCloses, MidAnswerFailsTheStreamUntilDisconnect)
{
    const Cut& c = std::get<0>(GetParam());
    // Waiting for the full request before closing keeps the close from overtaking the client's
    // send, which could change both the bytes received and the place of the failure.
    peer.script(0).awaitBytes(c.request.size()).reply(c.partialReply).close();
    // Answers the second connection, which is opened at the end of the test.
    peer.script(1).reply(okInt(8));
    connect();

    // The two transports report a closed peer with their own codes, so the expected one comes from
    // the parameter.
    const unsigned long reset = codes::closed(std::get<1>(GetParam()));
    EXPECT_EQ(expectThrow<IOException>([&] { c.call(x); }).getErrorCode(), reset);
    // Once the script has finished, the received bytes are complete, and the next line can fetch
    // them with a zero timeout.
    ASSERT_TRUE(peer.waitFinished(0));
    EXPECT_EQ(hex(peer.received(0, std::chrono::milliseconds(0))), hex(c.request));

    // Failed, not disconnected: every request reports the same code and
    // touches the socket no more.
    CountedCalls counted;
    // A failed stream still counts as connected. isConnected() alone therefore does not tell
    // whether a request can succeed.
    EXPECT_TRUE(x.isConnected());
    EXPECT_EQ(expectThrow<IOException>([&] { x.getInt("i"); }).getErrorCode(), reset);
    EXPECT_EQ(expectThrow<IOException>([&] { x.setFloat("f", 1); }).getErrorCode(), reset);
    EXPECT_EQ(expectThrow<IOException>([&] { x.unregisterHotkeys(); }).getErrorCode(), reset);
    EXPECT_EQ(expectThrow<IOException>([&] { x.checkStream(); }).getErrorCode(), reset);
    // Calling connect() on a failed object neither throws nor repairs it: the same call still
    // reports the old code, and the counters below stay at zero.
    x.connect();
    EXPECT_EQ(expectThrow<IOException>([&] { c.call(x); }).getErrorCode(), reset);
    EXPECT_EQ(counted.sends(), 0);
    EXPECT_EQ(counted.receives(), 0);

    // Clears the failure. From here a request throws NotConnectedException instead of the
    // remembered code, and the fixture's connect() reaches script(1), which answers 8.
    x.disconnect();
    EXPECT_THROW(x.getInt("i"), NotConnectedException);
    connect();
    EXPECT_EQ(x.getInt("i"), 8);
}

// Runs each cut over both transports. The transport has to be part of the name, as two cases would
// otherwise share one label.
INSTANTIATE_TEST_SUITE_P(Wire, PeerCloses,
                         ::testing::Combine(::testing::ValuesIn(cuts()),
                                            ::testing::Values(Transport::TCP, Transport::Local)),
                         [](const ::testing::TestParamInfo<std::tuple<Cut, Transport>>& i) {
                             return std::string(std::get<0>(i.param).label) +
                                    (std::get<1>(i.param) == Transport::TCP ? "_TCP" : "_Local");
                         });

// Pins down what a caller sees of a getter that throws halfway: length already holds the announced
// count, while no array was handed over.
TEST_F(WireTcp, AllocatingGetterCutShortHasStoredTheCount)
{
    const Bytes request = getArray("n", TYPE_INT_ARRAY, -1);
    peer.script().awaitBytes(request.size()).reply(ByteWriter().u8(0).i32(1000).zeros(40)).close();
    connect();
    std::size_t length = 0;
    // A marker that is never dereferenced. It survives because a throwing call skips the
    // assignment.
    int* array = reinterpret_cast<int*>(1);
    EXPECT_THROW(array = x.getIntArray("n", length, 0), IOException);
    EXPECT_EQ(array, reinterpret_cast<int*>(1));
    // Only ten elements arrived, so after an exception length says nothing about usable data.
    EXPECT_EQ(length, 1000u);
}

// ---- memory running out while a reply is taken in ----------------------------------------------

// Makes the n-th allocation made while a reply is read fail, for one test.
class FailingAllocation {
public:
    // Writes state that lives outside this object, so a second one alive at the same time would
    // replace the setting of the first. The count n starts at 1.
    explicit FailingAllocation(std::size_t n) { tarvo::detail::allocationFaults() = {n, 0}; }
    // Runs also when an exception leaves the scope, so the fault cannot reach a later test.
    ~FailingAllocation() { tarvo::detail::allocationFaults() = {}; }
};

// One point at which memory runs out. What matters is whether the payload had been read completely
// by then, because that decides if the connection can still be used.
struct OutOfMemory {
    const char* label;
    std::int32_t count;       // floats in the reply
    std::size_t failing;      // which allocation fails
    bool streamFails;         // the reply was not all read when it failed
};

void PrintTo(const OutOfMemory& c, std::ostream* os) { *os << c.label; }

class MemoryRunsOut : public WireTcp, public ::testing::WithParamInterface<OutOfMemory> {};

// The getter has to pass std::bad_alloc on in each case. Afterwards the next request either gets
// its own answer or fails with the out-of-memory code, depending on how much of the reply was
// read.
TEST_P(MemoryRunsOut, MidReplyFailsTheStreamAfterwardsKeepsIt)
{
    const OutOfMemory& c = GetParam();
    const Bytes request = getArray("a", TYPE_FLOAT_ARRAY, -1);
    const Bytes next = ByteWriter().u8(COMMAND_GET_SINGLE).text("i").u8(TYPE_INT);
    // awaitBytes counts from the start of the connection, hence the sum of both sizes in the
    // second wait. When the stream has failed, the second request is never sent and the last reply
    // stays unused.
    peer.script()
        .awaitBytes(request.size())
        .reply(ByteWriter().u8(0).i32(c.count).zeros(static_cast<std::size_t>(c.count) * 4))
        .awaitBytes(request.size() + next.size())
        .reply(okInt(5));
    connect();
    {
        // Lives only in this block, so that the follow-up request below runs with allocation
        // working normally.
        FailingAllocation failing(c.failing);
        std::size_t length = 0;
        EXPECT_THROW(x.getFloatArray("a", length, 0), std::bad_alloc);
    }
    if (c.streamFails) {
        // The rest of the payload would otherwise be read as the next answer.
        EXPECT_EQ(expectThrow<IOException>([&] { x.getInt("i"); }).getErrorCode(),
                  nubo::io::DataStream::outOfMemoryError());
        // Only the first request may have gone out: the failed stream refuses the second before
        // sending it.
        EXPECT_EQ(hex(sentInAll()), hex(request));
    } else {
        // The whole payload was taken in before the failure, so the next byte on the stream is the
        // result of this request.
        EXPECT_EQ(x.getInt("i"), 5);
    }
}

// 300000 floats are 1200000 bytes, enough for the getter to allocate in several steps: its second
// allocation fails with payload still unread, its third when everything is in. These numbers
// follow the way the getter grows its memory and have to move with it.
INSTANTIATE_TEST_SUITE_P(Wire, MemoryRunsOut,
                         ::testing::Values(OutOfMemory{"small_array", 10, 1, true},
                                           OutOfMemory{"large_array_growing", 300000, 2, true},
                                           OutOfMemory{"large_array_all_read", 300000, 3, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- arguments that cannot be sent ------------------------------------------------------------

enum class Refusal { Invalid, OutOfRange };

struct Refused {
    const char* label;
    std::function<void(XPlane&)> call;
    // Selects the standard exception expected: std::invalid_argument for null pointers,
    // std::out_of_range for sizes and offsets that do not fit the 32-bit field.
    Refusal kind;
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.label; }

constexpr std::size_t tooLarge = std::size_t(1) << 31; // INT32_MAX + 1
// Cut to 32 bits this becomes 0, and wraps + 2 becomes 2. A range check made after the conversion
// would let both pass, so these cases demand a check on the full value.
constexpr std::size_t wraps = std::size_t(1) << 32;    // low 32 bits all zero

std::vector<Refused> refusals()
{
    // Static because the lambdas capture nothing and run long after this function has returned.
    static float f[2];
    static int n[2];
    static unsigned char b[2];
    static const unsigned short codes[2] = {1, 2};
    const Refusal inv = Refusal::Invalid;
    const Refusal range = Refusal::OutOfRange;
    // The buffers hold two elements although some calls claim billions. That works only because
    // the refusal has to come before any element is read or written.
    return {
        {"getInt_null_name", [](XPlane& x) { x.getInt(nullptr); }, inv},
        {"getFloat_null_name", [](XPlane& x) { x.getFloat(nullptr); }, inv},
        {"getDouble_null_name", [](XPlane& x) { x.getDouble(nullptr); }, inv},
        {"getFloatArray_null_name", [](XPlane& x) { x.getFloatArray(nullptr, f, 2, 0); }, inv},
        {"getIntArray_null_dest", [](XPlane& x) { x.getIntArray("a", nullptr, 2, 0); }, inv},
        {"getByteArray_length_too_large", [](XPlane& x) { x.getByteArray("a", b, tooLarge, 0); }, range},
        {"getFloatArray_length_wraps", [](XPlane& x) { x.getFloatArray("a", f, wraps + 2, 0); }, range},
        {"getIntArray_offset_too_large", [](XPlane& x) { x.getIntArray("a", n, 2, tooLarge); }, range},
        {"getByteArrayNew_null_name",
         [](XPlane& x) {
             std::size_t l = 0;
             delete[] x.getByteArray(nullptr, l, 0);
         },
         inv},
        {"getFloatArrayNew_offset_wraps",
         [](XPlane& x) {
             std::size_t l = 0;
             delete[] x.getFloatArray("a", l, wraps);
         },
         range},
        {"getIntArrayNew_offset_max",
         [](XPlane& x) {
             // All bits set, which would turn into -1 in a signed 32-bit field.
             std::size_t l = 0;
             delete[] x.getIntArray("a", l, ~std::size_t(0));
         },
         range},
        {"getString_null_name", [](XPlane& x) { x.getString(nullptr, 0); }, inv},
        {"getString_offset_too_large", [](XPlane& x) { x.getString("s", tooLarge); }, range},
        {"setInt_null_name", [](XPlane& x) { x.setInt(nullptr, 1); }, inv},
        {"setFloat_null_name", [](XPlane& x) { x.setFloat(nullptr, 1); }, inv},
        {"setDouble_null_name", [](XPlane& x) { x.setDouble(nullptr, 1); }, inv},
        {"setFloatArray_null_values", [](XPlane& x) { x.setFloatArray("a", nullptr, 1, 0); }, inv},
        {"setIntArray_null_name", [](XPlane& x) { x.setIntArray(nullptr, n, 2, 0); }, inv},
        {"setIntArray_length_too_large", [](XPlane& x) { x.setIntArray("a", n, tooLarge, 0); }, range},
        {"setByteArray_offset_wraps", [](XPlane& x) { x.setByteArray("a", b, 2, wraps); }, range},
        {"setByteArray_length_max", [](XPlane& x) { x.setByteArray("a", b, ~std::size_t(0), 0); }, range},
        {"setString_null_value", [](XPlane& x) { x.setString("s", nullptr, 3, 0); }, inv},
        {"setString_null_name", [](XPlane& x) { x.setString(nullptr, "abc", 3, 0); }, inv},
        {"setString_length_too_large", [](XPlane& x) { x.setString("s", "abc", tooLarge, 0); }, range},
        {"setString_offset_wraps", [](XPlane& x) { x.setString("s", "abc", 3, wraps); }, range},
        {"saveSituation_null_path", [](XPlane& x) { x.saveSituation(nullptr); }, inv},
        {"showMessage_null_text", [](XPlane& x) { x.showMessage(nullptr, 1.0f); }, inv},
        {"registerHotkeys_null_codes", [](XPlane& x) { x.registerHotkeys(nullptr, 1); }, inv},
        {"registerHotkeys_count_too_large", [](XPlane& x) { x.registerHotkeys(codes, tooLarge); }, range},
        {"queryHotkeys_null_states", [](XPlane& x) { x.queryHotkeys(nullptr, 2); }, inv},
    };
}

class RefusedArguments : public WireTcp, public ::testing::WithParamInterface<Refused> {};

// Calls with a bad argument and then makes a proper request on the same connection. The peer has a
// single answer ready, so a refused call that sent or read anything would disturb the check that
// follows.
TEST_P(RefusedArguments, ThrowBeforeAnyByteAndKeepTheStream)
{
    const Refused& r = GetParam();
    peer.script().reply(okInt(4));
    connect();
    try {
        r.call(x);
        // Reached only when the call returns, meaning the argument was taken.
        ADD_FAILURE() << "accepted";
    } catch (const tarvo::Exception& e) {
        // This handler stands first because handlers are tried in order: one of the library's own
        // exceptions is reported here even if it also matched a standard type below.
        ADD_FAILURE() << "reported as a connection failure: " << e.what();
    } catch (const std::invalid_argument&) {
        EXPECT_EQ(r.kind, Refusal::Invalid);
    } catch (const std::out_of_range&) {
        EXPECT_EQ(r.kind, Refusal::OutOfRange);
    }
    EXPECT_EQ(x.getInt("ok"), 4);
    // The total must be the request for "ok" alone, which shows that not even the command byte of
    // the refused call was sent.
    EXPECT_EQ(hex(sentInAll()), hex(get("ok", TYPE_INT)));
}

INSTANTIATE_TEST_SUITE_P(Wire, RefusedArguments, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refused>& i) { return std::string(i.param.label); });

} // namespace
