#include "Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace tarvo {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

Child::Child(const std::vector<std::string>& argv, bool terminal)
{
    int out[2], err[2];
    if (::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (terminal) {
        out[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out[0] < 0 || ::grantpt(out[0]) != 0 || ::unlockpt(out[0]) != 0)
            throw std::runtime_error("no pseudo-terminal");
        out[1] = ::open(::ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out[1] < 0)
            throw std::runtime_error("cannot open the pseudo-terminal");
    } else if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    int rc = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    outFd = out[0];
    errFd = err[0];
    if (rc != 0) {
        closeFd(outFd);
        closeFd(errFd);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    pid = child;
}

Child::~Child()
{
    if (pid > 0 && !exited) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    closeFd(outFd);
    closeFd(errFd);
}

bool Child::pump(std::chrono::milliseconds timeout)
{
    pollfd fds[2];
    int n = 0;
    if (outFd >= 0)
        fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0)
        fds[n++] = {errFd, POLLIN, 0};
    if (n == 0)
        return false;
    int ready = ::poll(fds, n, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR)
        return false;
    for (int i = 0; i < n && ready > 0; ++i) {
        if (!fds[i].revents)
            continue;
        char buf[4096];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        bool isOut = fds[i].fd == outFd;
        if (got > 0) {
            (isOut ? outText : errText).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            if (isOut) {
                closeFd(outFd);
                outClosed = true;
            } else {
                closeFd(errFd);
                errClosed = true;
            }
        }
    }
    return true;
}

std::string Child::readLine(std::chrono::milliseconds timeout)
{
    Clock::time_point end = Clock::now() + timeout;
    for (;;) {
        std::size_t nl = outText.find('\n', lineStart);
        if (nl != std::string::npos) {
            std::string line = outText.substr(lineStart, nl - lineStart);
            lineStart = nl + 1;
            return line;
        }
        Clock::time_point now = Clock::now();
        if (outClosed || now >= end)
            return {};
        pump(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1));
    }
}

void Child::signal(int sig)
{
    if (pid > 0 && !exited)
        ::kill(pid, sig);
}

int Child::wait(std::chrono::milliseconds timeout)
{
    Clock::time_point end = Clock::now() + timeout;
    while (!outClosed || !errClosed) {
        Clock::time_point now = Clock::now();
        if (now >= end)
            break;
        pump(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1));
    }
    if (!exited) {
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end)
            ::usleep(2000);
        if (done != pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            exitCode = -1;
        } else {
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        exited = true;
    }
    return exitCode;
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    Child c(argv);
    int code = c.wait(timeout);
    return {code, c.out(), c.err()};
}

} // namespace test
} // namespace tarvo
