#pragma once

// tarvo-sim run as a process, its standard output and error on one pipe and
// its standard input on another. On Windows it runs without a console
// window, and the CR LF its C runtime writes arrives as LF.

#include <string>
#include <vector>

namespace tarvo {
namespace sim {
namespace test {

class Program {
public:
    explicit Program(std::vector<std::string> args);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void type(const std::string& text);
    // The next line of output, or "" after 10 s or at the end.
    std::string line();
    // Exit code, or -1 when killed by a signal or still running after 10 s.
    int wait();

#ifdef _WIN32
    void* process = nullptr;
    void* output = nullptr;
    void* input = nullptr;
#else
    int pid = -1;
    int fd = -1;
    int input = -1;
#endif
    bool exited = false;
};

// How tarvo-sim names the stop that "quit" on its input asks for.
constexpr const char* quitStop = "quit";

// A channel name of this test process's own.
std::string programChannel();

// The TCP port in the line "tarvo-sim: serving tcp 127.0.0.1:PORT ...", or 0.
unsigned portOf(const std::string& line);

} // namespace test
} // namespace sim
} // namespace tarvo
