#pragma once

// Connections opened through the flat interface against scripted peers, and
// a look at a connection's last error.

#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/tarvo.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tarvo {
namespace test {

struct LastError {
    int code;
    int subCode;
    bool hasText;
    std::string text;
};

inline LastError lastError(int connectionID)
{
    int subCode = -12345;
    int code = tarvo_get_last_error(connectionID, &subCode);
    const char* text = tarvo_get_last_error_string(connectionID);
    return {code, subCode, text != nullptr, text != nullptr ? text : ""};
}

inline void expectNoError(int connectionID)
{
    LastError e = lastError(connectionID);
    EXPECT_EQ(e.code, TARVO_ERROR_NONE) << e.text;
    EXPECT_EQ(e.subCode, 0);
    EXPECT_FALSE(e.hasText);
}

inline void expectError(int connectionID, int code, int subCode, const std::string& text)
{
    LastError e = lastError(connectionID);
    EXPECT_EQ(e.code, code) << e.text;
    EXPECT_EQ(e.subCode, subCode);
    EXPECT_TRUE(e.hasText);
    EXPECT_EQ(e.text, text);
}

class FlatTest : public ::testing::Test {
protected:
    FlatTest()
    {
        // A client waiting for bytes that will not come gets a reset rather
        // than hanging the suite.
        peer.setConnectionDeadline(std::chrono::seconds(10));
        other.setConnectionDeadline(std::chrono::seconds(10));
    }
    ~FlatTest() override
    {
        for (int h : opened)
            tarvo_destroy(h);
    }

    int open(const ScriptedPeer& p)
    {
        int h = tarvo_connect_tcp_port("127.0.0.1", p.port());
        EXPECT_GE(h, 0);
        if (h >= 0)
            opened.push_back(h);
        return h;
    }
    int open() { return open(peer); }

    void destroy(int h)
    {
        EXPECT_EQ(tarvo_destroy(h), 0);
        opened.erase(std::remove(opened.begin(), opened.end(), h), opened.end());
    }

    // Closes h and returns every byte its connection n of p carried.
    Bytes sentInAll(int h, const ScriptedPeer& p, std::size_t n = 0)
    {
        EXPECT_EQ(tarvo_disconnect(h), 0);
        EXPECT_TRUE(p.waitClosed(n));
        return p.received(n, std::chrono::milliseconds(0));
    }

    ScriptedPeer peer;
    ScriptedPeer other;
    std::vector<int> opened; // destroyed before the peers stop
};

} // namespace test
} // namespace tarvo
