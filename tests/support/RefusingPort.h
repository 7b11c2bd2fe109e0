#pragma once

// A loopback TCP port that is bound but never listening: connecting to it is
// refused, and nobody else can take it while the object lives.

#include "loopback/Loopback.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace test {

class RefusingPort {
public:
    RefusingPort() : socket(loopback::bindTcp(number))
    {
        if (socket == loopback::noSocket)
            ADD_FAILURE() << "cannot reserve a port";
    }
    ~RefusingPort() { loopback::closeSocket(socket); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    unsigned short port() const { return number; }

private:
    unsigned short number = 0;
    loopback::Socket socket;
};

} // namespace test
} // namespace tarvo
