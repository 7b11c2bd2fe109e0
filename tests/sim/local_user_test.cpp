// Local clients of another user are refused (SO_PEERCRED on the abstract
// Unix socket; needs root to act as another user).

#include "SimFixture.h"
#include "loopback/Loopback.h"

#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarvo;
using namespace tarvo::sim;
using namespace tarvo::sim::test;

namespace {

TEST(SimulatorLocal, RefusesClientsOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Simulator sim;
    sim.start(frozenOptions());
    // The child becomes another user and asks for the versions; a refused
    // client sees its connection end without an answer.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        int fd = loopback::connectLocal(sim.channel());
        if (fd < 0)
            ::_exit(3);
        unsigned char request = COMMAND_GET_VERSIONS, reply;
        ::send(fd, &request, 1, MSG_NOSIGNAL);
        ::_exit(::recv(fd, &reply, 1, 0) <= 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: served, 2: could not change user, 3: could not connect";

    XPlane same;
    same.connectLocal(sim.channel());
    int a = 0, b = 0, c = 0;
    same.getVersions(a, b, c);
    EXPECT_EQ(a, 12100);
}


} // namespace
