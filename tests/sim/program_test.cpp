// tarvo-sim as a program: its one line, taken endpoints, clean stops.

#include <gtest/gtest.h>
#include <tarvo/XPlane.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The program with its output on a pipe.
class Program {
public:
    explicit Program(std::vector<std::string> args)
    {
        int out[2], in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::dup2(in[0], 0);
            ::close(out[0]);
            ::close(out[1]);
            ::close(in[0]);
            ::close(in[1]);
            std::vector<char*> argv;
            static std::string program = TARVO_SIM_PROGRAM;
            argv.push_back(&program[0]);
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        fd = out[0];
        input = in[1];
    }

    void type(const std::string& text) { EXPECT_EQ(::write(input, text.data(), text.size()), ssize_t(text.size())); }
    ~Program()
    {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (fd >= 0)
            ::close(fd);
        if (input >= 0)
            ::close(input);
    }

    // The next line of output, or "" after 10 s or at the end.
    std::string line()
    {
        std::string s;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return s;
            char c;
            if (::read(fd, &c, 1) != 1 || c == '\n')
                return s;
            s += c;
        }
    }

    // Exit code, or -1 when killed by a signal or still running after 10 s.
    int wait()
    {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    pid_t pid = -1;
    int fd = -1;
    int input = -1;
    bool exited = false;
};

std::string channelName() { return "tarvo-sim-program-" + std::to_string(::getpid()); }

unsigned portOf(const std::string& line)
{
    std::size_t colon = line.find("127.0.0.1:");
    return colon == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(line.substr(colon + 10)));
}

TEST(Program, ServesThenStopsOnSignals)
{
    for (int signal : {SIGTERM, SIGINT}) {
        Program sim({"--port", "0", "--channel", channelName()});
        std::string first = sim.line();
        EXPECT_EQ(first.rfind("tarvo-sim: serving tcp 127.0.0.1:", 0), 0u) << first;
        EXPECT_NE(first.find("and local channel \"" + channelName() + "\""), std::string::npos) << first;
        EXPECT_GT(portOf(first), 0u);
        ::kill(sim.pid, signal);
        EXPECT_EQ(sim.wait(), 0);
    }
}

TEST(Program, TakenPortOrChannelIsAnError)
{
    Program first({"--port", "0", "--channel", channelName()});
    std::string line = first.line();
    unsigned port = portOf(line);
    ASSERT_GT(port, 0u) << line;

    Program samePort({"--port", std::to_string(port), "--no-channel"});
    std::string why = samePort.line();
    EXPECT_NE(why.find("taken"), std::string::npos) << why;
    EXPECT_EQ(samePort.wait(), 1);

    Program sameChannel({"--no-tcp", "--channel", channelName()});
    why = sameChannel.line();
    EXPECT_NE(why.find("taken"), std::string::npos) << why;
    EXPECT_EQ(sameChannel.wait(), 1);

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

TEST(Program, PressesHotkeysFromItsInputAndLogsRequests)
{
    Program sim({"--port", "0", "--no-channel", "--verbose"});
    unsigned port = portOf(sim.line());
    ASSERT_GT(port, 0u);
    tarvo::XPlane x;
    x.connectTCP("127.0.0.1", static_cast<unsigned short>(port));
    const unsigned short code = 42;
    x.registerHotkeys(&code, 1);
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1 connected over tcp");
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1: REGISTER_HOTKEYS 42 -> OK");
    sim.type("press 42\n");
    EXPECT_EQ(sim.line(), "tarvo-sim: pressed hotkey 42");
    unsigned char state = 0;
    x.queryHotkeys(&state, 1);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1: QUERY_HOTKEYS -> OK");
    EXPECT_THROW(x.getInt("sim/no/such"), tarvo::ProtocolException);
    EXPECT_EQ(sim.line(), "tarvo-sim: client 1: GET_SINGLE sim/no/such -> UNKNOWN_DATAREF");
    sim.type("quit\n");
    EXPECT_EQ(sim.wait(), 0);
}

TEST(Program, BadDatarefFileIsAnError)
{
    Program sim({"--port", "0", "--no-channel", "--datarefs", "/nonexistent/datarefs.json"});
    std::string why = sim.line();
    EXPECT_NE(why.find("/nonexistent/datarefs.json"), std::string::npos) << why;
    EXPECT_EQ(sim.wait(), 1);
}

} // namespace
