// The flat functions beyond the documented set: a local channel of another
// name, releasing allocated arrays, why the last connect failed, connecting
// within a limit, and what the last refusal named.

#include "FlatFixture.h"

#include "support/RefusingPort.h"
#include "support/SystemCodes.h"

#include <tarvo/Exceptions.h>

#include <functional>
#include <string>
#include <thread>

using namespace tarvo::test;

namespace {

// Provokes failures through the flat interface and reads back what was recorded about them, and at
// the end releases arrays the interface allocated. A failed connect leaves its reason in a record
// kept per thread, since it has no handle to hold it, while a failed request leaves its reason on
// the handle. A successful connect empties the first record, tarvo_clear_last_error the second.
// Peers answer from scripts whose byte counts run on through a connection, so requests must follow
// script order.
struct ConnectError {
    int code;
    int subCode;
    std::string text; // "" for none
};

// The sub-code starts at an unlikely value so that a call which leaves it unwritten fails the
// comparisons. A null text becomes an empty string, and the copy lets a caller keep the result
// across later connects.
ConnectError lastConnectError()
{
    int subCode = -12345;
    int code = tarvo_get_last_connect_error(&subCode);
    const char* text = tarvo_get_last_connect_error_string();
    return {code, subCode, text != nullptr ? text : ""};
}

using FlatConnectLocal = FlatTest;

TEST_F(FlatConnectLocal, ReachesTheNamedChannelAndCarriesRequests)
{
    ScriptedPeer local(ScriptedPeer::Transport::Local);
    local.setConnectionDeadline(std::chrono::seconds(10));
    local.script().awaitBytes(3).reply(ByteWriter().u8(0).i32(31));
    int h = tarvo_connect_local(local.channel().c_str());
    ASSERT_GE(h, 0);
    opened.push_back(h);
    int value = 0;
    EXPECT_EQ(tarvo_get_int(&value, h, "x"), 0);
    EXPECT_EQ(value, 31);
    EXPECT_EQ(hex(sentInAll(h, local)), hex(ByteWriter().u8(0x01).text("x").u8(0x01)));
    expectNoError(h);
}

// A destroyed handle's number is given out again, so the number seen first must come back at the
// end; had one of the four refused names used it up, open() would return another.
TEST_F(FlatConnectLocal, RefusedNamesConsumeNoHandleAndSayWhy)
{
    int first = open();
    destroy(first);
    std::string unserved = "tarvo-unserved-" + std::to_string(peer.port());
    std::string tooLong(300, 'n');
    struct {
        const char* what;
        const char* name;
        int code;
        int subCode;
    } cases[] = {
        {"null", nullptr, TARVO_ERROR_OTHER, 0},
        {"empty", "", TARVO_ERROR_OTHER, 0},
        {"too long", tooLong.c_str(), TARVO_ERROR_IO, static_cast<int>(codes::nameTooLong)},
        {"nobody serves it", unserved.c_str(), TARVO_ERROR_IO, static_cast<int>(codes::unservedLocal)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tarvo_connect_local(c.name), -1);
        ConnectError e = lastConnectError();
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.subCode, c.subCode);
        EXPECT_FALSE(e.text.empty());
        if (c.code == TARVO_ERROR_IO) {
            EXPECT_EQ(e.text, tarvo::IOException(static_cast<unsigned long>(c.subCode)).what());
        }
    }
    EXPECT_EQ(open(), first) << "no handle was consumed";
}

// ---- why the last connect failed ----------------------------------------------------

using FlatConnectError = FlatTest;

// Every row ends with a successful open, which empties the record, so the next row's values can't
// be left over from the one before. I/O failures carry a system code as sub-code, while null
// addresses give TARVO_ERROR_OTHER and 0.
TEST_F(FlatConnectError, EachConnectFunctionRecordsItsFailureAndASuccessClearsIt)
{
    RefusingPort refusing;
    const int refused = static_cast<int>(codes::refusedTCP);
    struct {
        const char* what;
        std::function<int()> connect;
        int code;
        int subCode;
    } failures[] = {
        {"refused port", [&] { return tarvo_connect_tcp_port("127.0.0.1", refusing.port()); }, TARVO_ERROR_IO,
         refused},
        {"no address", [&] { return tarvo_connect_tcp_port("255.255.255.255", peer.port()); }, TARVO_ERROR_IO,
         static_cast<int>(codes::noAddress)},
        {"null address", [] { return tarvo_connect_tcp(nullptr); }, TARVO_ERROR_OTHER, 0},
        {"null address with port", [&] { return tarvo_connect_tcp_port(nullptr, peer.port()); },
         TARVO_ERROR_OTHER, 0},
    };
    for (auto& f : failures) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(f.connect(), -1);
        ConnectError e = lastConnectError();
        EXPECT_EQ(e.code, f.code);
        EXPECT_EQ(e.subCode, f.subCode);
        EXPECT_FALSE(e.text.empty());
        EXPECT_EQ(tarvo_get_last_connect_error(nullptr), f.code) << "a null sub-code pointer is fine";

        // A success clears it, and a failed one afterwards records anew.
        open();
        e = lastConnectError();
        EXPECT_EQ(e.code, TARVO_ERROR_NONE);
        EXPECT_EQ(e.subCode, 0);
        EXPECT_EQ(e.text, "");
        EXPECT_EQ(tarvo_get_last_connect_error_string(), nullptr);
    }
}

// The second thread has made no connect, so it must see no error even though this thread's failed;
// a record shared by the process would show it TARVO_ERROR_IO. The last check makes sure that
// reading from elsewhere did not clear this thread's record.
TEST_F(FlatConnectError, IsKeptPerThread)
{
    RefusingPort refusing;
    EXPECT_EQ(tarvo_connect_tcp_port("127.0.0.1", refusing.port()), -1);
    int elsewhere = -1;
    std::thread([&] { elsewhere = tarvo_get_last_connect_error(nullptr); }).join();
    EXPECT_EQ(elsewhere, TARVO_ERROR_NONE);
    EXPECT_EQ(tarvo_get_last_connect_error(nullptr), TARVO_ERROR_IO);
}

TEST_F(FlatConnectError, FailuresOfRequestsLeaveItAlone)
{
    RefusingPort refusing;
    EXPECT_EQ(tarvo_connect_tcp_port("127.0.0.1", refusing.port()), -1);
    // Closing after the request has arrived makes the get fail on an established connection, so
    // the failure belongs to the handle's record and not to the connect's.
    peer.script().awaitBytes(3).close();
    int h = open();
    int v = 0;
    EXPECT_EQ(tarvo_get_int(&v, h, "x"), -1);
    EXPECT_EQ(tarvo_get_last_connect_error(nullptr), TARVO_ERROR_NONE) << "cleared by the successful open only";
    EXPECT_EQ(tarvo_get_last_error(h, nullptr), TARVO_ERROR_IO);
}

// ---- time limit ---------------------------------------------------------------------------

using FlatTimeout = FlatTest;

TEST_F(FlatTimeout, ExpiredLimitIsRecordedAsATransportFailure)
{
    const unsigned long timedOut = codes::timedOut(ScriptedPeer::Transport::TCP);
    peer.script().awaitBytes(3); // never answers
    int h = open();
    EXPECT_EQ(tarvo_set_timeout(h, 150), 0);
    // Because the -1 is refused, the 150 ms set before still applies and ends the get; without a
    // limit it would wait on a peer that never replies.
    EXPECT_EQ(tarvo_set_timeout(h, -1), -1) << "refused, the limit stays";
    int v = 5;
    EXPECT_EQ(tarvo_get_int(&v, h, "x"), -1);
    EXPECT_EQ(v, 5);
    expectError(h, TARVO_ERROR_IO, static_cast<int>(timedOut), tarvo::IOException(timedOut).what());
    tarvo_clear_last_error(h);
    // Clearing the error empties the record but does not revive the connection: after a timeout
    // the next request fails and records TARVO_ERROR_IO again.
    EXPECT_EQ(tarvo_set_int(h, "x", 1), -1) << "the connection stays failed";
    EXPECT_EQ(tarvo_get_last_error(h, nullptr), TARVO_ERROR_IO);
}

TEST_F(FlatTimeout, InvalidHandlesAndNegativeValuesAreRefusedUnrecorded)
{
    int h = open();
    // Opened while h is held, so its number differs from h. No open may come between the destroy
    // and the loop, since it could be given the released number and make it valid again.
    int released = open(other);
    destroy(released);
    for (int handle : {-1, released, 1 << 20})
        EXPECT_EQ(tarvo_set_timeout(handle, 100), -1) << handle;
    EXPECT_EQ(tarvo_set_timeout(h, -1), -1);
    EXPECT_EQ(tarvo_set_timeout(h, 0), 0);
    expectNoError(h);
    EXPECT_TRUE(sentInAll(h, peer).empty());
}

class FlatConnectWithin : public FlatTest, public ::testing::WithParamInterface<ScriptedPeer::Transport> {
protected:
    bool local() const { return GetParam() == ScriptedPeer::Transport::Local; }
    int connectWithin(const ScriptedPeer& p, int milliseconds)
    {
        int h = local() ? tarvo_connect_local_timeout(p.channel().c_str(), milliseconds)
                        : tarvo_connect_tcp_port_timeout("127.0.0.1", p.port(), milliseconds);
        if (h >= 0)
            opened.push_back(h);
        return h;
    }
};

TEST_P(FlatConnectWithin, TheConnectionKeepsTheLimitForItsRequests)
{
    ScriptedPeer silent(GetParam());
    silent.setConnectionDeadline(std::chrono::seconds(10));
    silent.script().awaitBytes(3); // never answers
    // The limit is given at the connect alone, with no tarvo_set_timeout afterwards, so the
    // expected timeout shows that the connection took the 150 ms over.
    int h = connectWithin(silent, 150);
    ASSERT_GE(h, 0);
    EXPECT_EQ(tarvo_get_last_connect_error(nullptr), TARVO_ERROR_NONE);
    int v = 5;
    EXPECT_EQ(tarvo_get_int(&v, h, "x"), -1);
    const unsigned long timedOut = codes::timedOut(GetParam());
    expectError(h, TARVO_ERROR_IO, static_cast<int>(timedOut), tarvo::IOException(timedOut).what());
}

TEST_P(FlatConnectWithin, ZeroIsNoLimit)
{
    ScriptedPeer p(GetParam());
    p.setConnectionDeadline(std::chrono::seconds(10));
    // The reply comes 300 ms after the request, so a zero taken as an already expired limit would
    // fail the get before the 8 arrives.
    p.script().awaitBytes(3).pause(std::chrono::milliseconds(300)).reply(ByteWriter().u8(0).i32(8));
    int h = connectWithin(p, 0);
    ASSERT_GE(h, 0);
    int v = 0;
    EXPECT_EQ(tarvo_get_int(&v, h, "x"), 0);
    EXPECT_EQ(v, 8);
    expectNoError(h);
}

TEST_P(FlatConnectWithin, RefusedArgumentsConsumeNoHandleAndSayWhy)
{
    ScriptedPeer p(GetParam());
    int first = open();
    destroy(first);
    EXPECT_EQ(connectWithin(p, -1), -1);
    EXPECT_EQ(lastConnectError().code, TARVO_ERROR_OTHER);
    EXPECT_FALSE(lastConnectError().text.empty());
    int nullName = local() ? tarvo_connect_local_timeout(nullptr, 100)
                           : tarvo_connect_tcp_port_timeout(nullptr, p.port(), 100);
    EXPECT_EQ(nullName, -1);
    EXPECT_EQ(lastConnectError().code, TARVO_ERROR_OTHER);
    if (local()) {
        EXPECT_EQ(tarvo_connect_local_timeout("", 100), -1);
        EXPECT_EQ(lastConnectError().code, TARVO_ERROR_OTHER);
    }
    // The refusals come before any connection is made, so p sees none; the opens here go to the
    // fixture's own peer and do not count.
    EXPECT_EQ(p.connections(), 0u);
    EXPECT_EQ(open(), first) << "no handle was consumed";
}

INSTANTIATE_TEST_SUITE_P(Flat, FlatConnectWithin,
                         ::testing::Values(ScriptedPeer::Transport::TCP, ScriptedPeer::Transport::Local),
                         [](const ::testing::TestParamInfo<ScriptedPeer::Transport>& info) {
                             return std::string(info.param == ScriptedPeer::Transport::Local ? "Local" : "TCP");
                         });

// ---- what the last refusal named ------------------------------------------------------------

using FlatRefusal = FlatTest;

// What a refusal named: the zero-based place of the refused entry in its batch, and the result
// code. A field is -1 when there is nothing to name, so -1 and 3 is a single get refused with 3,
// and 1 and 2 a batch whose second entry was refused with 2.
struct Named {
    int position;
    int result;
};

Named named(int h) { return {tarvo_get_last_error_position(h), tarvo_get_last_error_result(h)}; }

void expectNamed(int h, int position, int result)
{
    Named n = named(h);
    EXPECT_EQ(n.position, position);
    EXPECT_EQ(n.result, result);
}

// The script's counts are running totals: 3 for the first get, 3 + 11 = 14 after the execute, then
// 17 and 20 after two more gets, and so on to 45. The batch is never registered, so an execute
// adds 11 again each time. Reordering calls or changing a name's length shifts the later totals.
TEST_F(FlatRefusal, PositionAndResultFollowTheLastError)
{
    // A single get is 3 bytes here, an unregistered execute of the batch 11.
    peer.script()
        .awaitBytes(3)
        .reply(ByteWriter().u8(0x03))
        .awaitBytes(14)
        .reply(ByteWriter().u8(0x02).i32(1))
        .awaitBytes(17)
        .reply(ByteWriter().u8(0).i32(4))
        .awaitBytes(20)
        .reply(ByteWriter().u8(42))
        .awaitBytes(31)
        .reply(ByteWriter().u8(0x02).i32(0))
        .awaitBytes(34)
        .reply(ByteWriter().u8(0x02))
        .awaitBytes(45)
        .reply(ByteWriter().u8(0x02).i32(1));
    int h = open();
    expectNamed(h, -1, -1);
    int b = tarvo_multi_create_getter(h);
    ASSERT_EQ(tarvo_multi_add_int(b, "i"), 0);
    ASSERT_EQ(tarvo_multi_add_int(b, "j"), 1);
    int v = 0;

    EXPECT_EQ(tarvo_get_int(&v, h, "x"), -1);
    expectNamed(h, -1, 3);
    EXPECT_EQ(tarvo_multi_execute(b), -1);
    expectNamed(h, 1, 2);
    EXPECT_EQ(tarvo_get_int(&v, h, "x"), 0);
    expectNamed(h, 1, 2); // a success keeps the last error
    EXPECT_EQ(tarvo_get_int(&v, h, "x"), -1);
    expectNamed(h, -1, 255); // past the defined codes
    EXPECT_EQ(tarvo_multi_execute(b), -1);
    expectNamed(h, 0, 2);
    tarvo_clear_last_error(h);
    expectNamed(h, -1, -1);
    EXPECT_EQ(tarvo_get_int(&v, h, "x"), -1);
    expectNamed(h, -1, 2); // a single refusal names no entry, even with code 2
    EXPECT_EQ(tarvo_multi_execute(b), -1);
    expectNamed(h, 1, 2);

    // Another kind of failure names nothing.
    EXPECT_EQ(tarvo_multi_get_int(&v, b, 7), -1);
    // Index 7 is outside the batch's two entries. This failure and the one after the disconnect
    // are not refusals by the peer, yet they replace the last error, so the earlier 1 and 2 must
    // be gone.
    EXPECT_EQ(tarvo_get_last_error(h, nullptr), TARVO_ERROR_INVALID_ID);
    expectNamed(h, -1, -1);
    EXPECT_EQ(tarvo_disconnect(h), 0);
    EXPECT_EQ(tarvo_multi_execute(b), -1);
    EXPECT_EQ(tarvo_get_last_error(h, nullptr), TARVO_ERROR_NOT_CONNECTED);
    expectNamed(h, -1, -1);
}

TEST_F(FlatRefusal, InvalidHandlesGiveMinusOne)
{
    int released = open(other);
    destroy(released);
    for (int handle : {-1, released, 1 << 20}) {
        EXPECT_EQ(tarvo_get_last_error_position(handle), -1) << handle;
        EXPECT_EQ(tarvo_get_last_error_result(handle), -1) << handle;
    }
}

// ---- releasing allocated arrays ----------------------------------------------------------

using FlatFree = FlatTest;

TEST_F(FlatFree, ReleasesEveryKindOfAllocatedArray)
{
    // Each request is 18 bytes. Under the sanitizers a mismatched or double
    // release fails this test.
    peer.script()
        .awaitBytes(18)
        .reply(ByteWriter().u8(0).i32(2).f32(1.5f).f32(-2.0f))
        .awaitBytes(36)
        .reply(ByteWriter().u8(0).i32(1).i32(9))
        .awaitBytes(54)
        .reply(ByteWriter().u8(0).i32(3).raw("abc", 3))
        .awaitBytes(72)
        .reply(ByteWriter().u8(0).i32(0));
    int h = open();
    size_t n = 0;
    float* f = tarvo_get_float_array_new(&n, 0, h, "fa12345");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(f[1], -2.0f);
    tarvo_free(f);
    int* i = tarvo_get_int_array_new(&n, 0, h, "ia12345");
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i[0], 9);
    tarvo_free(i);
    unsigned char* b = tarvo_get_byte_array_new(&n, 0, h, "ba12345");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), n), "abc");
    tarvo_free(b);
    unsigned char* empty = tarvo_get_byte_array_new(&n, 0, h, "be12345");
    // An empty array may come back as null or not, which the test leaves open; what it requires is
    // a count of 0 and that tarvo_free takes the pointer.
    EXPECT_EQ(n, 0u);
    tarvo_free(empty);
    tarvo_free(nullptr);
    expectNoError(h);
}

} // namespace
