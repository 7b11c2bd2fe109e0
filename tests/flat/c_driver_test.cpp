// Serves the C caller (c_client.c) and checks every byte it sends.

#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace tarvo::test;

namespace {

// Runs program with its arguments; the exit status, or -1 when it did not
// end normally (killed after a generous limit so a hang cannot stall ctest).
int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Exchange {
    Bytes request;
    Bytes reply;
};

} // namespace

TEST(FlatFromC, SingleValuesBatchAndLastError)
{
    const std::vector<Exchange> conversation = {
        {ByteWriter().u8(0x01).text("sim/count").u8(0x01), ByteWriter().u8(0).i32(42)},
        {ByteWriter().u8(0x02).text("sim/speed").u8(0x02).f32(1.5f), ByteWriter().u8(0)},
        {ByteWriter().u8(0x11).i32(2).text("sim/a").u8(0x01).text("sim/b").u8(0x11).i32(2).i32(1),
         ByteWriter().u8(0).i32(4)},
        {ByteWriter().u8(0x13).i32(4), ByteWriter().u8(0).i32(-5).i32(2).f32(0.25f).f32(-2.0f)},
        {ByteWriter().u8(0x01).text("sim/missing").u8(0x01), ByteWriter().u8(0x02)},
    };

    ScriptedPeer peer;
    peer.setConnectionDeadline(std::chrono::seconds(30));
    Bytes expected;
    for (const Exchange& e : conversation) {
        expected.insert(expected.end(), e.request.begin(), e.request.end());
        peer.script().awaitBytes(expected.size()).reply(e.reply);
    }

    EXPECT_EQ(run({FLAT_C_CLIENT, std::to_string(peer.port())}), 0);
    ASSERT_TRUE(peer.waitClosed(0));
    // Destroying the connection sends nothing, not even an unregistration.
    EXPECT_EQ(hex(peer.received(0, std::chrono::milliseconds(0))), hex(expected));
}
