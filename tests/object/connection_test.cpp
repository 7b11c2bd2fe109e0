/*
 * Tests the life of a connection and the reading of result frames against a scripted peer. A test
 * first scripts the peer's replies, then connects, calls the client and compares the bytes the
 * peer received with the exact request expected. Scripts and received bytes are numbered by
 * connection, so a test can tell a first connection from a second. Where a call must have no
 * effect, other clients or peers with different reply values show where x really went.
 */
#include "WireFixture.h"
#include "support/RefusingPort.h"

#include <tarvo/Protocol.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

using namespace tarvo;
using namespace tarvo::test;

namespace {

const char* const name = "sim/x";

// The complete request for one int. The tests compare it with everything the peer received, so a
// single extra or missing byte fails them.
Bytes getIntRequest(const char* dataref = name) { return ByteWriter().u8(COMMAND_GET_SINGLE).text(dataref).u8(TYPE_INT); }

// The longest channel name the local channel can carry: an abstract socket
// name fills sun_path but its leading zero; a pipe path is at most 256
// characters, "\\.\pipe\" included.
#if defined(_WIN32)
constexpr std::size_t longestChannel = 256 - 9;
#else
constexpr std::size_t longestChannel = 107;
#endif

// ---- connecting ---------------------------------------------------------------------

using Connecting = WireAnyTransport;

TEST_P(Connecting, RequestGoesOverTheChosenTransport)
{
    // Four different bytes, so that a swapped byte order would show in the value.
    peer.script().reply(okInt(0x01020304));
    EXPECT_FALSE(x.isConnected());
    connect();
    EXPECT_TRUE(x.isConnected());
    EXPECT_EQ(x.getInt(name), 0x01020304);
    EXPECT_EQ(hex(sentInAll()), hex(getIntRequest()));
    // sentInAll() has ended the connection to collect all the bytes, so x is no longer connected.
    EXPECT_FALSE(x.isConnected());
}

TEST_P(Connecting, ConnectWhileConnectedSendsNothingAndChangesNothing)
{
    // Peers of both kinds that a wrongly obeyed connect call would reach.
    ScriptedPeer otherTcp(Transport::TCP);
    ScriptedPeer otherLocal(Transport::Local);
    otherTcp.setConnectionDeadline(std::chrono::seconds(5));
    otherLocal.setConnectionDeadline(std::chrono::seconds(5));
    otherTcp.script().reply(okInt(1));
    otherLocal.script().reply(okInt(2));

    peer.script().reply(okInt(7));
    connect();
    // Four ways to connect: the default channel, another TCP peer, another local peer and the
    // current peer again. All must be ignored while x is connected.
    x.connect();
    x.connectTCP("127.0.0.1", otherTcp.port());
    x.connectLocal(otherLocal.channel());
    peer.connect(x);
    EXPECT_TRUE(x.isConnected());
    // Only the first peer answers 7; the others would have given 1 or 2.
    EXPECT_EQ(x.getInt(name), 7);
    EXPECT_EQ(hex(sentInAll()), hex(getIntRequest()));

    // Had x reached the other peers, its connection would have taken their
    // first script, and these clients would get no answer.
    XPlane y;
    XPlane z;
    otherTcp.connect(y);
    otherLocal.connect(z);
    EXPECT_EQ(y.getInt(name), 1);
    EXPECT_EQ(z.getInt(name), 2);
    // The single connection at each of the other peers is the one y or z has just made.
    EXPECT_EQ(otherTcp.connections(), 1u);
    EXPECT_EQ(otherLocal.connections(), 1u);
    EXPECT_EQ(peer.connections(), 1u);
}

TEST_P(Connecting, DisconnectIsHarmlessInEveryState)
{
    x.disconnect(); // never connected
    x.disconnect();
    EXPECT_FALSE(x.isConnected());

    // The script number is the connection's number: script 1 serves the second connect() below.
    peer.script(0).reply(okInt(1));
    peer.script(1).reply(okInt(2));
    connect();
    EXPECT_EQ(x.getInt(name), 1);
    x.disconnect();
    x.disconnect();
    EXPECT_FALSE(x.isConnected());
    EXPECT_THROW(x.getInt(name), NotConnectedException);
    // Once the peer has seen the close, no more bytes can arrive, so received(0) is complete. It
    // must hold one request although getInt was called twice.
    EXPECT_TRUE(peer.waitClosed(0));
    EXPECT_EQ(hex(peer.received(0)), hex(getIntRequest())) << "the refused request reached the wire";

    // A new connection starts with a fresh stream.
    connect();
    EXPECT_EQ(x.getInt(name), 2);
    EXPECT_EQ(hex(sentInAll(1)), hex(getIntRequest()));
}

TEST_P(Connecting, ConnectAfterTransportFailureKeepsTheFailedStream)
{
    const Bytes request = getIntRequest();
    // The reply stops after one of the four value bytes, so the stream ends in the middle of the
    // int. Waiting for the whole request first matters: closing a TCP socket with unread data can
    // reset the connection, and the client would then see another error code.
    peer.script(0).awaitBytes(request.size()).reply(ByteWriter().u8(RESULT_OK).u8(0x44)).close();
    peer.script(1).reply(okInt(9));
    connect();
    EXPECT_EQ(expectThrow<IOException>([&] { x.getInt(name); }).getErrorCode(), codes::closed(GetParam()));

    // The other peer uses the transport that x does not, so a connect call that switched kinds
    // would be noticed too.
    ScriptedPeer other(GetParam() == Transport::TCP ? Transport::Local : Transport::TCP);
    other.setConnectionDeadline(std::chrono::seconds(5));
    other.script(0).reply(okInt(4));
    x.connect();
    peer.connect(x);
    other.connect(x);
    // After the failure x still counts as connected. That is why the three connect calls above do
    // nothing and the next getInt fails with the same code again.
    EXPECT_TRUE(x.isConnected());
    EXPECT_EQ(expectThrow<IOException>([&] { x.getInt(name); }).getErrorCode(), codes::closed(GetParam()));

    // Only disconnect() clears it; the next connection is the peer's second.
    x.disconnect();
    connect();
    EXPECT_EQ(x.getInt(name), 9);
    EXPECT_EQ(hex(sentInAll(1)), hex(request));
    // One request, not two: the getInt on the failed stream wrote nothing to it.
    EXPECT_EQ(hex(peer.received(0, std::chrono::milliseconds(0))), hex(request));

    // x never reached the other peer: this client gets its first script.
    XPlane y;
    other.connect(y);
    EXPECT_EQ(y.getInt(name), 4);
}

TARVO_BOTH_TRANSPORTS(Connecting);

// ---- failing to connect ---------------------------------------------------------------

struct ConnectFailure {
    const char* label;
    // Takes the client, the peer and the port as arguments because the table is built before any
    // fixture exists.
    std::function<void(XPlane&, const ScriptedPeer&, unsigned short refusingPort)> connect;
    unsigned long errorCode; // 0: any non-zero code
};

// GoogleTest finds this by argument lookup and prints the label for a failing case instead of the
// struct's raw bytes.
void PrintTo(const ConnectFailure& c, std::ostream* os) { *os << c.label; }

// WireTcp already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FailingToConnect : public WireTcp, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(FailingToConnect, ThrowsIOExceptionAndStaysNotConnected)
{
    RefusingPort refusing;
    const ConnectFailure& c = GetParam();
    const IOException e = expectThrow<IOException>([&] { c.connect(x, peer, refusing.port()); });
    EXPECT_NE(e.getErrorCode(), 0u);
    if (c.errorCode != 0) {
        EXPECT_EQ(e.getErrorCode(), c.errorCode);
    }
    EXPECT_FALSE(x.isConnected());
    EXPECT_THROW(x.getInt(name), NotConnectedException);
    // A call without a result to wait for must be refused as well, not only a query.
    EXPECT_THROW(x.reloadPlugins(), NotConnectedException);

    // The object is still usable, and the failed attempt reached nothing:
    // this connection is the peer's first.
    peer.script(0).reply(okInt(3));
    connect();
    EXPECT_EQ(x.getInt(name), 3);
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_EQ(hex(sentInAll()), hex(getIntRequest()));
}

const ConnectFailure connectFailures[] = {
    {"closed TCP port", [](XPlane& x, const ScriptedPeer&, unsigned short p) { x.connectTCP("127.0.0.1", p); },
     codes::refusedTCP},
    {"unserved channel",
     [](XPlane& x, const ScriptedPeer& peer, unsigned short) { x.connectLocal(peer.channel() + "-nobody-here"); },
     codes::unservedLocal},
    // The peer listens on loopback; a host text turned into 0.0.0.0 would reach it.
    {"host text with blanks",
     [](XPlane& x, const ScriptedPeer& peer, unsigned short) { x.connectTCP("not a host!", peer.port()); }, 0},
    {"empty host text", [](XPlane& x, const ScriptedPeer& peer, unsigned short) { x.connectTCP("", peer.port()); },
     0},
    {"dotted quad out of range",
     [](XPlane& x, const ScriptedPeer& peer, unsigned short) { x.connectTCP("127.0.0.300", peer.port()); }, 0},
    // One byte more than the local channel can carry.
    {"channel name too long",
     [](XPlane& x, const ScriptedPeer&, unsigned short) { x.connectLocal(std::string(longestChannel + 1, 'c')); },
     codes::nameTooLong},
    {"host text with a zero byte",
     [](XPlane& x, const ScriptedPeer& peer, unsigned short) {
         x.connectTCP(std::string("127.0.0.1\0junk", 14), peer.port());
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Wire, FailingToConnect, ::testing::ValuesIn(connectFailures),
                         [](const ::testing::TestParamInfo<ConnectFailure>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "closed TCP port" becomes closed_TCP_port. The cast to unsigned
                             // char keeps isalnum defined for negative char values.
                             std::string s;
                             for (const char* p = info.param.label; *p; ++p)
                                 s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return s;
                         });

TEST_F(WireTcp, HostNameIsResolved)
{
    peer.script().reply(okInt(5));
    x.connectTCP("localhost", peer.port());
    EXPECT_EQ(x.getInt(name), 5);
}

TEST(WireLocalChannel, LongestNameConnects)
{
    // One digit from the clock makes it less likely that two runs choose the same name. It takes
    // the place of one 'c', so on Linux the name is 106 + 1 = 107 characters, just the limit.
    const auto salt = std::chrono::steady_clock::now().time_since_epoch().count() % 10;
    ScriptedPeer peer(Transport::Local, std::string(longestChannel - 1, 'c') + std::to_string(salt));
    peer.setConnectionDeadline(std::chrono::seconds(10));
    peer.script().reply(okInt(6));
    XPlane x;
    peer.connect(x);
    EXPECT_EQ(x.getInt(name), 6);
}

// ---- the result check ------------------------------------------------------------------

struct ResultCase {
    bool multi;
    unsigned code;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << (c.multi ? "batch frame, " : "single frame, ") << c.code; }

// Crosses 13 codes with both frame kinds, 26 cases in all. 8 and 9 lie on either side of the last
// code that is passed on as it is, and the values from 0x80 up would turn negative if the byte
// were read as signed.
std::vector<ResultCase> resultCases()
{
    std::vector<ResultCase> cases;
    for (bool multi : {false, true})
        for (unsigned code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 0x80u, 254u, 255u})
            cases.push_back({multi, code});
    return cases;
}

class ResultCheck : public WireTcp, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultCheck, MapsTheCodeAndReadsExactlyTheFrame)
{
    const ResultCase& c = GetParam();
    // Only a batch frame with this code carries a position. Its frame is 5 bytes, the code and an
    // int32; every other frame here is the code alone.
    const bool withPosition = c.multi && c.code == RESULT_UNKNOWN_DATAREF;
    ByteWriter frame;
    frame.u8(static_cast<std::uint8_t>(c.code));
    if (withPosition)
        frame.i32(5);
    // What follows the frame is the next reply: it must still be in place.
    peer.script().reply(ByteWriter().raw(frame.bytes()).raw(okInt(0x11223344)));
    connect();

    if (c.code == RESULT_OK) {
        EXPECT_NO_THROW(x.checkResult(c.multi));
    } else {
        const ProtocolException e = expectThrow<ProtocolException>([&] { x.checkResult(c.multi); });
        // Codes up to 8 reach the caller unchanged; 9, 0x80, 254 and 255 all become OTHER_ERROR.
        const long expected = c.code <= 8 ? static_cast<long>(c.code) : static_cast<long>(ProtocolException::OTHER_ERROR);
        EXPECT_EQ(static_cast<long>(e.getErrorCode()), expected);
        EXPECT_EQ(e.hasParameter(), withPosition);
        EXPECT_EQ(e.getParameter(), withPosition ? 5 : 0);
    }
    // Had checkResult read a byte too many or too few, this reply would be out of step and the
    // value wrong.
    EXPECT_EQ(x.getInt(name), 0x11223344);
    // checkResult only reads: the request of getInt is all that was sent.
    EXPECT_EQ(hex(sentInAll()), hex(getIntRequest()));
}

INSTANTIATE_TEST_SUITE_P(Wire, ResultCheck, ::testing::ValuesIn(resultCases()));

TEST_F(WireTcp, BatchFramePositionKeepsItsSign)
{
    // Two batch frames back to back. The second is read correctly only if the first call took
    // exactly its 5 bytes.
    peer.script().reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(-1).u8(RESULT_UNKNOWN_DATAREF).i32(0x7FFFFFFF));
    connect();
    const ProtocolException negative = expectThrow<ProtocolException>([&] { x.checkResult(true); });
    EXPECT_EQ(negative.getParameter(), -1);
    EXPECT_STREQ(negative.what(), "tarvo::ProtocolException: unknown dataref (# -1)");
    const ProtocolException largest = expectThrow<ProtocolException>([&] { x.checkResult(true); });
    EXPECT_EQ(largest.getParameter(), 0x7FFFFFFF);
}

TEST(WireResultCheckOffline, NeedsAStream)
{
    XPlane x;
    EXPECT_THROW(x.checkResult(true), NotConnectedException);
    EXPECT_THROW(x.checkResult(false), NotConnectedException);
    EXPECT_THROW(x.checkStream(), NotConnectedException);
    // The static overload works on values given to it and needs no stream. An OK code does not
    // throw even when a parameter comes with it.
    EXPECT_NO_THROW(XPlane::checkResult(RESULT_OK, true, 3));
    // Here the parameter is kept for a code other than unknown dataref, since the caller says it
    // is there.
    const ProtocolException e = expectThrow<ProtocolException>([] { XPlane::checkResult(RESULT_INVALID_ID, true, 3); });
    EXPECT_EQ(e.getErrorCode(), ProtocolException::INVALID_ID);
    EXPECT_TRUE(e.hasParameter());
    EXPECT_EQ(e.getParameter(), 3);
}

} // namespace
