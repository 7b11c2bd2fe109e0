// The flat interface against scripted peers: exact request bytes, results,
// handles and the last error.

#include "FlatFixture.h"
#include "HandleCalls.h"

#include "support/RefusingPort.h"
#include "support/SystemCodes.h"

#include <tarvo/Exceptions.h>

#if defined(_WIN32)
#  include "nubo/io/windows/SysCalls.h"
#else
#  include "nubo/io/posix/SysCalls.h"
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <sys/socket.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

using namespace tarvo::test;

namespace {

// ---- single values and services -------------------------------------------------

struct Exchange {
    // Label for SCOPED_TRACE in runExchanges, so a failed check inside a lambda names the exchange
    // it belongs to.
    const char* what;
    // The exact bytes the call must send. Its size matters as well: scriptExchanges uses it to
    // decide when the peer answers, and runExchanges to find the request in the received stream.
    Bytes request;
    // Sent by the peer once the request is in. The first byte is the status: 0 lets the call
    // succeed, and another value makes it fail and becomes the sub-code of the last error.
    Bytes reply;
    std::function<void(int h)> call; // makes the call and checks its results
};

// Requests are spelled out byte by byte instead of being taken from the library, so an encoding
// change on the client side cannot slip through. Value reads begin with 0x01 and writes with 0x02,
// followed by the name and a type byte: 0x01 int, 0x02 float, 0x03 double, 0x11 float array, 0x12
// int array, 0x13 byte array. The rows share one connection, so their order is the order on the
// wire.
std::vector<Exchange> singleValueExchanges()
{
    // tarvo_set_string has no type of its own: it travels as a byte array of the length asked for,
    // padded with zeros. Writing "hi" with length 4 at offset 1 gives type 0x13, then 4, 1, 'h',
    // 'i', 0, 0.
    return {
        {"get_int", ByteWriter().u8(0x01).text("a/int").u8(0x01), ByteWriter().u8(0).i32(-17),
         [](int h) {
             int v = 0;
             EXPECT_EQ(tarvo_get_int(&v, h, "a/int"), 0);
             EXPECT_EQ(v, -17);
         }},
        {"get_float", ByteWriter().u8(0x01).text("a/float").u8(0x02), ByteWriter().u8(0).f32(2.5f),
         [](int h) {
             float v = 0;
             EXPECT_EQ(tarvo_get_float(&v, h, "a/float"), 0);
             EXPECT_EQ(v, 2.5f);
         }},
        {"get_double", ByteWriter().u8(0x01).text("a/double").u8(0x03), ByteWriter().u8(0).f64(-3.25),
         [](int h) {
             double v = 0;
             EXPECT_EQ(tarvo_get_double(&v, h, "a/double"), 0);
             EXPECT_EQ(v, -3.25);
         }},
        {"get_float_array", ByteWriter().u8(0x01).text("fa").u8(0x11).i32(3).i32(1),
         ByteWriter().u8(0).i32(2).f32(1.5f).f32(2.5f),
         [](int h) {
             // Asks for up to 3 elements from offset 1, and both numbers appear in the request in
             // that order. The peer returns 2, so the result is 2 and the third slot keeps its 9:
             // nothing past the returned count is touched.
             float d[3] = {9, 9, 9};
             EXPECT_EQ(tarvo_get_float_array(d, 3, 1, h, "fa"), 2);
             EXPECT_EQ(d[0], 1.5f);
             EXPECT_EQ(d[1], 2.5f);
             EXPECT_EQ(d[2], 9.0f);
         }},
        {"get_int_array", ByteWriter().u8(0x01).text("ia").u8(0x12).i32(2).i32(0),
         ByteWriter().u8(0).i32(2).i32(7).i32(-8),
         [](int h) {
             int d[2] = {0, 0};
             EXPECT_EQ(tarvo_get_int_array(d, 2, 0, h, "ia"), 2);
             EXPECT_EQ(d[0], 7);
             EXPECT_EQ(d[1], -8);
         }},
        {"get_byte_array", ByteWriter().u8(0x01).text("ba").u8(0x13).i32(4).i32(2),
         ByteWriter().u8(0).i32(3).raw("xyz", 3),
         [](int h) {
             // Three of the four requested bytes arrive, so the last one stays 0. The comparison
             // gives both strings an explicit length of 4, since a plain C string would stop at
             // the zero and leave that byte unchecked.
             unsigned char d[4] = {0, 0, 0, 0};
             EXPECT_EQ(tarvo_get_byte_array(d, 4, 2, h, "ba"), 3);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 4), std::string("xyz\0", 4));
         }},
        {"get_float_array_new", ByteWriter().u8(0x01).text("fa").u8(0x11).i32(-1).i32(1),
         ByteWriter().u8(0).i32(2).f32(0.5f).f32(-1.0f),
         [](int h) {
             // The allocating form sends -1 as the count and learns the real one from the reply.
             // The array belongs to the caller, who frees it with delete[]. ASSERT_NE leaves the
             // lambda on null, before the elements are read.
             size_t n = 0;
             float* a = tarvo_get_float_array_new(&n, 1, h, "fa");
             ASSERT_NE(a, nullptr);
             EXPECT_EQ(n, 2u);
             EXPECT_EQ(a[0], 0.5f);
             EXPECT_EQ(a[1], -1.0f);
             delete[] a;
         }},
        {"get_int_array_new", ByteWriter().u8(0x01).text("ia").u8(0x12).i32(-1).i32(0),
         ByteWriter().u8(0).i32(1).i32(99),
         [](int h) {
             size_t n = 0;
             int* a = tarvo_get_int_array_new(&n, 0, h, "ia");
             ASSERT_NE(a, nullptr);
             EXPECT_EQ(n, 1u);
             EXPECT_EQ(a[0], 99);
             delete[] a;
         }},
        {"get_byte_array_new", ByteWriter().u8(0x01).text("ba").u8(0x13).i32(-1).i32(3),
         ByteWriter().u8(0).i32(2).u8(0xAB).u8(0xCD),
         [](int h) {
             size_t n = 0;
             unsigned char* a = tarvo_get_byte_array_new(&n, 3, h, "ba");
             ASSERT_NE(a, nullptr);
             EXPECT_EQ(n, 2u);
             EXPECT_EQ(a[0], 0xAB);
             EXPECT_EQ(a[1], 0xCD);
             delete[] a;
         }},
        {"set_int", ByteWriter().u8(0x02).text("abcde").u8(0x01).i32(7), ByteWriter().u8(0),
         [](int h) { EXPECT_EQ(tarvo_set_int(h, "abcde", 7), 0); }},
        {"set_float", ByteWriter().u8(0x02).text("f").u8(0x02).f32(-0.75f), ByteWriter().u8(0),
         [](int h) { EXPECT_EQ(tarvo_set_float(h, "f", -0.75f), 0); }},
        {"set_double", ByteWriter().u8(0x02).text("d").u8(0x03).f64(1e100), ByteWriter().u8(0),
         [](int h) { EXPECT_EQ(tarvo_set_double(h, "d", 1e100), 0); }},
        {"set_float_array", ByteWriter().u8(0x02).text("fa").u8(0x11).i32(2).i32(3).f32(1).f32(2), ByteWriter().u8(0),
         [](int h) {
             // Count 2 and offset 3 go out ahead of the values, so the request ends in 2, 3, 1.0f,
             // 2.0f.
             const float v[2] = {1, 2};
             EXPECT_EQ(tarvo_set_float_array(h, "fa", v, 2, 3), 0);
         }},
        {"set_int_array", ByteWriter().u8(0x02).text("ia").u8(0x12).i32(1).i32(0).i32(-4), ByteWriter().u8(0),
         [](int h) {
             const int v[1] = {-4};
             EXPECT_EQ(tarvo_set_int_array(h, "ia", v, 1, 0), 0);
         }},
        {"set_byte_array", ByteWriter().u8(0x02).text("ba").u8(0x13).i32(3).i32(5).u8(1).u8(2).u8(3),
         ByteWriter().u8(0),
         [](int h) {
             const unsigned char v[3] = {1, 2, 3};
             EXPECT_EQ(tarvo_set_byte_array(h, "ba", v, 3, 5), 0);
         }},
        {"set_string", ByteWriter().u8(0x02).text("s").u8(0x13).i32(4).i32(1).raw("hi", 2).zeros(2),
         ByteWriter().u8(0), [](int h) { EXPECT_EQ(tarvo_set_string(h, "s", "hi", 4, 1), 0); }},
        {"get_versions", ByteWriter().u8(0x31), ByteWriter().u8(0).i32(11).i32(12).i32(13),
         [](int h) {
             // Distinct numbers in the reply show that the three outputs are filled in wire order.
             int a = 0, b = 0, c = 0;
             EXPECT_EQ(tarvo_get_versions(h, &a, &b, &c), 0);
             EXPECT_EQ(a, 11);
             EXPECT_EQ(b, 12);
             EXPECT_EQ(c, 13);
         }},
        {"reload_plugins", ByteWriter().u8(0x32), ByteWriter().u8(0),
         [](int h) { EXPECT_EQ(tarvo_reload_plugins(h), 0); }},
        {"save_situation", ByteWriter().u8(0x33).text("out/a.sit"), ByteWriter().u8(0),
         [](int h) { EXPECT_EQ(tarvo_save_situation(h, "out/a.sit"), 0); }},
        {"show_message", ByteWriter().u8(0x41).text("hello").f32(2.5f), ByteWriter().u8(0),
         [](int h) { EXPECT_EQ(tarvo_show_message(h, "hello", 2.5f), 0); }},
        {"register_hotkeys", ByteWriter().u8(0x51).i32(2).u16(0x1234).u16(0x0042), ByteWriter().u8(0),
         [](int h) {
             const unsigned short codes[2] = {0x1234, 0x0042};
             EXPECT_EQ(tarvo_register_hotkeys(h, codes, 2), 0);
         }},
        {"query_hotkeys", ByteWriter().u8(0x52), ByteWriter().u8(0).u32(2).u8(1).u8(0),
         [](int h) {
             // There is room for three states but the peer reports two. The result is 0, not a
             // count as with the array reads, and the surplus slot goes from 9 to 0. Callers
             // therefore can't tell from the result how many states were really sent.
             unsigned char s[3] = {9, 9, 9};
             EXPECT_EQ(tarvo_query_hotkeys(h, s, 3), 0);
             EXPECT_EQ(s[0], 1);
             EXPECT_EQ(s[1], 0);
             EXPECT_EQ(s[2], 0);
         }},
        {"unregister_hotkeys", ByteWriter().u8(0x53), ByteWriter().u8(0),
         [](int h) { EXPECT_EQ(tarvo_unregister_hotkeys(h), 0); }},
    };
}

// The peer's part: each reply once its request is in. A connection takes
// its script when accepted, so this comes before the connect.
void scriptExchanges(ScriptedPeer& p, const std::vector<Exchange>& exchanges)
{
    // The thresholds count from the start of the connection, not from the previous reply, hence a
    // running sum. With requests of 5 and 8 bytes the peer answers at 5 and at 13; waiting for 8
    // the second time would let the reply go out before the request was complete.
    std::size_t total = 0;
    for (const Exchange& e : exchanges) {
        total += e.request.size();
        p.script().awaitBytes(total).reply(e.reply);
    }
}

// Runs the exchanges one by one, checking each request's bytes.
void runExchanges(int h, ScriptedPeer& p, const std::vector<Exchange>& exchanges)
{
    // Offset in the peer's received stream where the current request begins.
    std::size_t at = 0;
    for (const Exchange& e : exchanges) {
        SCOPED_TRACE(e.what);
        e.call(h);
        // The call may have returned before the peer's record is looked at, so this waits for the
        // stream to reach the end of the request. The size assertion then guards the slice below,
        // whose iterators would otherwise run past the end of a short stream. An ASSERT here
        // leaves this helper alone; the test that called it carries on.
        Bytes got = p.waitReceived(at + e.request.size());
        ASSERT_GE(got.size(), at + e.request.size());
        // Compares the slice for this request only: with 5 bytes before it and a length of 8, that
        // is bytes 5 up to but not including 13. Surplus bytes from one call shift the next slice
        // and fail there, while surplus after the last request needs a check of the whole stream.
        EXPECT_EQ(hex(Bytes(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + e.request.size()))),
                  hex(e.request));
        at += e.request.size();
    }
}

using FlatSingle = FlatTest;

// Runs the table twice over in effect: runExchanges checks each request as it is made, and the
// comparison of the full stream then catches anything sent after the last one or during the
// disconnect.
TEST_F(FlatSingle, EveryFunctionSendsItsRequestAndReturnsTheReply)
{
    std::vector<Exchange> exchanges = singleValueExchanges();
    scriptExchanges(peer, exchanges);
    int h = open();
    runExchanges(h, peer, exchanges);
    Bytes expected;
    for (const Exchange& e : exchanges)
        expected.insert(expected.end(), e.request.begin(), e.request.end());
    // sentInAll disconnects and waits for the peer to see the close, so no byte can still be on
    // its way when the streams are compared.
    EXPECT_EQ(hex(sentInAll(h, peer)), hex(expected));
    // Disconnecting doesn't release the handle, so its last error can still be read.
    expectNoError(h);
}

// ---- last error -------------------------------------------------------------------

using FlatLastError = FlatTest;

// expectNoError seeds the sub-code with -12345 and expects 0, so it also shows that the sub-code
// is written when there is no error. The second check covers a null sub-code pointer, which is
// allowed.
TEST_F(FlatLastError, NewConnectionHasNone)
{
    int h = open();
    expectNoError(h);
    EXPECT_EQ(tarvo_get_last_error(h, nullptr), TARVO_ERROR_NONE);
}

// Checks how long an error lasts. A later success leaves it in place, a later failure replaces it,
// and tarvo_clear_last_error removes it. Callers therefore have to judge a call by its result,
// because a recorded error may come from an earlier one.
TEST_F(FlatLastError, ProtocolFailureStaysThroughSuccessUntilCleared)
{
    // The lambdas capture this string by reference, so it has to outlive the run of the exchanges
    // below.
    std::string unknown = "tarvo::ProtocolException: unknown dataref";
    std::vector<Exchange> exchanges = {{"refused get", ByteWriter().u8(0x01).text("x").u8(0x01), ByteWriter().u8(0x02),
                   [&](int c) {
                       int v = 5;
                       EXPECT_EQ(tarvo_get_int(&v, c, "x"), -1);
                       EXPECT_EQ(v, 5);
                       expectError(c, TARVO_ERROR_PROTOCOL, 2, unknown);
                       EXPECT_EQ(tarvo_get_last_error(c, nullptr), TARVO_ERROR_PROTOCOL);
                   }},
                  {"success after it", ByteWriter().u8(0x02).text("y").u8(0x01).i32(1), ByteWriter().u8(0),
                   [&](int c) {
                       EXPECT_EQ(tarvo_set_int(c, "y", 1), 0);
                       expectError(c, TARVO_ERROR_PROTOCOL, 2, unknown);
                   }},
                  {"refused allocating get", ByteWriter().u8(0x01).text("z").u8(0x11).i32(-1).i32(0),
                   ByteWriter().u8(0x04).i32(0),
                   [&](int c) {
                       // Status 4 replaces the sub-code 2 and the text left by the first refusal,
                       // without a clear in between.
                       size_t n = 3;
                       EXPECT_EQ(tarvo_get_float_array_new(&n, 0, c, "z"), nullptr);
                       expectError(c, TARVO_ERROR_PROTOCOL, 4, "tarvo::ProtocolException: invalid length");
                   }}};
    scriptExchanges(peer, exchanges);
    int h = open();
    runExchanges(h, peer, exchanges);
    // Code, sub-code and text are reset together; the text goes back to a null pointer, not to an
    // empty string.
    tarvo_clear_last_error(h);
    expectNoError(h);
}

TEST_F(FlatLastError, TransportFailureCarriesTheSystemErrorCode)
{
    // The peer waits for part of the request before closing, so the connect has already succeeded
    // and the failure falls to the read call.
    peer.script().awaitBytes(3).close();
    int h = open();
    int v = 5;
    EXPECT_EQ(tarvo_get_int(&v, h, "x"), -1);
    EXPECT_EQ(v, 5);
    // The sub-code of an I/O error is the system's own number, which differs between platforms, so
    // both it and the expected text are derived from codes::closedTCP.
    expectError(h, TARVO_ERROR_IO, codes::closedTCP, tarvo::IOException(codes::closedTCP).what());
}

// Pins the failure of calls made after a disconnect. The handle stays valid, so unlike a dead
// handle it has somewhere to record the error.
TEST_F(FlatLastError, ClosedConnectionIs2250)
{
    int h = open();
    EXPECT_EQ(tarvo_disconnect(h), 0);
    int v = 5;
    EXPECT_EQ(tarvo_get_int(&v, h, "x"), -1);
    EXPECT_EQ(v, 5);
    expectError(h, TARVO_ERROR_NOT_CONNECTED, 0, tarvo::NotConnectedException().what());
    // Errors outlast later calls, so without this clear the final check could pass on the code
    // left by tarvo_get_int.
    tarvo_clear_last_error(h);
    EXPECT_EQ(tarvo_set_int(h, "x", 1), -1);
    // The literal, where the check above uses the constant, fixes the number that callers see:
    // renumbering TARVO_ERROR_NOT_CONNECTED would fail here.
    EXPECT_EQ(tarvo_get_last_error(h, nullptr), 2250);
}

// Null names, values and destinations on a live connection are refused with -1 and recorded under
// TARVO_ERROR_OTHER, with sub-code 0 and some text whose wording is left open.
TEST_F(FlatLastError, RefusedNullArgumentsAreOtherErrorsAndSendNothing)
{
    int h = open();
    struct {
        const char* what;
        // long long is wide enough to take the integer results of all the rows, so one comparison
        // with -1 serves them. The allocating call returns a pointer, and its lambda turns null
        // into -1 and anything else into 0.
        std::function<long long()> call;
    } cases[] = {
        {"get_int name", [h] { int v = 0; return tarvo_get_int(&v, h, nullptr); }},
        {"set_double name", [h] { return tarvo_set_double(h, nullptr, 1.0); }},
        {"get_float_array_new name", [h] {
             size_t n = 0;
             return tarvo_get_float_array_new(&n, 0, h, nullptr) == nullptr ? -1LL : 0LL;
         }},
        {"get_int_array dest", [h] { return tarvo_get_int_array(nullptr, 2, 0, h, "n"); }},
        {"set_float_array values", [h] { return tarvo_set_float_array(h, "n", nullptr, 2, 0); }},
        {"set_string value", [h] { return tarvo_set_string(h, "n", nullptr, 2, 0); }},
        {"save_situation path", [h] { return tarvo_save_situation(h, nullptr); }},
        {"show_message message", [h] { return tarvo_show_message(h, nullptr, 1.0f); }},
        {"register_hotkeys codes", [h] { return tarvo_register_hotkeys(h, nullptr, 1); }},
        {"query_hotkeys states", [h] { return tarvo_query_hotkeys(h, nullptr, 1); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must record its own error; without the clear, the one from the previous case
        // would satisfy the checks.
        tarvo_clear_last_error(h);
        EXPECT_EQ(c.call(), -1);
        LastError e = lastError(h);
        EXPECT_EQ(e.code, TARVO_ERROR_OTHER);
        EXPECT_EQ(e.subCode, 0);
        EXPECT_TRUE(e.hasText && !e.text.empty());
    }
    // An empty stream shows that the arguments are refused before any part of a request is
    // written. A half-sent request would put later ones out of step with the peer.
    EXPECT_TRUE(sentInAll(h, peer).empty());
}

// ---- handles ------------------------------------------------------------------------

using FlatHandles = FlatTest;

// Crosses six dead connection handles with the whole connection table. A live connection with a
// live buffer stands by to show that none of the failures reaches it.
TEST_F(FlatHandles, InvalidConnectionHandlesFailEverywhereAndRecordNothing)
{
    int live = open();
    int buffer = tarvo_multi_create_getter(live);
    ASSERT_GE(buffer, 0);
    // A handle that was once valid, opened against the second peer so that the first one's stream
    // stays empty. Handles are reused, so no connection may be opened between this destroy and the
    // loop, or the stale number could become live again.
    int released = open(other);
    destroy(released);

    // Negative numbers, both ends of the int range, 1 << 20 = 1048576 as a positive number far
    // above the few handles in use, and the stale handle.
    for (int handle : {-1, -2, INT_MIN, 1 << 20, INT_MAX, released}) {
        for (const HandleCall& c : connectionCalls(buffer)) {
            EXPECT_TRUE(c.failsCleanly(handle)) << c.name << " with handle " << handle;
        }
    }
    expectNoError(live);
    // The table passed this live buffer to tarvo_multi_destroy_buffer with each bad connection. A
    // result of 0 means it still exists and is empty; a destroyed buffer would give -1.
    EXPECT_EQ(tarvo_multi_finalize(buffer), 0) << "the buffer survived";
    EXPECT_TRUE(sentInAll(live, peer).empty());
}

// Same cross for buffer handles, which can die in two ways: destroyed one by one, or along with
// their connection.
TEST_F(FlatHandles, InvalidBufferHandlesFailEverywhereAndRecordNothing)
{
    int live = open();
    int released = tarvo_multi_create_setter(live);
    ASSERT_GE(released, 0);
    ASSERT_EQ(tarvo_multi_destroy_buffer(live, released), 0);
    // The handles of a destroyed connection's buffers.
    int gone = open(other);
    // Two buffers that are never destroyed directly, a getter and a setter. The getter receives an
    // entry at index 0, so a stale handle still reaching it would make some of the table's calls
    // succeed.
    int goneA = tarvo_multi_create_getter(gone);
    int goneB = tarvo_multi_create_setter(gone);
    ASSERT_EQ(tarvo_multi_add_int(goneA, "a"), 0);
    destroy(gone);

    for (int handle : {-1, -2, INT_MIN, 1 << 20, INT_MAX, released, goneA, goneB}) {
        for (const HandleCall& c : bufferCalls(live)) {
            EXPECT_TRUE(c.failsCleanly(handle)) << c.name << " with handle " << handle;
        }
    }
    // With no buffer behind the handle there is no owning connection to record on, not even for
    // tarvo_multi_destroy_buffer, which was given this live one.
    expectNoError(live);
    EXPECT_TRUE(sentInAll(live, peer).empty());
}

TEST_F(FlatHandles, DestroyTwice)
{
    int h = open();
    // Takes the handle out of the fixture's care, because both destroy calls are made here
    // directly and the destructor would otherwise add a third.
    opened.clear();
    EXPECT_EQ(tarvo_destroy(h), 0);
    EXPECT_EQ(tarvo_destroy(h), -1);
}

// ---- connecting -----------------------------------------------------------------------

using FlatConnect = FlatTest;

TEST_F(FlatConnect, FailuresConsumeNoHandle)
{
    RefusingPort refusing;
    int first = open();
    // Puts a known number at the front for reuse. If one of the failed connects below kept it, the
    // open at the end would come back with a different handle.
    destroy(first);
    // The free list's head is `first`: any consumed handle would show.
    EXPECT_EQ(tarvo_connect_tcp(nullptr), -1);
    // Four ways to fail follow one another: a null host with and without a port, a port that
    // refuses, and the broadcast address, to which TCP can't connect.
    EXPECT_EQ(tarvo_connect_tcp_port(nullptr, peer.port()), -1);
    EXPECT_EQ(tarvo_connect_tcp_port("127.0.0.1", refusing.port()), -1);
    EXPECT_EQ(tarvo_connect_tcp_port("255.255.255.255", peer.port()), -1);
    EXPECT_EQ(open(), first);
}

// Sends every IPv4 connect to the peer instead, noting the port asked for.
unsigned short redirectTo = 0;
// An int, so that -1 can mean that no IPv4 connect has been seen since the last reset; no real
// port has that value.
int requestedPort = -1;

#if defined(_WIN32)
using Socket = SOCKET;
using AddressLength = int;
namespace calls = nubo::io::windows;
// Winsock functions have their own calling convention, and the replacement must share it for its
// address to fit the pointer in the call table.
#  define SOCKET_CALL WSAAPI
#else
using Socket = int;
using AddressLength = socklen_t;
namespace calls = nubo::io::posix;
#  define SOCKET_CALL
#endif

// Stands in for the system's connect. It notes the port in host byte order, swaps in the peer's
// port and keeps the address, so a connect to 22610 is recorded as 22610 but reaches the scripted
// peer. Other address families pass through unchanged.
int SOCKET_CALL redirectingConnect(Socket fd, const sockaddr* address, AddressLength length)
{
    if (address->sa_family != AF_INET)
        return ::connect(fd, address, length);
    sockaddr_in target{};
    // Works on a copy, because the caller's address is const and must keep the port it asked for.
    std::memcpy(&target, address, sizeof(target));
    requestedPort = ntohs(target.sin_port);
    target.sin_port = htons(redirectTo);
    // Calls the global connect directly. Going through the call table would land in this function
    // again.
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
}

// Installs the redirect for one scope. The replacement is a plain function and can't carry an
// object, so its settings live in the globals above, and two of these must not be alive at once.
struct RedirectConnects {
    explicit RedirectConnects(unsigned short port)
    {
        redirectTo = port;
        requestedPort = -1;
        // Last in the constructor, so the globals are set before a connect can reach the
        // replacement.
        calls::sysCalls().connect = redirectingConnect;
    }
    // Running in a destructor, the reset also happens when an ASSERT ends the test early; later
    // tests would otherwise be redirected too.
    ~RedirectConnects() { calls::resetSysCalls(); }
};

// Runs both connect functions under the redirect and expects each to ask for port 22610, so
// nothing needs to listen on that port.
TEST_F(FlatConnect, DefaultPortIs22610LikeTheExplicitOne)
{
    RedirectConnects redirect(peer.port());
    struct {
        const char* what;
        std::function<int()> connect;
    } variants[] = {
        {"tarvo_connect_tcp", [] { return tarvo_connect_tcp("127.0.0.1"); }},
        {"tarvo_connect_tcp_port", [] { return tarvo_connect_tcp_port("127.0.0.1", 22610); }},
    };
    // Numbers the peer's connections. Each variant makes a new one and needs its own script, set
    // before the connect.
    std::size_t n = 0;
    for (auto& v : variants) {
        SCOPED_TRACE(v.what);
        // The replies differ, 1 for the first connection and 2 for the second, so the value read
        // shows which script answered.
        peer.script(n).awaitBytes(3).reply(ByteWriter().u8(0).i32(n == 0 ? 1 : 2));
        // Without this, a second connect that bypassed the redirect could pass on the port noted
        // for the first.
        requestedPort = -1;
        int h = v.connect();
        ASSERT_GE(h, 0);
        // The connect didn't go through the fixture's open(), so the handle is added by hand for
        // the destructor to release.
        opened.push_back(h);
        EXPECT_EQ(requestedPort, 22610);
        int value = 0;
        EXPECT_EQ(tarvo_get_int(&value, h, "x"), 0);
        EXPECT_EQ(value, n == 0 ? 1 : 2);
        EXPECT_EQ(hex(sentInAll(h, peer, n)), hex(ByteWriter().u8(0x01).text("x").u8(0x01)));
        ++n;
    }
}

TEST_F(FlatConnect, ReconnectWhileConnectedSendsNothing)
{
    peer.script().awaitBytes(3).reply(ByteWriter().u8(0).i32(4));
    int h = open();
    // Returns 0 and leaves the link alone. A fresh connect would appear as a second connection at
    // the peer, and the read below would no longer meet the script that answers 4.
    EXPECT_EQ(tarvo_reconnect(h), 0);
    int value = 0;
    EXPECT_EQ(tarvo_get_int(&value, h, "x"), 0) << "still the same connection";
    EXPECT_EQ(value, 4);
    EXPECT_EQ(hex(sentInAll(h, peer)), hex(ByteWriter().u8(0x01).text("x").u8(0x01)));
    EXPECT_EQ(peer.connections(), 1u);
    expectNoError(h);
}

// ---- multi buffers ----------------------------------------------------------------------

using FlatMulti = FlatTest;

// Finalize gives 0 for an empty buffer and 1 once there is an entry; adding gives the new entry's
// index, here 0 and then 1. Entries can still be added after a finalize.
TEST_F(FlatMulti, FinalizeReportsWhetherThereIsAValueBuffer)
{
    int h = open();
    int b = tarvo_multi_create_getter(h);
    ASSERT_GE(b, 0);
    EXPECT_EQ(tarvo_multi_finalize(b), 0);
    EXPECT_EQ(tarvo_multi_add_int(b, nullptr), -1);
    EXPECT_EQ(tarvo_multi_add_byte_array(b, nullptr, 2, 0), -1);
    EXPECT_EQ(tarvo_multi_finalize(b), 0) << "a null name added nothing";
    EXPECT_EQ(tarvo_multi_add_int(b, "i"), 0);
    EXPECT_EQ(tarvo_multi_finalize(b), 1);
    EXPECT_EQ(tarvo_multi_add_double(b, "d"), 1);
    // A null name in an add call returns -1 without recording an error, unlike the null names
    // passed to the single-value functions.
    expectNoError(h);
}

// The pointers lead into the buffer's own storage, not to copies. For each type a write through
// the pointer is read back by the getter, and a write by the setter is seen through the pointer.
// No traffic is needed for this.
TEST_F(FlatMulti, ScalarPointersAndGettersShareTheValue)
{
    int h = open();
    int b = tarvo_multi_create_setter(h);
    ASSERT_EQ(tarvo_multi_add_int(b, "i"), 0);
    ASSERT_EQ(tarvo_multi_add_float(b, "f"), 1);
    ASSERT_EQ(tarvo_multi_add_double(b, "d"), 2);

    int* ip = tarvo_multi_get_int_ptr(b, 0);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip, tarvo_multi_get_int_const_ptr(b, 0));
    *ip = 41;
    int i = 0;
    EXPECT_EQ(tarvo_multi_get_int(&i, b, 0), 0);
    EXPECT_EQ(i, 41);
    EXPECT_EQ(tarvo_multi_set_int(b, 0, -3), 0);
    EXPECT_EQ(*tarvo_multi_get_int_const_ptr(b, 0), -3);

    float* fp = tarvo_multi_get_float_ptr(b, 1);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp, tarvo_multi_get_float_const_ptr(b, 1));
    *fp = 0.5f;
    float f = 0;
    EXPECT_EQ(tarvo_multi_get_float(&f, b, 1), 0);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(tarvo_multi_set_float(b, 1, 8.0f), 0);
    EXPECT_EQ(*fp, 8.0f);

    double* dp = tarvo_multi_get_double_ptr(b, 2);
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp, tarvo_multi_get_double_const_ptr(b, 2));
    *dp = -6.5;
    double d = 0;
    EXPECT_EQ(tarvo_multi_get_double(&d, b, 2), 0);
    EXPECT_EQ(d, -6.5);
    EXPECT_EQ(tarvo_multi_set_double(b, 2, 1.25), 0);
    EXPECT_EQ(*dp, 1.25);
    expectNoError(h);
}

// Unlike a bad handle, a bad entry access has a connection to record on. The literal codes are 4
// for an entry of another type and 5 for an index past the end; the buffer has a single float at
// index 0.
TEST_F(FlatMulti, WrongTypeAndWrongIndexAreRecordedAndLeaveOutputs)
{
    int h = open();
    int b = tarvo_multi_create_getter(h);
    ASSERT_EQ(tarvo_multi_add_float(b, "f"), 0);
    struct {
        const char* what;
        std::function<bool()> failsCleanly;
        int code;
    } cases[] = {
        {"get_int on a float", [b] { int v = 5; return tarvo_multi_get_int(&v, b, 0) == -1 && v == 5; }, 4},
        {"get_int past the end", [b] { int v = 5; return tarvo_multi_get_int(&v, b, 1) == -1 && v == 5; }, 5},
        {"get_double on a float", [b] { double v = 5; return tarvo_multi_get_double(&v, b, 0) == -1 && v == 5; }, 4},
        {"set_int on a float", [b] { return tarvo_multi_set_int(b, 0, 1) == -1; }, 4},
        {"int_ptr on a float", [b] { return tarvo_multi_get_int_ptr(b, 0) == nullptr; }, 4},
        {"float_ptr past the end", [b] { return tarvo_multi_get_float_ptr(b, 7) == nullptr; }, 5},
        {"float_array on a float", [b] {
             // A scalar entry isn't treated as an array of length 1, even though one element at
             // offset 0 would fit.
             float d[1] = {5};
             return tarvo_multi_get_float_array(d, 1, 0, b, 0) == -1 && d[0] == 5;
         }, 4},
        {"set_string on a float", [b] { return tarvo_multi_set_string(b, 0, "x", 0) == -1; }, 4},
        {"string_ptr past the end", [b] { return tarvo_multi_get_string_ptr(b, 3, 0) == nullptr; }, 5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows with the same code follow one another, so a leftover error could hide a call that
        // recorded nothing.
        tarvo_clear_last_error(h);
        EXPECT_TRUE(c.failsCleanly());
        EXPECT_EQ(tarvo_get_last_error(h, nullptr), c.code);
    }
    float f = 0;
    EXPECT_EQ(tarvo_multi_get_float(&f, b, 0), 0) << "the batch is still usable";
}

// Offsets in the set, get and pointer calls count from the start of the entry, not of the remote
// array: the int entry covers two elements from remote offset 4, yet its first element is reached
// with offset 0.
TEST_F(FlatMulti, ArrayEntriesCopyClippedAndPointInside)
{
    int h = open();
    int b = tarvo_multi_create_setter(h);
    ASSERT_EQ(tarvo_multi_add_float_array(b, "fa", 3, 0), 0);
    ASSERT_EQ(tarvo_multi_add_int_array(b, "ia", 2, 4), 1);
    ASSERT_EQ(tarvo_multi_add_byte_array(b, "ba", 4, 0), 2);

    const float fv[2] = {1.5f, 2.5f};
    // Two values at offset 1 fill elements 1 and 2 of the three.
    EXPECT_EQ(tarvo_multi_set_float_array(b, 0, fv, 2, 1), 2);
    float fd[4] = {9, 9, 9, 9};
    // A count of 0 copies as much as the entry holds, so the destination must have room for that;
    // here 3 elements are written and the fourth keeps its 9.
    EXPECT_EQ(tarvo_multi_get_float_array(fd, 0, 0, b, 0), 3) << "0 means all from the offset";
    EXPECT_EQ(fd[1], 1.5f);
    EXPECT_EQ(fd[2], 2.5f);
    EXPECT_EQ(fd[3], 9.0f);
    const float* fp = tarvo_multi_get_float_array_ptr(b, 0, 2);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(*fp, 2.5f);
    // The entry has 3 elements, so 2 is the last offset with a pointer and 3 gives null.
    EXPECT_EQ(tarvo_multi_get_float_array_ptr(b, 0, 3), nullptr);

    const int iv[3] = {7, 8, 9};
    // Only 7 and 8 fit; the 9 is dropped and the result reports 2 without an error.
    EXPECT_EQ(tarvo_multi_set_int_array(b, 1, iv, 3, 0), 2) << "clipped to the entry";
    int id[2] = {0, 0};
    EXPECT_EQ(tarvo_multi_get_int_array(id, 1, 1, b, 1), 1);
    EXPECT_EQ(id[0], 8);
    const int* ip = tarvo_multi_get_int_array_ptr(b, 1, 0);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip[1], 8);
    EXPECT_EQ(tarvo_multi_get_int_array_ptr(b, 1, 2), nullptr);

    const unsigned char bv[2] = {'o', 'k'};
    EXPECT_EQ(tarvo_multi_set_byte_array(b, 2, bv, 2, 2), 2);
    unsigned char bd[2] = {0, 0};
    EXPECT_EQ(tarvo_multi_get_byte_array(bd, 2, 2, b, 2), 2);
    EXPECT_EQ(bd[0], 'o');
    const unsigned char* bp = tarvo_multi_get_byte_array_ptr(b, 2, 3);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(*bp, 'k');
    // Copies the three letters and no terminator, so the 'k' stored at offset 3 earlier survives
    // and the entry reads "heyk".
    EXPECT_EQ(tarvo_multi_set_string(b, 2, "hey", 0), 3);
    const char* sp = tarvo_multi_get_string_ptr(b, 2, 1);
    ASSERT_NE(sp, nullptr);
    // The length is given because the entry's bytes are not zero-terminated; reading sp as a C
    // string would run past the entry.
    EXPECT_EQ(std::string(sp, 3), "eyk");
    // Three bytes remain after offset 1, so "abcdef" is cut to "abc" and the entry becomes "habc".
    EXPECT_EQ(tarvo_multi_set_string(b, 2, "abcdef", 1), 3);
    EXPECT_EQ(std::string(tarvo_multi_get_string_ptr(b, 2, 0), 4), "habc");
    expectNoError(h);

    // Offset at the end: null without an error.
    EXPECT_EQ(tarvo_multi_get_string_ptr(b, 2, 4), nullptr);
    EXPECT_EQ(tarvo_multi_get_byte_array_ptr(b, 2, 4), nullptr);
    expectNoError(h);

    EXPECT_EQ(tarvo_multi_set_string(b, 2, nullptr, 0), -1);
    EXPECT_EQ(tarvo_get_last_error(h, nullptr), TARVO_ERROR_OTHER);
}

// Takes one getter through register, execute, unregister and register again, then a refused
// unregister and a refused execute. The peer hands out the ids, 6 and then 8, and each later
// request must carry the current one.
TEST_F(FlatMulti, GetterRegistersExecutesAndUnregisters)
{
    // The script has to exist before the connect, and the buffer can't be created until after it.
    // The lambdas therefore capture b by reference and see the real handle when they run.
    int b = -1;
    // The entry list: two entries, "i" as an int and "f" as a float array of 2 from offset 1. It
    // is the same in a registration and in an unregistered execute, where the leading byte
    // differs.
    Bytes spec = ByteWriter().i32(2).text("i").u8(0x01).text("f").u8(0x11).i32(2).i32(1);
    std::vector<Exchange> exchanges = {
        {"register", ByteWriter().u8(0x11).raw(spec), ByteWriter().u8(0).i32(6),
         [&](int) { EXPECT_EQ(tarvo_multi_register(b), 0); }},
        {"execute", ByteWriter().u8(0x13).i32(6), ByteWriter().u8(0).i32(33).i32(2).f32(0.5f).f32(4.0f),
         [&](int) {
             // The reply holds the values in entry order, with an array preceded by its count: 33,
             // then 2, 0.5f, 4.0f.
             EXPECT_EQ(tarvo_multi_execute(b), 0);
             int i = 0;
             EXPECT_EQ(tarvo_multi_get_int(&i, b, 0), 0);
             EXPECT_EQ(i, 33);
             float f[2] = {0, 0};
             EXPECT_EQ(tarvo_multi_get_float_array(f, 2, 0, b, 1), 2);
             EXPECT_EQ(f[0], 0.5f);
             EXPECT_EQ(f[1], 4.0f);
         }},
        {"unregister", ByteWriter().u8(0x12).i32(6), ByteWriter().u8(0),
         [&](int) { EXPECT_EQ(tarvo_multi_unregister(b), 0); }},
        {"register again", ByteWriter().u8(0x11).raw(spec), ByteWriter().u8(0).i32(8),
         [&](int) { EXPECT_EQ(tarvo_multi_register(b), 0); }},
        {"refused safe unregister", ByteWriter().u8(0x12).i32(8), ByteWriter().u8(0x07),
         [&](int c) {
             // The peer refuses with status 7, yet the call returns 0 and records nothing. The
             // buffer counts as unregistered afterwards, which is why the next execute sends the
             // full entry list instead of id 8.
             EXPECT_EQ(tarvo_multi_unregister_safely(b), 0);
             expectNoError(c);
         }},
        {"refused unregistered execute", ByteWriter().u8(0x03).raw(spec), ByteWriter().u8(0x02).i32(1),
         [&](int c) {
             EXPECT_EQ(tarvo_multi_execute(b), -1);
             // The number after the status is the index of the entry at fault, here 1 for "f", and
             // it goes into the error text.
             expectError(c, TARVO_ERROR_PROTOCOL, 2,
                         tarvo::ProtocolException(tarvo::ProtocolException::UNKNOWN_DATAREF, true, 1).what());
         }},
    };
    scriptExchanges(peer, exchanges);
    int h = open();
    b = tarvo_multi_create_getter(h);
    ASSERT_EQ(tarvo_multi_add_int(b, "i"), 0);
    ASSERT_EQ(tarvo_multi_add_float_array(b, "f", 2, 1), 1);
    // Returns 1 when there is nothing to unregister. It must send nothing, or the first slice in
    // runExchanges would not match the registration.
    EXPECT_EQ(tarvo_multi_unregister_safely(b), 1) << "not registered yet";
    runExchanges(h, peer, exchanges);
}

// Values set once are sent by both executes. Unregistered, each value follows its entry's
// description; registered, the id 2 is followed by the bare values. "ab" in a 3-byte entry goes
// out as 'a', 'b', 0.
TEST_F(FlatMulti, SetterSendsItsValues)
{
    int b = -1;
    std::vector<Exchange> exchanges = {
        {"unregistered execute",
         ByteWriter().u8(0x04).i32(2).text("i").u8(0x01).i32(5).text("s").u8(0x13).i32(3).i32(2).raw("ab", 2).u8(0),
         ByteWriter().u8(0), [&](int) { EXPECT_EQ(tarvo_multi_execute(b), 0); }},
        {"register", ByteWriter().u8(0x21).i32(2).text("i").u8(0x01).text("s").u8(0x13).i32(3).i32(2),
         ByteWriter().u8(0).i32(2), [&](int) { EXPECT_EQ(tarvo_multi_register(b), 0); }},
        {"registered execute", ByteWriter().u8(0x23).i32(2).i32(5).raw("ab", 2).u8(0), ByteWriter().u8(0),
         [&](int) { EXPECT_EQ(tarvo_multi_execute(b), 0); }},
        {"destroy unregisters", ByteWriter().u8(0x22).i32(2), ByteWriter().u8(0),
         [&](int c) { EXPECT_EQ(tarvo_multi_destroy_buffer(c, b), 0); }},
    };
    scriptExchanges(peer, exchanges);
    int h = open();
    b = tarvo_multi_create_setter(h);
    ASSERT_EQ(tarvo_multi_add_int(b, "i"), 0);
    ASSERT_EQ(tarvo_multi_add_byte_array(b, "s", 3, 2), 1);
    ASSERT_EQ(tarvo_multi_set_int(b, 0, 5), 0);
    ASSERT_EQ(tarvo_multi_set_string(b, 1, "ab", 0), 2);
    runExchanges(h, peer, exchanges);
    // The first destroy, made in the last exchange, sent the unregistration; the handle is dead
    // now, and using it leaves no error on the connection.
    EXPECT_EQ(tarvo_multi_destroy_buffer(h, b), -1) << "destroyed once only";
    expectNoError(h);
}

// A buffer outlives the disconnect of its connection, and its failure is recorded on that
// connection's handle.
TEST_F(FlatMulti, RegisterOnAClosedConnectionIs2250)
{
    int h = open();
    int b = tarvo_multi_create_getter(h);
    ASSERT_EQ(tarvo_multi_add_int(b, "i"), 0);
    EXPECT_EQ(tarvo_disconnect(h), 0);
    EXPECT_EQ(tarvo_multi_register(b), -1);
    expectError(h, TARVO_ERROR_NOT_CONNECTED, 0, tarvo::NotConnectedException().what());
}

TEST_F(FlatMulti, AnotherConnectionCannotDestroyABuffer)
{
    int mine = open();
    int theirs = open(other);
    int b = tarvo_multi_create_setter(mine);
    ASSERT_EQ(tarvo_multi_add_int(b, "i"), 0);
    // Both handles are live, but the buffer belongs to the other connection. This is treated like
    // an invalid handle: -1, with nothing recorded on either side.
    EXPECT_EQ(tarvo_multi_destroy_buffer(theirs, b), -1);
    expectNoError(mine);
    expectNoError(theirs);
    EXPECT_EQ(tarvo_multi_set_int(b, 0, 12), 0) << "the buffer stays usable";
    int v = 0;
    EXPECT_EQ(tarvo_multi_get_int(&v, b, 0), 0);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(tarvo_multi_destroy_buffer(mine, b), 0);
    EXPECT_EQ(tarvo_multi_get_int(&v, b, 0), -1);
}

// Last errors are kept per connection. The first one holds an error of a different kind, so both
// overwriting it and recording in the wrong place would show.
TEST_F(FlatMulti, FailureIsRecordedOnTheBuffersConnectionOnly)
{
    int b = -1;
    std::vector<Exchange> exchanges = {{"refused register", ByteWriter().u8(0x11).i32(1).text("i").u8(0x01),
                                        ByteWriter().u8(0x02).i32(0),
                                        [&](int) { EXPECT_EQ(tarvo_multi_register(b), -1); }}};
    scriptExchanges(other, exchanges);
    int first = open();
    int second = open(other);
    // Give the first connection an error of its own to keep.
    ASSERT_EQ(tarvo_disconnect(first), 0);
    int v = 0;
    ASSERT_EQ(tarvo_get_int(&v, first, "x"), -1);
    b = tarvo_multi_create_getter(second);
    ASSERT_EQ(tarvo_multi_add_int(b, "i"), 0);
    runExchanges(second, other, exchanges);
    expectError(second, TARVO_ERROR_PROTOCOL, 2,
                tarvo::ProtocolException(tarvo::ProtocolException::UNKNOWN_DATAREF, true, 0).what());
    expectError(first, TARVO_ERROR_NOT_CONNECTED, 0, tarvo::NotConnectedException().what());
}

// Destroying a connection kills its buffers without unregistering them at the peer, whereas
// tarvo_multi_destroy_buffer on a registered buffer does send an unregistration.
TEST_F(FlatMulti, DestroyingTheConnectionDropsItsBuffersWithoutTraffic)
{
    Bytes reg = ByteWriter().u8(0x11).i32(1).text("i").u8(0x01);
    peer.script().awaitBytes(reg.size()).reply(ByteWriter().u8(0).i32(3));
    int h = open();
    int a = tarvo_multi_create_getter(h);
    int b = tarvo_multi_create_setter(h);
    ASSERT_EQ(tarvo_multi_add_int(a, "i"), 0);
    ASSERT_EQ(tarvo_multi_register(a), 0);
    // Opened against the second peer, so the first peer's stream holds the traffic of the
    // destroyed connection alone.
    int live = open(other);
    destroy(h);
    for (int handle : {a, b})
        for (const HandleCall& c : bufferCalls(live))
            EXPECT_TRUE(c.failsCleanly(handle)) << c.name << " with handle " << handle;
    // The close has to be seen before the stream is read, otherwise a late unregistration could
    // arrive after the comparison. sentInAll is no use here, since it needs a handle that can
    // still be disconnected.
    ASSERT_TRUE(peer.waitClosed(0));
    EXPECT_EQ(hex(peer.received(0, std::chrono::milliseconds(0))), hex(reg)) << "no unregistration";
}

} // namespace
