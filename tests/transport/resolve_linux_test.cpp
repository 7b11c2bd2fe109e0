// Why a host text gives no address, told through a fake resolver so that no
// name server is asked: a resolver that could not answer now has a code of
// its own, apart from a name that names no host.

#include "Transport.h"

#include <gtest/gtest.h>
#include <nubo/io/posix/SysCalls.h>
#include <tarvo/Exceptions.h>
#include <tarvo/XPlane.h>

#include <cerrno>
#include <netdb.h>
#include <string>

namespace tarvo {
namespace test {
namespace {

using nubo::io::TCPClientSocket;
namespace posix = nubo::io::posix;

int answer = 0;  // what the fake resolver says
int asked = 0;   // how often it was asked

int fakeGetaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result)
{
    ++asked;
    *result = nullptr;
    return answer;
}

class Resolver : public ::testing::Test {
protected:
    Resolver()
    {
        asked = 0;
        posix::sysCalls().getaddrinfo = fakeGetaddrinfo;
    }
    ~Resolver() override { posix::resetSysCalls(); }
};

TEST_F(Resolver, EachAnswerHasItsCode)
{
    const struct {
        const char* what;
        int answer;
        unsigned long code;
    } cases[] = {
        {"could not answer now", EAI_AGAIN, static_cast<unsigned long>(EAGAIN)},
        {"no such host", EAI_NONAME, static_cast<unsigned long>(EADDRNOTAVAIL)},
        {"failed for good", EAI_FAIL, static_cast<unsigned long>(EADDRNOTAVAIL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.answer;
        in_addr address{};
        address.s_addr = 0x01020304;
        EXPECT_EQ(TCPClientSocket::resolve("simulator.example", address), c.code);
        EXPECT_EQ(TCPClientSocket::str2address("simulator.example").s_addr, INADDR_NONE);

        XPlane x;
        x.setTimeout(std::chrono::milliseconds(300));
        try {
            x.connectTCP("simulator.example", 9);
            ADD_FAILURE() << "connected without an address";
        } catch (const IOException& e) {
            EXPECT_EQ(e.getErrorCode(), c.code);
            EXPECT_STREQ(e.what(), IOException(c.code).what());
        }
        EXPECT_FALSE(x.isConnected());
    }
}

TEST_F(Resolver, DottedQuadsAndTextThatNamesNothingNeverReachIt)
{
    answer = EAI_AGAIN;
    in_addr address{};
    EXPECT_EQ(TCPClientSocket::resolve("127.0.0.1", address), 0u);
    EXPECT_EQ(address.s_addr, loopback().s_addr);
    EXPECT_EQ(TCPClientSocket::resolve("", address), static_cast<unsigned long>(EADDRNOTAVAIL));
    EXPECT_EQ(TCPClientSocket::resolve(std::string("a\0b", 3), address), static_cast<unsigned long>(EADDRNOTAVAIL));
    EXPECT_EQ(asked, 0);
}

} // namespace
} // namespace test
} // namespace tarvo
