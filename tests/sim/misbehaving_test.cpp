// Clients that misbehave, over real connections to the stand-in: refusals
// that keep the stream in step, registration IDs of another connection,
// the client limit, an idle time-out, the shared memory budget, and a
// request trickled in small pieces.

#include "RawClient.h"
#include "SimFixture.h"
#include "sim/Server.h"
#include "support/ScriptedPeer.h"

#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarvo;
using namespace tarvo::sim;
using namespace tarvo::sim::test;
using tarvo::test::ByteWriter;
using tarvo::test::Bytes;
using tarvo::test::hex;

namespace {

// Sends hand-built request bytes to a simulator in this process, once over TCP and once over the
// local channel, and compares the raw reply bytes. A test calls start() first, because raw() takes
// the port or channel from the running simulator. After a refusal, a versions exchange shows
// whether the stream is still in step, while a receiveByte() of -1 shows that the connection has
// ended. Log lines are collected along the way for the tests that check why a client was closed.
const char* const COM1 = "sim/cockpit/radios/com1_freq_hz";       // int, 12345
const char* const THROTTLE = "sim/cockpit2/engine/actuators/throttle_ratio"; // float[16], writable

enum class Via { TCP, Local };

// The result becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
std::string viaName(const ::testing::TestParamInfo<Via>& info) { return info.param == Via::TCP ? "Tcp" : "Local"; }

const Bytes versions = ByteWriter().u8(COMMAND_GET_VERSIONS);
// A reply of 13 bytes: status 0, then three four-byte numbers.
const Bytes versionsReply = ByteWriter().u8(0).i32(12100).i32(410).i32(1);

class Misbehaving : public ::testing::TestWithParam<Via> {
protected:
    void start(Options o = frozenOptions())
    {
        // The hook has to be in the options before sim.start() takes them. It may run on a thread
        // of the simulator, hence the lock around logLines.
        o.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(logMutex);
            logLines.push_back(line);
        };
        sim.start(o);
    }
    std::unique_ptr<RawClient> raw()
    {
        std::unique_ptr<RawClient> c(GetParam() == Via::TCP ? new RawClient(sim.port()) : new RawClient(sim.channel()));
        // An ASSERT cannot be used in a function that returns a value, so a failed connection is
        // reported here and the client is still returned.
        EXPECT_TRUE(c->connected());
        return c;
    }
    // The next n bytes, fewer when the connection ends first.
    static Bytes receive(RawClient& c, std::size_t n)
    {
        Bytes got;
        // The size is tested before receiveByte(), so no byte past n is taken from the stream and
        // the loop does not wait for one that is not due.
        for (int b; got.size() < n && (b = c.receiveByte()) >= 0;)
            got.push_back(static_cast<unsigned char>(b));
        return got;
    }
    // Reads no more than replySize bytes. Surplus reply bytes stay in the stream and make the next
    // exchange on this connection fail, which is how a reply that is too long gets noticed.
    static std::string exchange(RawClient& c, const Bytes& request, std::size_t replySize)
    {
        EXPECT_TRUE(c.sendAll(request.data(), request.size()));
        return hex(receive(c, replySize));
    }
    bool logged(const std::string& part)
    {
        std::lock_guard<std::mutex> hold(logMutex);
        for (const std::string& line : logLines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Until condition holds, up to 20 s.
    template <class Condition> static bool eventually(Condition condition)
    {
        // The condition is tested before the deadline, so one that already holds returns at once
        // without sleeping.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    Simulator sim;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

INSTANTIATE_TEST_SUITE_P(Sim, Misbehaving, ::testing::Values(Via::TCP, Via::Local), viaName);

struct RawCase {
    const char* what;
    Bytes request;
    Bytes reply;
};

TEST_P(Misbehaving, RefusalsWhoseRequestCanBeLocatedKeepTheConnection)
{
    start();
    // The end of each request can be found although it is refused: a count of -1 brings no
    // entries, and the set of 17 elements into the 16 of THROTTLE still carries its 17 * 4 = 68
    // bytes, which have to be skipped. For the batch, the reply adds the index of the failing
    // entry, counted from 0: COM1 is 0, no/such is 1.
    const RawCase cases[] = {
        {"batch count -1", ByteWriter().u8(COMMAND_GET_MULTI).i32(-1), ByteWriter().u8(6)},
        {"hotkey count -1", ByteWriter().u8(COMMAND_REGISTER_HOTKEYS).i32(-1), ByteWriter().u8(6)},
        {"array set of length -1 and no elements",
         ByteWriter().u8(COMMAND_SET_SINGLE).text(THROTTLE).u8(TYPE_FLOAT_ARRAY).i32(-1).i32(0), ByteWriter().u8(4)},
        {"array set past the end",
         ByteWriter().u8(COMMAND_SET_SINGLE).text(THROTTLE).u8(TYPE_FLOAT_ARRAY).i32(17).i32(0).zeros(17 * 4),
         ByteWriter().u8(4)},
        {"unknown dataref in a batch", ByteWriter().u8(COMMAND_GET_MULTI).i32(2).text(COM1).u8(TYPE_INT).text("no/such").u8(TYPE_INT),
         ByteWriter().u8(2).i32(1)},
        {"unknown getter ID", ByteWriter().u8(COMMAND_EXECUTE_GET_MULTI).i32(77), ByteWriter().u8(7)},
        {"message of a negative duration", ByteWriter().u8(COMMAND_SHOW_MESSAGE).text("hi").f32(-1), ByteWriter().u8(8)},
    };
    // One connection serves all the cases, so a refusal that consumed too much or too little would
    // spoil the versions exchange right after it.
    std::unique_ptr<RawClient> c = raw();
    for (const RawCase& k : cases) {
        EXPECT_EQ(exchange(*c, k.request, k.reply.size()), hex(k.reply)) << k.what;
        EXPECT_EQ(exchange(*c, versions, versionsReply.size()), hex(versionsReply)) << "after " << k.what;
    }
}

TEST_P(Misbehaving, RefusalsWhoseRequestCannotBeLocatedEndTheConnection)
{
    start();
    // What follows depends on the very part that is unknown: a type code decides the size of a
    // value, and a set ID decides which values come with it. The next request therefore cannot be
    // found in the stream.
    const RawCase cases[] = {
        {"unknown command", ByteWriter().u8(0x7e).i32(0), ByteWriter().u8(1)},
        {"unknown type code", ByteWriter().u8(COMMAND_GET_SINGLE).text(COM1).u8(0x04).i32(0), ByteWriter().u8(3)},
        {"unknown type code in a batch", ByteWriter().u8(COMMAND_GET_MULTI).i32(1).text(COM1).u8(0x14),
         ByteWriter().u8(3)},
        {"execute-set of an ID never given", ByteWriter().u8(COMMAND_EXECUTE_SET_MULTI).i32(12345).i32(0),
         ByteWriter().u8(7)},
    };
    for (const RawCase& k : cases) {
        // Each case needs a connection of its own, since the refusal ends it.
        std::unique_ptr<RawClient> c = raw();
        EXPECT_EQ(exchange(*c, k.request, k.reply.size()), hex(k.reply)) << k.what;
        EXPECT_EQ(c->receiveByte(), -1) << k.what;
    }
}

TEST_P(Misbehaving, AnIDFromAnEarlierConnectionIsInvalid)
{
    start();
    Bytes registerX = ByteWriter().u8(COMMAND_REGISTER_GET_MULTI).i32(1).text(COM1).u8(TYPE_INT);
    Bytes registerZ = ByteWriter()
                          .u8(COMMAND_REGISTER_GET_MULTI)
                          .i32(2)
                          .text(THROTTLE)
                          .u8(TYPE_FLOAT_ARRAY)
                          .i32(3)
                          .i32(0)
                          .text(COM1)
                          .u8(TYPE_INT);
    Bytes x;
    {
        // The block drops the first client before the second one registers; only the reply bytes
        // in x outlive it.
        std::unique_ptr<RawClient> first = raw();
        EXPECT_TRUE(first->sendAll(registerX.data(), registerX.size()));
        // Status byte, then the four bytes of the ID.
        x = receive(*first, 5);
        ASSERT_EQ(x.size(), 5u);
        EXPECT_EQ(x[0], 0);
    }
    std::unique_ptr<RawClient> second = raw();
    EXPECT_TRUE(second->sendAll(registerZ.data(), registerZ.size()));
    Bytes z = receive(*second, 5);
    ASSERT_EQ(z.size(), 5u);
    // Were the same ID handed out again, x would name the second client's own batch and the
    // refusal below could not be told from a valid request.
    EXPECT_NE(hex(z), hex(x));
    // Skips the status byte and sends the ID back just as it came.
    Bytes executeX = ByteWriter().u8(COMMAND_EXECUTE_GET_MULTI).raw(x.data() + 1, 4);
    EXPECT_EQ(exchange(*second, executeX, 1), "07");
    Bytes executeZ = ByteWriter().u8(COMMAND_EXECUTE_GET_MULTI).raw(z.data() + 1, 4);
    ByteWriter zValues = ByteWriter().u8(0).i32(3);
    for (int i = 0; i < 3; ++i)
        zValues.f32(static_cast<float>(sim.datarefs().number(THROTTLE, i)));
    // 21 bytes: status 1, array length 4, three floats 12, and the int of COM1 4.
    EXPECT_EQ(exchange(*second, executeZ, 21), hex(zValues.i32(12345)));
    EXPECT_EQ(exchange(*second, versions, versionsReply.size()), hex(versionsReply));
}

TEST_P(Misbehaving, AtTheClientLimitTheConnectionIdleLongestMakesRoom)
{
    Options o = frozenOptions();
    o.maxClients = 2;
    start(o);
    std::unique_ptr<RawClient> a = raw(), b = raw();
    EXPECT_EQ(exchange(*a, versions, versionsReply.size()), hex(versionsReply));
    EXPECT_EQ(exchange(*b, versions, versionsReply.size()), hex(versionsReply));
    // Both places are taken and a was served before b, so a has been idle longest and must go. The
    // exchange with b further down then leaves c as the idlest when d arrives.
    std::unique_ptr<RawClient> c = raw();
    EXPECT_EQ(exchange(*c, versions, versionsReply.size()), hex(versionsReply));
    EXPECT_EQ(a->receiveByte(), -1);
    // Clients are numbered from 1 in the order they connect, so this is a.
    EXPECT_TRUE(logged("closed client 1, idle for "));
    EXPECT_EQ(exchange(*b, versions, versionsReply.size()), hex(versionsReply));
    // b was busier than c just now.
    std::unique_ptr<RawClient> d = raw();
    EXPECT_EQ(exchange(*d, versions, versionsReply.size()), hex(versionsReply));
    EXPECT_EQ(c->receiveByte(), -1);
    EXPECT_EQ(exchange(*b, versions, versionsReply.size()), hex(versionsReply));
}

TEST_P(Misbehaving, AnIdleTimeoutEndsASilentConnection)
{
    Options o = frozenOptions();
    o.idleTimeoutMs = 200;
    start(o);
    std::unique_ptr<RawClient> silent = raw();
    EXPECT_EQ(silent->receiveByte(), -1);
    EXPECT_TRUE(logged(": idle for "));
    // Half a request counts as silence too.
    std::unique_ptr<RawClient> half = raw();
    // Announces a name of 10 bytes but sends 4, so the request never completes.
    Bytes start = ByteWriter().u8(COMMAND_GET_SINGLE).length(10).raw("sim/", 4);
    EXPECT_TRUE(half->sendAll(start.data(), start.size()));
    EXPECT_EQ(half->receiveByte(), -1);
    std::unique_ptr<RawClient> busy = raw();
    EXPECT_EQ(exchange(*busy, versions, versionsReply.size()), hex(versionsReply));
}

TEST_P(Misbehaving, ARequestPastTheMemoryBudgetIsRefusedAndTheMemoryComesBack)
{
    Options o = frozenOptions();
    o.memoryBudget = 1u << 20;
    start(o);
    // One name of 700 KiB fits the budget of 1024 KiB, two of them (1400 KiB) do not.
    const std::size_t nameSize = 700u << 10;
    Bytes request = ByteWriter().u8(COMMAND_GET_SINGLE).text(std::string(nameSize, 'n')).u8(TYPE_INT);
    // Holding back the last 100 bytes keeps the request unfinished, and its memory in use, until
    // rest is sent.
    std::size_t part = request.size() - 100;

    std::unique_ptr<RawClient> holder = raw();
    ASSERT_TRUE(holder->sendAll(request.data(), part));
    // sendAll() returning does not mean the server has read the bytes. Without this wait the
    // second request could claim the budget first.
    ASSERT_TRUE(eventually([&] { return sim.memoryInUse() >= nameSize - Server::baseBufferBytes; }));

    // The budget cannot hold a second such request: "other error", and the
    // connection ends as for a request past every bound.
    std::unique_ptr<RawClient> second = raw();
    EXPECT_EQ(exchange(*second, request, 1), "FF");
    EXPECT_EQ(second->receiveByte(), -1);

    // Small requests are served meanwhile, and the first request in full.
    std::unique_ptr<RawClient> small = raw();
    EXPECT_EQ(exchange(*small, versions, versionsReply.size()), hex(versionsReply));
    Bytes rest(request.begin() + static_cast<std::ptrdiff_t>(part), request.end());
    // 02 is the answer for an unknown dataref, so the long name was read to its end and looked up.
    EXPECT_EQ(exchange(*holder, rest, 1), "02");
    // The memory may be released a moment after the reply arrives, so this polls. The holder is
    // still connected: it is the finished request that gives the memory back.
    EXPECT_TRUE(eventually([&] { return sim.memoryInUse() == 0; }));
    second.reset();
    EXPECT_EQ(exchange(*holder, request, 1), "02");
    EXPECT_TRUE(eventually([&] { return sim.memoryInUse() == 0; }));
}

TEST_P(Misbehaving, ABatchTrickledInSmallPiecesIsAnsweredWhole)
{
    start();
    const int entries = 3000;
    ByteWriter request = ByteWriter().u8(COMMAND_GET_MULTI).i32(entries);
    ByteWriter expected = ByteWriter().u8(0);
    for (int i = 0; i < entries; ++i) {
        request.text(COM1).u8(TYPE_INT);
        expected.i32(12345);
    }
    Bytes all = request;
    std::unique_ptr<RawClient> c = raw();
    // The name has 31 bytes, so pieces of 7 split every entry and the server has to pick up in the
    // middle of names. Nothing is read until the whole batch is sent.
    for (std::size_t at = 0; at < all.size(); at += 7)
        ASSERT_TRUE(c->sendAll(all.data() + at, std::min<std::size_t>(7, all.size() - at)));
    EXPECT_EQ(hex(receive(*c, Bytes(expected).size())), hex(expected));
    EXPECT_EQ(exchange(*c, versions, versionsReply.size()), hex(versionsReply));
}

} // namespace
