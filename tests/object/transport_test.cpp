// The transport under the connection object: text length prefixes in both
// directions, and writes to a peer that has gone away.

#include "WireFixture.h"

#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>

#include "nubo/io/DataStream.h"
#include "nubo/io/Sockets.h"

#if defined(_WIN32)
#  include <winsock2.h>
#else
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#endif

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace tarvo;
using namespace tarvo::test;

namespace {

// A length and, in hex, the prefix bytes it must travel as. The table below takes both sides of
// each step where base 128 needs one more byte: 127 and 128, 16383 and 16384, 2097151 and 2097152.
struct PrefixCase {
    std::uint64_t length;
    const char* prefix;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct, pointer included.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.length; }

// Each byte carries seven bits, lowest group first, and its top bit says that more follow. 200 is
// 1 * 128 + 72: the low group 0x48 with the top bit set gives C8, and the remaining 1 gives 01.
const PrefixCase prefixCases[] = {
    {0, "00"},
    {1, "01"},
    {127, "7F"},
    {128, "80 01"},
    {200, "C8 01"},
    {16383, "FF 7F"},
    {16384, "80 80 01"},
    {2097151, "FF FF 7F"},
    {2097152, "80 80 80 01"},
};

// WireTcp is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second testing::Test base.
class NamePrefix : public WireTcp, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(NamePrefix, NameLengthTravelsAsLeb128)
{
    const PrefixCase& c = GetParam();
    const std::string name(static_cast<std::size_t>(c.length), 'n');
    // The reply does not wait for the request, so a wrong prefix shows as a difference in the
    // bytes below and not as a script stuck waiting.
    peer.script().reply(okInt(1));
    connect();
    EXPECT_EQ(x.getInt(name.c_str()), 1);
    const Bytes prefix = fromHex(c.prefix);
    // The prefix goes in raw from the table instead of through text(), so the check does not rest
    // on ByteWriter's own length encoding.
    const Bytes expected = ByteWriter().u8(COMMAND_GET_SINGLE).raw(prefix).raw(name.data(), name.size()).u8(TYPE_INT);
    const Bytes sent = sentInAll();
    // The sizes must agree before iterators step into sent. Only the command byte and the prefix
    // are compared as hex; the whole is compared as a plain truth value, or a failure would print
    // a name of two million bytes.
    ASSERT_EQ(sent.size(), expected.size());
    EXPECT_EQ(hex(Bytes(sent.begin(), sent.begin() + 1 + static_cast<std::ptrdiff_t>(prefix.size()))),
              hex(Bytes(expected.begin(), expected.begin() + 1 + static_cast<std::ptrdiff_t>(prefix.size()))));
    EXPECT_TRUE(sent == expected);
}

INSTANTIATE_TEST_SUITE_P(Wire, NamePrefix, ::testing::ValuesIn(prefixCases));

TEST(WireLengthEncoding, WidestValues)
{
    // Lengths no test could send as a real name, so the encoder is called directly. They take
    // size_t to be 64 bits wide: 2^32 is four empty groups (80) and then 2^32 >> 28 = 0x10, while
    // the greatest value fills nine groups with 63 bits and leaves one bit for a tenth byte, 01.
    const struct {
        std::size_t length;
        const char* bytes;
    } cases[] = {
        {0xFFFFFFFFu, "FF FF FF FF 0F"},
        {std::size_t(1) << 32, "80 80 80 80 10"},
        {~std::size_t(0), "FF FF FF FF FF FF FF FF FF 01"},
    };
    for (const auto& c : cases) {
        unsigned char out[nubo::io::DataStream::maxLengthBytes];
        // The encoder returns how many bytes it used; the rest of out is uninitialized and must
        // stay out of the comparison.
        const std::size_t n = nubo::io::DataStream::encodeLength(c.length, out);
        EXPECT_EQ(hex(Bytes(out, out + n)), c.bytes) << c.length;
    }
}

// A data stream of our own over a TCP socket to the peer.
class WireRawStream : public WireTcp {
protected:
    void open()
    {
        socket = std::make_unique<nubo::io::TCPClientSocket>(nubo::io::TCPClientSocket::str2address("127.0.0.1"),
                                                             peer.port(), waiter, 4096, 4096);
        // connect() returning false means "not yet" as long as the error code is 0, so the loop
        // waits without a limit and tries again. The ASSERT macros need a function that returns
        // void.
        while (!socket->connect()) {
            ASSERT_EQ(socket->getErrorCode(), 0u);
            waiter.wait(-1);
            ASSERT_EQ(waiter.getErrorCode(), 0u);
        }
        stream = std::make_unique<nubo::io::DataStream>(*socket);
    }
    void TearDown() override
    {
        // The stream is built on *socket and the socket on waiter, so each goes before what it was
        // built on. The members are declared in the matching order, which gives the same sequence
        // on destruction.
        stream.reset();
        socket.reset();
    }

    nubo::io::Waiter waiter;
    std::unique_ptr<nubo::io::TCPClientSocket> socket;
    std::unique_ptr<nubo::io::DataStream> stream;
};

TEST_F(WireRawStream, WriteLengthAndReadLengthAgree)
{
    // Mostly the values around a change of prefix length; 2^35 is the first to need six bytes and
    // ~0 needs all ten.
    const std::uint64_t values[] = {0, 127, 128, 16383, 16384, 0xFFFFFFFFull, 1ull << 35, ~0ull};
    ByteWriter replies;
    for (std::uint64_t v : values)
        replies.length(v);
    peer.script().reply(replies);
    open();

    ByteWriter expected;
    for (std::uint64_t v : values) {
        EXPECT_TRUE(stream->writeLength(static_cast<std::size_t>(v)));
        expected.length(v);
        // 12345 is none of the values, so a readLength() that succeeds without storing its result
        // is noticed.
        std::size_t got = 12345;
        EXPECT_TRUE(stream->readLength(got));
        EXPECT_EQ(got, static_cast<std::size_t>(v));
    }
    // Nothing in the loop flushes explicitly, so prefixes may still sit in the stream's buffer;
    // the peer can be asked for the full count only after this.
    EXPECT_TRUE(stream->flush());
    EXPECT_EQ(hex(peer.waitReceived(expected.bytes().size())), hex(expected));
    EXPECT_EQ(stream->getErrorCode(), 0u);
}

TEST_F(WireRawStream, OverlongPrefixFailsTheStream)
{
    // The longest valid prefix has ten bytes, nine with seven bits each and a tenth with the one
    // bit left of 64. The first case has an eleventh byte although its value is zero; in the
    // second, 02 in the tenth byte would be bit 64.
    const char* const cases[] = {
        "80 80 80 80 80 80 80 80 80 80 00", // more groups than a size_t has
        "FF FF FF FF FF FF FF FF FF 02",    // 2^64 and more
    };
    for (const char* bytes : cases) {
        // A failed stream stays failed, so each prefix gets its own peer, socket and stream, and
        // the fixture's open() is not used.
        ScriptedPeer p(Transport::TCP);
        p.setConnectionDeadline(std::chrono::seconds(10));
        p.script().reply(fromHex(bytes));
        nubo::io::Waiter w;
        nubo::io::TCPClientSocket s(nubo::io::TCPClientSocket::str2address("127.0.0.1"), p.port(), w, 4096, 4096);
        while (!s.connect()) {
            ASSERT_EQ(s.getErrorCode(), 0u);
            w.wait(-1);
        }
        nubo::io::DataStream d(s);
        std::size_t got = 12345;
        EXPECT_FALSE(d.readLength(got)) << bytes;
        // A refused length must leave the caller's variable as it was.
        EXPECT_EQ(got, 12345u);
        EXPECT_EQ(d.getErrorCode(), codes::protocol) << bytes;
        // Sticky: nothing more is read or written.
        unsigned char byte = 0;
        EXPECT_FALSE(d.read(&byte, 1));
        EXPECT_FALSE(d.writeLength(1));
    }
}

TEST_F(WireRawStream, PrefixCutByTheClose)
{
    // Both bytes announce another one, then the connection ends. That must be reported as a close,
    // not as a malformed prefix.
    peer.script().reply(fromHex("80 80")).close();
    open();
    std::size_t got = 1;
    EXPECT_FALSE(stream->readLength(got));
    EXPECT_EQ(stream->getErrorCode(), codes::closedTCP);
    EXPECT_EQ(got, 1u);
}

TEST_F(WireRawStream, TcpSocketIsBlockingWithoutDelay)
{
    open();
    int noDelay = 0;
#if defined(_WIN32)
    const SOCKET fd = static_cast<SOCKET>(socket->getHandle());
    int size = sizeof(noDelay);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &size), 0);
#else
    const int fd = socket->getHandle();
    socklen_t size = sizeof(noDelay);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    // Waiting during connect() must not leave the socket in non-blocking mode, and close-on-exec
    // keeps it from leaking into programs this process starts.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
#endif
    EXPECT_NE(noDelay, 0) << "a request in several segments would wait for delayed acknowledgements";
}

class WireCallCount : public WireAnyTransport {
protected:
    // Counts send and receive calls; reset() comes before each measured call so that connecting
    // and earlier requests are left out.
    CountedCalls counted;
    void reset() { counted.reset(); }
};

TEST_P(WireCallCount, OneSendPerRequestAndOneReceivePerReply)
{
    // Each reply goes out in one piece once its request is complete.
    const Bytes getRequest = ByteWriter().u8(COMMAND_GET_SINGLE).text("sim/i").u8(TYPE_INT);
    const Bytes setRequest = ByteWriter().u8(COMMAND_SET_SINGLE).text("sim/f").u8(TYPE_FLOAT).f32(0.5f);
    const Bytes arrayRequest = ByteWriter().u8(COMMAND_GET_SINGLE).text("sim/a").u8(TYPE_FLOAT_ARRAY).i32(8).i32(0);
    // awaitBytes() counts everything received since the connection began, so the thresholds add
    // up. The requests take 8, 12 and 16 bytes, which makes them 8, 20 and 36.
    peer.script()
        .awaitBytes(getRequest.size())
        .reply(okInt(3))
        .awaitBytes(getRequest.size() + setRequest.size())
        .reply(fromHex("00"))
        .awaitBytes(getRequest.size() + setRequest.size() + arrayRequest.size())
        .reply(ByteWriter().u8(0).i32(8).zeros(32));
    connect();

    reset();
    EXPECT_EQ(x.getInt("sim/i"), 3);
    EXPECT_EQ(counted.sends(), 1);
    EXPECT_EQ(counted.receives(), 1);

    reset();
    x.setFloat("sim/f", 0.5f);
    EXPECT_EQ(counted.sends(), 1);
    EXPECT_EQ(counted.receives(), 1);

    reset();
    float values[8];
    EXPECT_EQ(x.getFloatArray("sim/a", values, 8, 0), 8u);
    EXPECT_EQ(counted.sends(), 1);
    EXPECT_EQ(counted.receives(), 1);
}

// A large unregistered batch leaves with its command byte in one send, on
// every execution, not in buffer-sized pieces that each wake the peer.
TEST_P(WireCallCount, UnregisteredBatchLeavesInOneSend)
{
    MultiGetter& g = x.createMultiGetter();
    MultiSetter& s = x.createMultiSetter();
    ByteWriter getRequest, setRequest;
    getRequest.u8(COMMAND_GET_MULTI).i32(1000);
    setRequest.u8(COMMAND_SET_MULTI).i32(1000);
    ByteWriter values;
    values.u8(RESULT_OK);
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "sim/entry/" + std::to_string(i);
        g.addInt(name);
        s.addInt(name);
        getRequest.text(name).u8(TYPE_INT);
        setRequest.text(name).u8(TYPE_INT).i32(i);
        values.i32(i);
    }
    // A batch that fits into a small buffer would leave in one send anyway and prove nothing. This
    // one has 5 + 1000 * 12 bytes and 2890 digits, 14895 in all.
    ASSERT_GT(getRequest.bytes().size(), 4096u);
    const std::size_t round = getRequest.bytes().size() + setRequest.bytes().size();
    // Again running totals: with 14895 bytes for the get and 18895 for the set, a round is 33790,
    // and the script answers at 14895, 33790, 48685 and 67580.
    peer.script()
        .awaitBytes(getRequest.bytes().size())
        .reply(values)
        .awaitBytes(round)
        .reply(fromHex("00"))
        .awaitBytes(round + getRequest.bytes().size())
        .reply(values)
        .awaitBytes(2 * round)
        .reply(fromHex("00"));
    connect();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        reset();
        g.execute();
        // Only sends are counted here, since a reply of 4001 bytes may well arrive in several
        // pieces.
        EXPECT_EQ(counted.sends(), 1);
        EXPECT_EQ(g.getInt(999), 999);
        for (int i = 0; i < 1000; ++i)
            s.setInt(static_cast<std::size_t>(i), i);
        reset();
        s.execute();
        EXPECT_EQ(counted.sends(), 1);
    }
    const Bytes one = ByteWriter().raw(getRequest.bytes()).raw(setRequest.bytes());
    EXPECT_EQ(hex(sentInAll()), hex(ByteWriter().raw(one).raw(one)));
}

TARVO_BOTH_TRANSPORTS(WireCallCount);

// ---- writing to a peer that has gone away ------------------------------------------------------

using PeerGone = WireAnyTransport;

TEST_P(PeerGone, LargeWriteFailsWithoutSignal)
{
    // The peer answers one request and closes. SIGPIPE stays at its default
    // action: raising it would end this process.
    const Bytes first = ByteWriter().u8(COMMAND_SET_SINGLE).text("i").u8(TYPE_INT).i32(1);
    peer.script().awaitBytes(first.size()).reply(fromHex("00")).close();
    connect();
    x.setInt("i", 1);
    // Without this the large write could start before the peer has closed.
    ASSERT_TRUE(peer.waitFinished());

    // The system may still accept a first send after the peer's close. 4 MiB is meant to be more
    // than it takes at once, so the failure shows within this one call.
    const std::vector<unsigned char> big(4 << 20, 0x5A);
    const IOException e = expectThrow<IOException>([&] { x.setByteArray("b", big.data(), big.size(), 0); });
    EXPECT_TRUE(codes::isGone(e.getErrorCode())) << e.what();
    // Later calls must repeat the first error code instead of reporting whatever a new attempt
    // would give. The short message below checks the same for a request that would fit into any
    // buffer.
    for (int i = 0; i < 2; ++i) {
        const IOException again = expectThrow<IOException>([&] { x.setByteArray("b", big.data(), big.size(), 0); });
        EXPECT_EQ(again.getErrorCode(), e.getErrorCode());
    }
    EXPECT_EQ(expectThrow<IOException>([&] { x.showMessage("m", 1.0f); }).getErrorCode(), e.getErrorCode());
}

TARVO_BOTH_TRANSPORTS(PeerGone);

} // namespace
