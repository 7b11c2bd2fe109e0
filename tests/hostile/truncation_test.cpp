// Every operation against a peer that sends only the first k bytes of a valid
// reply, for every k, and then closes. Short of the whole reply the operation
// must end in IOException, leave the caller's memory alone, and leave the
// stream failed: later requests throw the same IOException without sending,
// until disconnect().

#include "Exchanges.h"
#include "HostileSupport.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarvo;
using namespace tarvo::test;

namespace {

// Shared by both wrappers below and never reset, so only the difference between two readings means
// anything.
std::atomic<unsigned> sendCalls{0};

// Counts the attempt before making it, so a send that fails counts too, then passes the arguments
// through unchanged.
ssize_t countingSend(int fd, const void* data, size_t length, int flags)
{
    ++sendCalls;
    return ::send(fd, data, length, flags);
}

ssize_t countingSendmsg(int fd, const msghdr* message, int flags)
{
    ++sendCalls;
    return ::sendmsg(fd, message, flags);
}

class Truncation : public ::testing::TestWithParam<ScriptedPeer::Transport> {};

TEST_P(Truncation, EveryPrefixOfEveryReplyFailsCleanly)
{
    SeamGuard seam;
    seam.calls().send = countingSend;
    seam.calls().sendmsg = countingSendmsg;

    // Each exchange gets one peer that serves a connection per prefix length. A reply of 5 bytes
    // takes six connections: 0 to 4 are cut short and 5 is whole.
    for (const Exchange& c : exchanges()) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(GetParam());
        peer.setConnectionDeadline(std::chrono::seconds(5));
        for (std::size_t k = 0; k <= c.reply.size(); ++k) {
            // Script k belongs to connection k. The second loop therefore has to connect in the
            // same order, one new connection per k, for the prefix length to match.
            Script& s = peer.script(k).awaitBytes(c.firstRequest).reply(Bytes(c.reply.begin(), c.reply.begin() + k));
            // The whole reply leaves the connection open, so that the close awaited below comes
            // from the client's disconnect().
            if (k < c.reply.size())
                s.close();
        }
        for (std::size_t k = 0; k <= c.reply.size(); ++k) {
            SCOPED_TRACE("first " + std::to_string(k) + " of " + std::to_string(c.reply.size()) + " bytes");
            XPlane x;
            peer.connect(x);
            // The control case: with nothing missing, the same exchange must succeed and the peer
            // must have received exactly the expected request.
            if (k == c.reply.size()) {
                expectWholeReply(c, x);
                x.disconnect();
                EXPECT_TRUE(peer.waitClosed(k));
                EXPECT_EQ(hex(peer.received(k, std::chrono::milliseconds(0))), hex(c.request));
                continue;
            }

            // Stays 0 unless an IOException supplies a code, which is then the reference for the
            // later failures.
            unsigned long code = 0;
            try {
                c.run(x);
                ADD_FAILURE() << "a cut reply was accepted";
            } catch (const IOException& e) {
                code = e.getErrorCode();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "expected IOException, got " << e.what();
            }
            EXPECT_NE(code, 0u);

            // The failure sticks: nothing more goes out, and every request
            // reports the same code, also after a connect call.
            unsigned sendsBefore = sendCalls;
            peer.connect(x);
            // The second round shows that reporting the failure does not clear it.
            for (int round = 0; round < 2; ++round) {
                try {
                    x.getInt("abc");
                    ADD_FAILURE() << "a failed stream served a request";
                } catch (const IOException& e) {
                    EXPECT_EQ(e.getErrorCode(), code);
                }
                try {
                    // A fresh batch each time: the failure must come from the connection, not from
                    // state left in an earlier getter.
                    MultiGetter& g = x.createMultiGetter();
                    g.addInt("i");
                    g.execute();
                    ADD_FAILURE() << "a failed stream served a batch";
                } catch (const IOException& e) {
                    EXPECT_EQ(e.getErrorCode(), code);
                }
            }
            EXPECT_EQ(sendCalls, sendsBefore);

            // Disconnecting ends the failed state: the same request now reports a missing
            // connection instead of the stored IOException.
            x.disconnect();
            EXPECT_THROW(x.getInt("abc"), NotConnectedException);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, Truncation,
                         ::testing::Values(ScriptedPeer::Transport::TCP, ScriptedPeer::Transport::Local),
                         [](const ::testing::TestParamInfo<ScriptedPeer::Transport>& info) {
                             return info.param == ScriptedPeer::Transport::TCP ? std::string("TCP")
                                                                               : std::string("Local");
                         });

} // namespace
