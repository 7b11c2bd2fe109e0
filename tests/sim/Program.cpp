/*
 * Starts the program named by TARVO_SIM_PROGRAM as a child process and lets a test talk to it
 * through two pipes, one for its input and one shared by its output and errors. Windows and POSIX
 * have separate versions with the same behaviour towards the test. A test types text, reads the
 * answers line by line and may wait for the exit code. Reading and waiting give up after a time,
 * so a hanging child cannot hang the tests, and the destructor ends a child that no wait() has
 * seen exit.
 */
#include "Program.h"

#include "support/PeerTransport.h"
#include "support/StartProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tarvo {
namespace sim {
namespace test {

// The process id keeps test processes that run at the same time from sharing a channel.
std::string programChannel() { return "tarvo-sim-program-" + std::to_string(tarvo::test::detail::processId()); }

unsigned portOf(const std::string& line)
{
    std::size_t colon = line.find("127.0.0.1:");
    return colon == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(line.substr(colon + 10)));
}

#ifdef _WIN32

namespace {

// The arguments here hold no spaces or quotes; quote them anyway.
std::string commandLine(const std::string& program, const std::vector<std::string>& args)
{
    std::string line = "\"" + program + "\"";
    for (const std::string& a : args)
        line += " \"" + a + "\"";
    return line;
}

} // namespace

Program::Program(std::vector<std::string> args)
{
    // Makes all four pipe ends inheritable at first, as CreatePipe has one setting for both ends;
    // the parent's two are taken out again below.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
    if (!::CreatePipe(&outRead, &outWrite, &inherit, 0))
        return;
    if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) {
        ::CloseHandle(outRead);
        ::CloseHandle(outWrite);
        return;
    }
    // Only the child's ends are inherited.
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = inRead;
    info.hStdOutput = outWrite;
    info.hStdError = outWrite;
    std::string program = TARVO_SIM_PROGRAM;
    std::string line = commandLine(program, args);
    PROCESS_INFORMATION started{};
    BOOL ok = tarvo::test::startProcess(program.c_str(), &line[0], CREATE_NO_WINDOW, &info, &started);
    ::CloseHandle(outWrite);
    ::CloseHandle(inRead);
    // The child's ends are closed in this process by now. An open outWrite here would keep the
    // output pipe from ever reporting its end after the child exits.
    output = outRead;
    input = inWrite;
    if (!ok) {
        ADD_FAILURE() << "cannot start " << program << ": error " << ::GetLastError();
        return;
    }
    ::CloseHandle(started.hThread);
    process = started.hProcess;
}

Program::~Program()
{
    // TerminateProcess only requests the end, so the wait makes sure the child is gone before its
    // handles are closed.
    if (process && !exited) {
        ::TerminateProcess(process, 137);
        ::WaitForSingleObject(process, INFINITE);
    }
    for (void* h : {process, output, input})
        if (h)
            ::CloseHandle(h);
}

void Program::type(const std::string& text)
{
    DWORD n = 0;
    EXPECT_TRUE(::WriteFile(input, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
    EXPECT_EQ(n, text.size());
}

std::string Program::line()
{
    // Anonymous pipes cannot wait with a deadline: look at what is there.
    std::string s;
    // The ten seconds cover the whole line. When they run out, or the pipe breaks because the
    // child has ended, the part read so far is returned.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        DWORD waiting = 0;
        if (!::PeekNamedPipe(output, nullptr, 0, nullptr, &waiting, nullptr))
            return s;
        if (waiting == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // One byte at a time, so nothing of the next line is taken and lost between calls.
        char c;
        DWORD n = 0;
        if (!::ReadFile(output, &c, 1, &n, nullptr) || n != 1 || c == '\n')
            return s;
        if (c != '\r')
            s += c;
    }
    return s;
}

int Program::wait()
{
    // A child that never started or still runs after ten seconds gives -1, and exited stays false
    // so that the destructor ends it.
    if (!process || ::WaitForSingleObject(process, 10000) != WAIT_OBJECT_0)
        return -1;
    exited = true;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

#else

Program::Program(std::vector<std::string> args)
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
        // execv needs a null at the end of the list and returns only when it fails; 127 is then
        // the exit code the parent sees.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    // As the parent has closed the child's ends, read() reports the end of the output once the
    // child and its copies are gone.
    fd = out[0];
    input = in[1];
}

Program::~Program()
{
    // Once wait() has reaped the child, its pid may belong to another process, so it must not be
    // signalled. Otherwise waitpid() after the kill keeps a zombie from staying behind.
    if (pid > 0 && !exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0)
        ::close(fd);
    if (input >= 0)
        ::close(input);
}

void Program::type(const std::string& text) { EXPECT_EQ(::write(input, text.data(), text.size()), ssize_t(text.size())); }

std::string Program::line()
{
    std::string s;
    for (;;) {
        // Here the ten seconds apply to each byte, not to the line as a whole.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return s;
        char c;
        if (::read(fd, &c, 1) != 1 || c == '\n')
            return s;
        s += c;
    }
}

int Program::wait()
{
    // 1000 tries 10 ms apart make about ten seconds. A child ended by a signal also gives -1, but
    // counts as exited because it has been reaped.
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

#endif

} // namespace test
} // namespace sim
} // namespace tarvo
