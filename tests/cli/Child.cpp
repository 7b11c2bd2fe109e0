/*
 * Starts a child program, collects what it writes to standard output and standard error, and gets
 * its exit code, once with Windows calls and once with POSIX calls. Each half supplies the
 * constructor, destructor, pump(), signal() and reap(); readLine(), wait() and run() are shared
 * and built on them. Output moves only inside pump(), which appends it to outText or errText and
 * sets outClosed or errClosed when a stream ends. readLine() and wait() call pump() until their
 * deadline, and wait() then calls reap() once. A child that fills its pipe blocks until one of
 * them is called.
 */
#include "Child.h"

#include "support/StartProcess.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// POSIX leaves this declaration to the program. It is passed on so that the child gets this
// process's environment.
extern char** environ;
#endif

namespace tarvo {
namespace test {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32

namespace {

// One command line from argv, quoted so that the child's C runtime splits
// it back into the same arguments.
std::string commandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty())
            line += ' ';
        // Backslashes are special only before a quote, so an argument without blanks or quotes
        // goes in unchanged. An empty one must be quoted, or it would vanish from the command
        // line.
        if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += a;
            continue;
        }
        line += '"';
        // Counts a run of backslashes and holds it back until the next character shows how to
        // write it. One backslash before a quote becomes 2 * 1 + 1 = 3 and then the quote; before
        // another letter it stays one.
        std::size_t backslashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote are doubled, the quote escaped.
            line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(2 * backslashes, '\\');
        line += '"';
    }
    return line;
}

std::runtime_error failure(const std::string& what)
{
    return std::runtime_error(what + " failed: error " + std::to_string(::GetLastError()));
}

} // namespace

// The parent's end of one of the child's output pipes: a named pipe of its
// own, so that reads can wait with a deadline (anonymous pipes cannot).
struct Child::Reader {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE done = nullptr;
    // While a read is pending, the system writes into ov and buffer. They must neither move nor go
    // away, which is why a Reader cannot be copied and its destructor waits.
    OVERLAPPED ov{};
    char buffer[4096];
    // True from the start of a read until finish() has collected it, even if the data is already
    // there.
    bool pending = false;
    bool closed = false;

    // Makes the pipe; childEnd is the inheritable end for the child.
    explicit Reader(HANDLE& childEnd)
    {
        // The process ID and this counter together give each pipe a name of its own.
        static std::atomic<unsigned> counter{0};
        std::string name = "\\\\.\\pipe\\tarvo-child-" + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(counter++);
        pipe = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            throw failure("CreateNamedPipe");
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        // Opened without the overlapped flag, since the child's C runtime expects an ordinary
        // handle. Opening it also connects the pipe.
        childEnd = ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
        // A manual-reset event: it stays set after a wait has seen it, so pump() can test it
        // again, and start() has to reset it.
        done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (childEnd == INVALID_HANDLE_VALUE || done == nullptr) {
            ::CloseHandle(pipe);
            if (done != nullptr)
                ::CloseHandle(done);
            throw failure("opening the child's pipe");
        }
        ov.hEvent = done;
    }
    ~Reader()
    {
        // Cancelling only asks. The call that waits for the result makes sure that the system has
        // finished with ov and buffer before they are freed.
        if (pending) {
            ::CancelIoEx(pipe, &ov);
            DWORD n = 0;
            ::GetOverlappedResult(pipe, &ov, &n, TRUE);
        }
        ::CloseHandle(pipe);
        ::CloseHandle(done);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Starts a read unless one is under way; closed once the child's end is.
    void start()
    {
        if (pending || closed)
            return;
        ::ResetEvent(done);
        // A read that completes at once sets the event as well, so it is treated like a pending
        // one and collected by finish(). Any other error is taken as the end of the stream.
        if (::ReadFile(pipe, buffer, sizeof buffer, nullptr, &ov) || ::GetLastError() == ERROR_IO_PENDING)
            pending = true;
        else
            closed = true;
    }
    // After done was set: what the read brought, as text (CR LF, which the
    // child's C runtime writes for every newline, becomes LF).
    void finish(std::string& text)
    {
        DWORD n = 0;
        pending = false;
        if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) {
            closed = true;
            return;
        }
        for (DWORD i = 0; i < n; ++i) {
            // Looks at text and not at buffer, so a CR LF pair split between two reads is joined
            // too.
            if (buffer[i] == '\n' && !text.empty() && text.back() == '\r')
                text.back() = '\n';
            else
                text += buffer[i];
        }
    }
};

Child::Child(const std::vector<std::string>& argv, bool terminal)
{
    if (terminal)
        throw std::runtime_error("no pseudo-terminal on Windows");
    HANDLE childOut = INVALID_HANDLE_VALUE, childErr = INVALID_HANDLE_VALUE;
    outReader.reset(new Reader(childOut));
    errReader.reset(new Reader(childErr));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr);

    STARTUPINFOEXA info{};
    info.StartupInfo.cb = sizeof(info);
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = childIn;
    info.StartupInfo.hStdOutput = childOut;
    info.StartupInfo.hStdError = childErr;
    // Only these three handles go to the child, whatever else this process
    // has made inheritable meanwhile (another child's pipes, sockets).
    HANDLE handles[3] = {childIn, childOut, childErr};
    // The first call only reports how large the list must be.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    // The list refers to the handles array without copying it, so both must live until the child
    // has been started.
    bool limited = size != 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                   ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof(handles),
                                               nullptr, nullptr);
    DWORD flags = CREATE_NO_WINDOW;
    if (limited) {
        info.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
        // Without the list, the plain structure is passed. Its size and the missing flag have to
        // agree.
        info.StartupInfo.cb = sizeof(STARTUPINFOA);
    }

    std::string line = commandLine(argv);
    PROCESS_INFORMATION started{};
    BOOL ok = startProcess(argv[0].c_str(), &line[0], flags, &info.StartupInfo, &started);
    // Read at once, because the calls below can replace the error code.
    DWORD code = ::GetLastError();
    // The parent's copies of the child's handles are closed next, also when the start failed. A
    // pipe reports its end only when no writing handle is left, so with these open the streams
    // would never count as closed.
    if (limited)
        ::DeleteProcThreadAttributeList(list);
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
    ::CloseHandle(childErr);
    if (!ok)
        throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(code));
    ::CloseHandle(started.hThread);
    process = started.hProcess;
}

Child::~Child()
{
    if (process != nullptr) {
        if (!exited) {
            ::TerminateProcess(process, 1);
            ::WaitForSingleObject(process, INFINITE);
        }
        ::CloseHandle(process);
    }
}

bool Child::pump(std::chrono::milliseconds timeout)
{
    Reader* readers[2] = {outReader.get(), errReader.get()};
    HANDLE events[2];
    DWORD n = 0;
    for (Reader* r : readers) {
        r->start();
        if (!r->closed)
            events[n++] = r->done;
    }
    // Skipped when both streams have ended, as the system call does not accept an empty set.
    if (n != 0)
        ::WaitForMultipleObjects(n, events, FALSE, static_cast<DWORD>(timeout.count()));
    for (Reader* r : readers) {
        // The wait above returns for the first event, but both may be set, so each is tested
        // without waiting.
        if (r->pending && ::WaitForSingleObject(r->done, 0) == WAIT_OBJECT_0)
            r->finish(r == outReader.get() ? outText : errText);
    }
    outClosed = outReader->closed;
    errClosed = errReader->closed;
    return n != 0;
}

void Child::signal(int sig)
{
    // Windows has no signals to send, so the child is ended with the code the POSIX half reports
    // for a signal: 9 gives 137.
    if (process != nullptr && !exited)
        ::TerminateProcess(process, static_cast<UINT>(128 + sig));
}

int Child::reap(Clock::time_point end)
{
    // Negative once the deadline has passed. The wait is then 0 ms, which still picks up the code
    // of a child that is already gone.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    DWORD code = 0;
    if (::WaitForSingleObject(process, left > 0 ? static_cast<DWORD>(left) : 0) == WAIT_OBJECT_0 &&
        ::GetExitCodeProcess(process, &code))
        return static_cast<int>(code);
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
    return -1;
}

#else

namespace {

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // With -1 stored, a second call does nothing and pump() leaves the stream out.
    fd = -1;
}

} // namespace

Child::Child(const std::vector<std::string>& argv, bool terminal)
{
    int out[2], err[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2
    // below do not carry the flag.
    if (::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Only standard output becomes a terminal; standard error stays a pipe, so the two can still
    // be told apart.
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
    // The pointers lead into argv's own strings, which outlive the call. A null pointer must end
    // the list.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    int rc = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    // The child has its own copies by now. Closing the writing ends here is what lets a read
    // report the end once the child is gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    outFd = out[0];
    errFd = err[0];
    // posix_spawn returns its error instead of setting errno. The destructor does not run when the
    // constructor throws, so the descriptors are closed by hand.
    if (rc != 0) {
        closeFd(outFd);
        closeFd(errFd);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    pid = child;
}

Child::~Child()
{
    // After wait() the process has been collected and its number may belong to another one, so it
    // must not be killed then. Otherwise waitpid() follows the kill, so that no zombie stays
    // behind.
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
    // An interrupted poll is no failure: nothing is read, and the caller's loop comes back with
    // the time that is left.
    if (ready < 0 && errno != EINTR)
        return false;
    for (int i = 0; i < n && ready > 0; ++i) {
        // Any event counts, not just POLLIN: a hang-up may come alone, and the read then finds the
        // end.
        if (!fds[i].revents)
            continue;
        char buf[4096];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        bool isOut = fds[i].fd == outFd;
        if (got > 0) {
            (isOut ? outText : errText).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // Reached at the end of the stream or on an error. Linux reports EIO on a
            // pseudo-terminal whose other side is closed, and that counts as the end too.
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

void Child::signal(int sig)
{
    if (pid > 0 && !exited)
        ::kill(pid, sig);
}

int Child::reap(Clock::time_point end)
{
    int status = 0;
    pid_t done = 0;
    // Asks at least once, even past the deadline, and then every 2 ms.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end)
        ::usleep(2000);
    if (done != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal gives 128 plus its number, as shells do. The -1 above cannot be
    // mistaken for an exit code, which is 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif

std::string Child::readLine(std::chrono::milliseconds timeout)
{
    Clock::time_point end = Clock::now() + timeout;
    for (;;) {
        // lineStart marks the first character not yet returned. outText itself is never shortened,
        // so the complete output stays available.
        std::size_t nl = outText.find('\n', lineStart);
        if (nl != std::string::npos) {
            std::string line = outText.substr(lineStart, nl - lineStart);
            lineStart = nl + 1;
            return line;
        }
        Clock::time_point now = Clock::now();
        // Tested after the search, so lines already received are still returned once the stream
        // has ended. An empty result can also be an empty line; an unfinished last line stays in
        // outText.
        if (outClosed || now >= end)
            return {};
        // The conversion rounds down: with 0.4 ms left it gives 0, and the loop would spin without
        // waiting. The extra millisecond prevents that.
        pump(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1));
    }
}

int Child::wait(std::chrono::milliseconds timeout)
{
    Clock::time_point end = Clock::now() + timeout;
    // Both streams are emptied before the exit is awaited, because a child blocked on a full pipe
    // would never exit.
    while (!outClosed || !errClosed) {
        Clock::time_point now = Clock::now();
        if (now >= end)
            break;
        pump(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1));
    }
    // Reaping works only once, so a later call returns the stored code. The deadline is shared
    // with the loop above: reap() gets what time is left.
    if (!exited) {
        exitCode = reap(end);
        exited = true;
    }
    return exitCode;
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    // If the time runs out, the child is killed, the code is -1 and the output received so far is
    // still returned.
    Child c(argv);
    int code = c.wait(timeout);
    return {code, c.out(), c.err()};
}

} // namespace test
} // namespace tarvo
