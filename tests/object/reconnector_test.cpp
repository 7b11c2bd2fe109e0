// The reconnect helper against scripted peers: it leaves a healthy
// connection alone, reconnects a failed one to the endpoint it remembers,
// waits with capped exponential back-off and jitter, reports every try, and
// never retries a refusal.

#include "WireFixture.h"

#include "support/RefusingPort.h"

#include <tarvo/MultiGetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/Reconnector.h>

#include <cctype>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#if !defined(_WIN32)
#  include <cerrno>
#  include <netdb.h>
#endif

namespace tarvo {
namespace test {
namespace {

using std::chrono::milliseconds;

Bytes getIntRequest(const char* name) { return ByteWriter().u8(COMMAND_GET_SINGLE).text(name).u8(TYPE_INT); }
Bytes intReply(std::int32_t v) { return ByteWriter().u8(RESULT_OK).i32(v); }
Bytes registration(const char* name)
{
    return ByteWriter().u8(COMMAND_REGISTER_GET_MULTI).i32(1).text(name).u8(TYPE_INT);
}

Reconnector::Policy backOff(milliseconds initial, double factor, milliseconds cap, double jitter)
{
    Reconnector::Policy p;
    p.initialDelay = initial;
    p.factor = factor;
    p.maxDelay = cap;
    p.jitter = jitter;
    return p;
}

// Records every try and every wait instead of sleeping.
struct Recorder {
    std::vector<Reconnector::Attempt> attempts;
    std::vector<milliseconds> waits;
    bool keepTrying = true;

    Reconnector::Policy policy() { return policy(Reconnector::Policy()); }
    Reconnector::Policy policy(Reconnector::Policy p)
    {
        p.sleep = [this](milliseconds d) { waits.push_back(d); };
        return p;
    }
    Reconnector::Callback callback()
    {
        return [this](const Reconnector::Attempt& a) {
            attempts.push_back(a);
            return keepTrying;
        };
    }
};

class ReconnectorTest : public WireAnyTransport {
protected:
    void connectThrough(Reconnector& r)
    {
        if (GetParam() == Transport::TCP)
            r.connectTCP("127.0.0.1", peer.port());
        else
            r.connectLocal(peer.channel());
    }
    // Connects through r, registers a getter of b/int and loses the
    // connection in the next request.
    MultiGetter& registeredThenLost(Reconnector& r)
    {
        connectThrough(r);
        MultiGetter& g = x.createMultiGetter();
        g.addInt("b/int");
        g.registerInXPlane();
        EXPECT_THROW(x.getInt("a"), IOException);
        EXPECT_TRUE(x.hasFailed());
        return g;
    }
    Recorder rec;
};

TEST_P(ReconnectorTest, HealthyConnectionIsLeftAlone)
{
    peer.script().awaitBytes(getIntRequest("a").size()).reply(intReply(1));
    Reconnector r(x, rec.policy(), rec.callback());
    connectThrough(r);
    EXPECT_FALSE(r.ensureConnected());
    EXPECT_EQ(x.getInt("a"), 1);
    EXPECT_FALSE(r.ensureConnected());
    EXPECT_TRUE(rec.attempts.empty());
    EXPECT_EQ(peer.connections(), 1u);
}

TEST_P(ReconnectorTest, FailedStreamIsReconnectedToTheSameEndpointWithItsBatches)
{
    const Bytes reg = registration("b/int");
    const Bytes get = getIntRequest("a");
    // The first connection ends in the middle of a request.
    peer.script(0).awaitBytes(reg.size()).reply(ByteWriter().u8(RESULT_OK).i32(3)).awaitBytes(reg.size() + 1).close();
    peer.script(1).awaitBytes(reg.size()).reply(ByteWriter().u8(RESULT_OK).i32(0)).awaitBytes(reg.size() + get.size())
        .reply(intReply(42));
    Reconnector r(x, rec.policy(), rec.callback());
    MultiGetter& g = registeredThenLost(r);

    EXPECT_TRUE(r.ensureConnected());
    EXPECT_FALSE(x.hasFailed());
    ASSERT_EQ(rec.attempts.size(), 1u);
    EXPECT_EQ(rec.attempts[0].number, 1u);
    EXPECT_TRUE(rec.attempts[0].connected);
    EXPECT_TRUE(rec.waits.empty()) << "the first try comes at once";
    EXPECT_EQ(g.getRegistrationID(), 0) << "registered again under the new connection's ID";
    EXPECT_EQ(x.getInt("a"), 42);
    EXPECT_EQ(hex(sentInAll(1)), hex(ByteWriter().raw(reg).raw(get)));
}

TEST_P(ReconnectorTest, RefusedRegistrationIsNeverRetried)
{
    const Bytes reg = registration("b/int");
    peer.script(0).awaitBytes(reg.size()).reply(ByteWriter().u8(RESULT_OK).i32(3)).close();
    peer.script(1).awaitBytes(reg.size()).reply(ByteWriter().u8(RESULT_UNKNOWN_DATAREF).i32(0));
    Reconnector r(x, rec.policy(), rec.callback());
    registeredThenLost(r);

    EXPECT_THROW(r.ensureConnected(), ProtocolException);
    EXPECT_TRUE(rec.waits.empty());
    EXPECT_EQ(peer.connections(), 2u);
}

TARVO_BOTH_TRANSPORTS(ReconnectorTest);

TEST(Reconnector, WaitsGrowByTheFactorUpToTheCapUntilTheTriesRunOut)
{
    RefusingPort refusing;
    XPlane x;
    Recorder rec;
    Reconnector::Policy p = backOff(milliseconds(100), 2, milliseconds(300), 0);
    p.maxAttempts = 4;
    Reconnector r(x, rec.policy(p), rec.callback());
    EXPECT_THROW(r.connectTCP("127.0.0.1", refusing.port()), IOException) << "the first connect is not retried";
    EXPECT_TRUE(rec.attempts.empty());

    IOException e = expectThrow<IOException>([&] { r.ensureConnected(); });
    EXPECT_EQ(e.getErrorCode(), codes::refusedTCP);
    EXPECT_EQ(rec.waits, (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(300)}));
    ASSERT_EQ(rec.attempts.size(), 4u);
    for (unsigned i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rec.attempts[i].number, i + 1);
        EXPECT_FALSE(rec.attempts[i].connected);
        EXPECT_EQ(rec.attempts[i].errorCode, codes::refusedTCP);
        EXPECT_EQ(rec.attempts[i].message, IOException(codes::refusedTCP).what());
    }
    EXPECT_EQ(rec.attempts[3].delay, milliseconds(0)) << "no wait after the last try";
    EXPECT_FALSE(x.isConnected());
}

TEST(Reconnector, CallbackCanGiveUp)
{
    RefusingPort refusing;
    XPlane x;
    Recorder rec;
    rec.keepTrying = false;
    Reconnector r(x, rec.policy(), rec.callback());
    EXPECT_THROW(r.connectTCP("127.0.0.1", refusing.port()), IOException);
    EXPECT_THROW(r.ensureConnected(), IOException);
    EXPECT_EQ(rec.attempts.size(), 1u);
    EXPECT_TRUE(rec.waits.empty());
}

TEST(Reconnector, JitterSpreadsEachWaitWithinItsShareAndTheCap)
{
    XPlane x;
    Reconnector r(x, backOff(milliseconds(1000), 3, milliseconds(5000), 0.25));
    for (unsigned n : {1u, 2u, 3u}) {
        SCOPED_TRACE(n);
        double base = n == 1 ? 1000 : n == 2 ? 3000 : 5000;
        milliseconds low = milliseconds::max(), high = milliseconds::min();
        for (int i = 0; i < 400; ++i) {
            milliseconds d = r.delayAfter(n);
            low = std::min(low, d);
            high = std::max(high, d);
        }
        EXPECT_GE(low.count(), static_cast<long long>(base * 0.75) - 1);
        EXPECT_LE(high.count(), std::min(static_cast<long long>(base * 1.25) + 1, 5000LL));
        EXPECT_LT(low, high) << "the waits vary";
    }
}

TEST(Reconnector, PoliciesThatMakeNoSenseAreRefused)
{
    XPlane x;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {nan, inf, -inf, -1.0, -0.5}) {
        SCOPED_TRACE(bad);
        Reconnector::Policy p;
        p.factor = bad;
        EXPECT_THROW(Reconnector(x, p), std::invalid_argument);
        p = Reconnector::Policy();
        p.jitter = bad;
        EXPECT_THROW(Reconnector(x, p), std::invalid_argument);
    }
    // The edges that do make sense: waits that stay the same, no jitter,
    // jitter counted as 1.
    for (double fine : {0.0, 1.0, 5.0})
        EXPECT_NO_THROW(Reconnector(x, backOff(milliseconds(10), fine, milliseconds(100), fine > 1 ? fine : 0)));
}

TEST(Reconnector, LargestWaitsStayInRange)
{
    XPlane x;
    for (double jitter : {0.0, 0.2}) {
        SCOPED_TRACE(jitter);
        Reconnector r(x, backOff(milliseconds::max() / 4, 2, milliseconds::max(), jitter));
        milliseconds previous(0);
        for (unsigned n = 1; n < 80; ++n) {
            milliseconds d = r.delayAfter(n);
            EXPECT_GT(d.count(), 0) << n;
            if (jitter == 0) {
                EXPECT_GE(d, previous) << n;
            }
            previous = d;
        }
        if (jitter == 0) {
            EXPECT_EQ(r.delayAfter(100), milliseconds::max()) << "the cap itself";
        }
    }
}

// Each case remembers an endpoint and lets ensureConnected() try it, up to
// three times. On Linux a fake resolver can answer for host names, so that
// no name server is asked.
struct Endpoint {
    const char* what;
    std::function<void(Reconnector&, unsigned short refusedPort)> remember;
    bool retryUnknownHost;
    unsigned tries;
    unsigned long code;
    int resolverAnswer = 0; // 0: the system's resolver
};

void PrintTo(const Endpoint& e, std::ostream* os) { *os << e.what; }

#if !defined(_WIN32)
void rememberUnknownHost(Reconnector& r, unsigned short port) { r.rememberTCP("simulator.example", port); }

int resolverAnswer = 0;
int fakeGetaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result)
{
    *result = nullptr;
    return resolverAnswer;
}
#endif

class ReconnectorEndpoint : public ::testing::TestWithParam<Endpoint> {
protected:
    ReconnectorEndpoint()
    {
#if !defined(_WIN32)
        resolverAnswer = GetParam().resolverAnswer;
        if (resolverAnswer != 0)
            nubo::io::posix::sysCalls().getaddrinfo = fakeGetaddrinfo;
    }
    ~ReconnectorEndpoint() override { nubo::io::posix::resetSysCalls(); }
#else
    }
#endif
};

TEST_P(ReconnectorEndpoint, RetriesOnlyWhatCanChange)
{
    const Endpoint& c = GetParam();
    RefusingPort refusing;
    XPlane x;
    Recorder rec;
    Reconnector::Policy p = backOff(milliseconds(5), 2, milliseconds(20), 0);
    p.maxAttempts = 3;
    p.retryUnknownHost = c.retryUnknownHost;
    Reconnector r(x, rec.policy(p), rec.callback());
    c.remember(r, refusing.port());
    IOException e = expectThrow<IOException>([&] { r.ensureConnected(); });
    EXPECT_EQ(e.getErrorCode(), c.code);
    EXPECT_EQ(rec.attempts.size(), c.tries);
    EXPECT_EQ(rec.waits.size(), c.tries - 1);
    ASSERT_FALSE(rec.attempts.empty());
    EXPECT_EQ(rec.attempts.back().delay, milliseconds(0)) << "no wait announced after the last try";
    for (std::size_t i = 0; i < rec.attempts.size(); ++i)
        EXPECT_EQ(rec.attempts[i].retrying, i + 1 < rec.attempts.size()) << i;
}

const Endpoint endpoints[] = {
    {"refused port", [](Reconnector& r, unsigned short port) { r.rememberTCP("127.0.0.1", port); }, false, 3,
     codes::refusedTCP},
    {"channel name too long", [](Reconnector& r, unsigned short) { r.rememberLocal(std::string(300, 'c')); }, false, 1,
     codes::nameTooLong},
    {"empty host text", [](Reconnector& r, unsigned short port) { r.rememberTCP("", port); }, true, 1,
     codes::noAddress},
    {"host text with a zero byte",
     [](Reconnector& r, unsigned short port) { r.rememberTCP(std::string("127.0.0.1\0x", 11), port); }, true, 1,
     codes::noAddress},
#if !defined(_WIN32)
    {"no such host", rememberUnknownHost, false, 1, EADDRNOTAVAIL, EAI_NONAME},
    {"no such host retried on request", rememberUnknownHost, true, 3, EADDRNOTAVAIL, EAI_NONAME},
    {"resolver could not answer", rememberUnknownHost, false, 3, EAGAIN, EAI_AGAIN},
#endif
};

INSTANTIATE_TEST_SUITE_P(Wire, ReconnectorEndpoint, ::testing::ValuesIn(endpoints),
                         [](const ::testing::TestParamInfo<Endpoint>& info) {
                             std::string s;
                             for (const char* q = info.param.what; *q; ++q)
                                 s += std::isalnum(static_cast<unsigned char>(*q)) ? *q : '_';
                             return s;
                         });

TEST(Reconnector, NothingRememberedIsNotConnected)
{
    XPlane x;
    Reconnector r(x);
    EXPECT_THROW(r.ensureConnected(), NotConnectedException);
}

} // namespace
} // namespace test
} // namespace tarvo
