#pragma once

// A program run as a child process, with its stdout and stderr captured, so
// that tests can drive the tool, the examples and the stand-in as a user
// would. Every wait has a deadline; a child still running at destruction is
// killed. On Windows the child runs without a console window, its output
// read through pipes of its own as text: CR LF arrives as LF.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {
namespace test {

class Child {
public:
    // terminal: stdout is a pseudo-terminal instead of a pipe (its output
    // then has CR LF line ends). Linux only: refused on Windows.
    explicit Child(const std::vector<std::string>& argv, bool terminal = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of stdout without its newline; empty with eof() set when
    // stdout closed, or on timeout.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool eof() const { return outClosed; }

    // On Windows, which has no signals to send, every sig ends the child at
    // once with exit code 128 + sig.
    void signal(int sig);

    // Waits for the exit and collects the rest of the output. On timeout the
    // child is killed and the exit code is -1.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Everything read so far (readLine's lines included).
    const std::string& out() const { return outText; }
    const std::string& err() const { return errText; }

private:
    // Reads what is available within the timeout; false when nothing more
    // can come.
    bool pump(std::chrono::milliseconds timeout);
    // Waits until end for the exit and returns its code; kills the child
    // and returns -1 after that.
    int reap(std::chrono::steady_clock::time_point end);

#ifdef _WIN32
    struct Reader;
    void* process = nullptr;
    std::unique_ptr<Reader> outReader;
    std::unique_ptr<Reader> errReader;
#else
    int pid = -1;
    int outFd = -1;
    int errFd = -1;
#endif
    bool outClosed = false;
    bool errClosed = false;
    bool exited = false;
    int exitCode = -1;
    std::string outText;
    std::string errText;
    std::size_t lineStart = 0;
};

struct RunResult {
    int code;
    std::string out;
    std::string err;
};

// Runs a program to its end (killed after the timeout, code -1).
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace test
} // namespace tarvo
