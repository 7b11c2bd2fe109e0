// Who may serve the local channel, told through a fake peer credential so
// that the refusal is tested without a second user or root.

#include "Transport.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <nubo/io/posix/SysCalls.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo {
namespace test {
namespace {

using nubo::io::LocalClientSocket;
using nubo::io::Waiter;
namespace posix = nubo::io::posix;

// What the fake tells about the peer: a user id, or a failure.
uid_t peerUid = 0;
int peerError = 0;

int fakeGetsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    if (level != SOL_SOCKET || name != SO_PEERCRED)
        return ::getsockopt(fd, level, name, value, length);
    if (peerError != 0) {
        errno = peerError;
        return -1;
    }
    int result = ::getsockopt(fd, level, name, value, length);
    if (result == 0)
        static_cast<ucred*>(value)->uid = peerUid;
    return result;
}

struct PeerCase {
    const char* who;
    uid_t uid;
    int error;             // of the credential query
    unsigned long outcome; // 0: connected
};

class PeerCheck : public ::testing::TestWithParam<PeerCase> {
protected:
    void SetUp() override { posix::sysCalls().getsockopt = fakeGetsockopt; }
    void TearDown() override { posix::resetSysCalls(); }
};

TEST_P(PeerCheck, AcceptsOnlyOurUserOrRoot)
{
    const PeerCase& c = GetParam();
    peerUid = c.uid;
    peerError = c.error;

    ScriptedPeer peer(ScriptedPeer::Transport::Local);
    Waiter waiter;
    LocalClientSocket socket(peer.channel(), waiter, 64, 64);
    EXPECT_EQ(connectFully(socket, waiter), c.outcome == 0) << c.who;
    EXPECT_EQ(socket.getErrorCode(), c.outcome) << c.who;
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerCheck,
                         ::testing::Values(PeerCase{"own user", ::geteuid(), 0, 0},
                                           PeerCase{"root", 0, 0, 0},
                                           PeerCase{"another user", ::geteuid() + 1, 0, EACCES},
                                           PeerCase{"nobody", 65534, 0, ::geteuid() == 65534 ? 0u : EACCES},
                                           PeerCase{"unanswered", 0, ENOBUFS, ENOBUFS}));

} // namespace
} // namespace test
} // namespace tarvo
