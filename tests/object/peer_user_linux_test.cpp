// A listener of another user on the abstract socket is refused. Needs root
// to listen as someone else; tests/transport covers the same check for
// every developer through a fake credential.

#include "WireFixture.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarvo;
using namespace tarvo::test;

namespace {

// Ends the child however the parent leaves the test: closing our end of
// the "done" pipe is what lets it exit.
class Child {
public:
    Child(pid_t p, int doneWriter) : pid(p), done(doneWriter) {}
    ~Child()
    {
        ::close(done);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid;
    int done;
};

TEST(WireLocalChannel, PeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    const std::string channel = "tarvo-test-foreign-" + std::to_string(::getpid());
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Keep no write end of "done": the parent's close must reach us.
        ::close(done[1]);
        ::close(ready[0]);
        char result = 'x';
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path + 1, channel.data(), channel.size());
            auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + channel.size());
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 4) == 0)
                result = 'r';
        }
        (void)!::write(ready[1], &result, 1);
        char c;
        (void)!::read(done[0], &c, 1); // until the parent is through
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    Child guard(child, done[1]);

    char result = 0;
    const bool answered = ::read(ready[0], &result, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(answered) << "the child ended without a word";
    if (result != 'r')
        GTEST_SKIP() << "could not listen as another user";

    XPlane x;
    EXPECT_EQ(expectThrow<IOException>([&] { x.connectLocal(channel); }).getErrorCode(),
              static_cast<unsigned long>(EACCES));
    EXPECT_FALSE(x.isConnected());
    EXPECT_THROW(x.getInt("sim/x"), NotConnectedException);
}

} // namespace
