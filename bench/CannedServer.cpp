/*
 * Runs a server in a process of its own that answers known requests with fixed replies. The
 * constructor starts that process and setRules sends it rules over a control link; there readRules
 * publishes them as an immutable RuleSet through Served and acknowledges. Each accepted connection
 * gets a detached thread in serve, which picks up the current set when its buffer is empty and
 * matches arriving bytes against it. Closing the control link tells the server to exit, so the
 * destructor does that before it waits for the process.
 */
#include "CannedServer.h"

#include "loopback/Loopback.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace bench {

namespace {

// Appends the last system error, so it has to be called before another system call can overwrite
// that error.
[[noreturn]] void fatal(const char* what)
{
    throw std::runtime_error(std::string("canned server: ") + what + ": " + lastSystemError());
}

// Looks a complete request up by its length and its two ends; the full
// comparison follows.
std::uint64_t keyOf(const std::uint8_t* p, std::size_t length)
{
    std::uint64_t h = 1469598103934665603ull ^ length;
    auto mix = [&h](const std::uint8_t* q, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ q[i]) * 1099511628211ull;
    };
    // At most 128 bytes are hashed, however long the request is. With 200 bytes these are 0 to 63
    // and 136 to 199; with 64 or fewer, both passes cover the whole request.
    std::size_t edge = std::min<std::size_t>(length, 64);
    mix(p, edge);
    mix(p + length - edge, edge);
    return h;
}

// Not changed after construction, so the connection threads read it without a lock. The index
// holds positions in rules, not pointers.
struct RuleSet {
    std::vector<Rule> rules;
    std::vector<std::size_t> lengths; // distinct request lengths, ascending
    std::unordered_multimap<std::uint64_t, std::size_t> index;

    explicit RuleSet(std::vector<Rule> r) : rules(std::move(r))
    {
        std::set<std::size_t> distinct;
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const Bytes& q = rules[i].request;
            distinct.insert(q.size());
            index.emplace(keyOf(q.data(), q.size()), i);
        }
        lengths.assign(distinct.begin(), distinct.end());
    }

    // Finds a request that the buffer begins with, trying the shortest length first. With lengths
    // 3 and 8 and 5 bytes available, only 3 is tried. The bytes after the match may belong to the
    // next request.
    const Rule* complete(const std::uint8_t* p, std::size_t available) const
    {
        for (std::size_t length : lengths) {
            if (length > available)
                break;
            auto range = index.equal_range(keyOf(p, length));
            for (auto it = range.first; it != range.second; ++it) {
                const Rule& r = rules[it->second];
                // Different requests can share a key, so only the full comparison decides.
                if (r.request.size() == length && std::memcmp(r.request.data(), p, length) == 0)
                    return &r;
            }
        }
        return nullptr;
    }

    // Finds the first rule, in the order given, whose request is longer than the available bytes
    // and begins with them. Called after complete has found nothing; a null result means that no
    // rule fits these bytes.
    const Rule* startedBy(const std::uint8_t* p, std::size_t available) const
    {
        for (const Rule& r : rules)
            if (r.request.size() > available && std::memcmp(r.request.data(), p, available) == 0)
                return &r;
        return nullptr;
    }
};

// Hands the current rules from the control loop to the connection threads. The mutex covers only
// the pointer: a thread that got a set keeps it alive through its own shared_ptr after a newer one
// is put in place. The initial empty set means get has something to return before the first
// update.
class Served {
public:
    void set(std::shared_ptr<const RuleSet> r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = std::move(r);
    }
    std::shared_ptr<const RuleSet> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return current;
    }

private:
    std::mutex mutex;
    std::shared_ptr<const RuleSet> current = std::make_shared<RuleSet>(std::vector<Rule>{});
};

void reportStray(const std::uint8_t* p, std::size_t n)
{
    std::fprintf(stderr, "canned server: unexpected request of %zu bytes:", n);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 48); ++i)
        std::fprintf(stderr, " %02x", p[i]);
    std::fprintf(stderr, "%s\n", n > 48 ? " ..." : "");
}

// Serves one connection until it ends or sends something unexpected. The thread owns the link, so
// returning closes the connection; served is only referenced and has to outlive the thread.
void serve(Link link, Served& served)
{
    std::vector<std::uint8_t> pending(1 << 18);
    std::size_t have = 0;
    std::shared_ptr<const RuleSet> rules;
    const Rule* partial = nullptr; // the rule the bytes so far begin
    std::size_t verified = 0;
    for (;;) {
        // Keeps at least 65536 bytes free for each read, so the buffer doubles once more than
        // 196608 of its first 262144 bytes are taken.
        if (pending.size() - have < (1 << 16))
            pending.resize(pending.size() * 2);
        long n = link.readSome(pending.data() + have, pending.size() - have);
        if (n <= 0)
            break;
        // Rules are exchanged only between requests. While bytes are pending, partial may point
        // into the current set, which this shared_ptr keeps alive.
        if (have == 0)
            rules = served.get();
        have += static_cast<std::size_t>(n);

        bool stray = false;
        while (have != 0) {
            const Rule* match = nullptr;
            if (partial != nullptr) {
                std::size_t upTo = std::min(have, partial->request.size());
                // Compares only the bytes that are new since the last read. If 400 bytes of a
                // 1000-byte request came first, the next pass starts at 400, so a long request is
                // not compared from its start on every read.
                if (std::memcmp(partial->request.data() + verified, pending.data() + verified, upTo - verified) != 0) {
                    stray = true;
                    break;
                }
                if (have < partial->request.size()) {
                    verified = have;
                    break;
                }
                match = partial;
            } else {
                match = rules->complete(pending.data(), have);
                if (match == nullptr) {
                    partial = rules->startedBy(pending.data(), have);
                    verified = have;
                    stray = partial == nullptr;
                    break;
                }
            }
            // Has to be cleared before the buffer moves on, as the bytes that follow start a new
            // request.
            partial = nullptr;
            if (!link.writeAll(match->reply.data(), match->reply.size())) {
                stray = true;
                break;
            }
            std::size_t used = match->request.size();
            // Moves the remaining bytes to the front, where matching expects a request to start;
            // the loop then answers further requests that came in the same read.
            std::memmove(pending.data(), pending.data() + used, have - used);
            have -= used;
        }
        if (stray) {
            reportStray(pending.data(), have);
            break;
        }
    }
}

enum class Control { Updated, Done, Broken };

// One message of the benchmark: the new rules, answered with one byte once
// they are served.
Control readRules(Link& control, Served& served)
{
    std::uint32_t count = 0;
    // An end of stream here falls between two messages and is the normal way to stop. Once a count
    // has arrived, a failed read means a broken message.
    if (!control.readAll(&count, 4))
        return Control::Done; // the benchmark is done
    std::vector<Rule> rules(count);
    for (Rule& r : rules) {
        // The order, request before reply, each after its four-byte length, has to agree with
        // setRules.
        for (Bytes* part : {&r.request, &r.reply}) {
            std::uint32_t n = 0;
            if (!control.readAll(&n, 4))
                return Control::Broken;
            part->resize(n);
            if (!control.readAll(part->data(), n))
                return Control::Broken;
        }
    }
    // Published before the acknowledgement, so connections that start a request after setRules has
    // returned get the new rules.
    served.set(std::make_shared<RuleSet>(std::move(rules)));
    std::uint8_t ack = 1;
    return control.writeAll(&ack, 1) ? Control::Updated : Control::Broken;
}

std::string channelFor(unsigned long pid) { return "tarvo-bench-" + std::to_string(pid); }

#ifndef _WIN32

// The child's loop: it accepts connections on both listeners and handles control messages itself.
// Served can live on this stack although detached threads refer to it, because the function never
// returns and leaves only by ending the process.
[[noreturn]] void runChild(int tcpListen, int localListen, int control)
{
    Served served;
    Link controlLink(control);
    for (;;) {
        pollfd fds[3] = {{tcpListen, POLLIN, 0}, {localListen, POLLIN, 0}, {control, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            ::_exit(1);
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (i == 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            }
            std::thread(serve, Link(fd), std::ref(served)).detach();
        }
        // Tests for any event, not just POLLIN, so that a hang-up of the parent also reaches
        // readRules, which then sees the end of the stream.
        if (fds[2].revents != 0) {
            switch (readRules(controlLink, served)) {
            case Control::Updated: break;
            // _exit skips the exit handlers and the stdio buffers that the fork copied from the
            // benchmark.
            case Control::Done: ::_exit(0);
            case Control::Broken: ::_exit(1);
            }
        }
    }
}

#else

// Byte mode, local clients only, as the simulator serves its pipe.
HANDLE pipeInstance(const std::string& path, bool first)
{
    // For the first instance the flag makes creation fail if a pipe of that name already exists.
    return ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, 1 << 16, 1 << 16, 0, nullptr);
}

// A client takes the waiting instance; the next one is made at once.
[[noreturn]] void acceptPipes(std::string path, HANDLE waiting, Served& served)
{
    for (;;) {
        if (waiting == INVALID_HANDLE_VALUE)
            std::_Exit(1);
        // A client may connect between the creation of the instance and this call;
        // ERROR_PIPE_CONNECTED reports that, and the connection is good. The link then owns the
        // handle, as both its input and its output.
        if (::ConnectNamedPipe(waiting, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED)
            std::thread(serve, Link::ofHandles(waiting, waiting), std::ref(served)).detach();
        else
            ::CloseHandle(waiting);
        waiting = pipeInstance(path, false);
    }
}

[[noreturn]] void acceptTcp(SOCKET listener, Served& served)
{
    for (;;) {
        SOCKET s = ::accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            continue;
        BOOL one = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
        std::thread(serve, Link::ofSocket(s), std::ref(served)).detach();
    }
}

#endif

} // namespace

#ifndef _WIN32

// On Linux the mask belongs to the calling thread and is inherited by threads it creates later, so
// the child calls this before it starts serving.
void pinTo(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof(set), &set) != 0)
        fatal("sched_setaffinity");
}

// Both listeners exist before the fork, so clients can connect as soon as the constructor returns,
// even if the child has not yet reached its loop. Each process then closes the end of the socket
// pair it does not use; otherwise the child would hold the parent's end open itself and never see
// it close.
CannedServer::CannedServer(int cpu)
{
    int tcpListen = tarvo::loopback::listenTcp(tcpPort, 16);
    if (tcpListen < 0)
        fatal("tcp listen");

    channelName = channelFor(static_cast<unsigned long>(::getpid()));
    int localListen = tarvo::loopback::listenLocal(channelName, 16);
    if (localListen < 0)
        fatal("local listen");

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        fatal("socketpair");
    child = ::fork();
    if (child < 0)
        fatal("fork");
    if (child == 0) {
        ::close(pair[0]);
        pinTo(cpu);
        runChild(tcpListen, localListen, pair[1]);
    }
    ::close(pair[1]);
    ::close(tcpListen);
    ::close(localListen);
    control = Link(pair[0]);
}

CannedServer::~CannedServer()
{
    // Has to come before waitpid: the child exits when it sees this end close, and waiting first
    // would block for good.
    control.close();
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

#else

const char* const cannedServerArgument = "--canned-server";

void pinTo(int cpu)
{
    if (cpu < 0)
        return;
    // Shifting by the width of the mask or more is undefined, so with a 64-bit mask processor 63
    // is the last one accepted.
    if (cpu >= static_cast<int>(sizeof(DWORD_PTR) * 8) ||
        !::SetProcessAffinityMask(::GetCurrentProcess(), static_cast<DWORD_PTR>(1) << cpu))
        fatal("SetProcessAffinityMask");
}

// No fork: the benchmark starts itself again as the server, which answers
// the control messages on its standard input and output.
CannedServer::CannedServer(int cpu)
{
    channelName = channelFor(::GetCurrentProcessId());
    // CreatePipe makes both ends of each pipe inheritable. Ours are taken out again below, since a
    // server holding a copy of toChild would never see the end of its input.
    SECURITY_ATTRIBUTES inherited = {sizeof(inherited), nullptr, TRUE};
    HANDLE childIn, toChild, fromChild, childOut;
    if (!::CreatePipe(&childIn, &toChild, &inherited, 0) || !::CreatePipe(&fromChild, &childOut, &inherited, 0))
        fatal("CreatePipe");
    // Only the child's ends travel.
    ::SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);
    control = Link::ofHandles(fromChild, toChild);

    char program[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(nullptr, program, sizeof program);
    // A result equal to the buffer size means that the path was cut off.
    if (length == 0 || length == sizeof program)
        fatal("GetModuleFileNameA");
    // Gives the server the four arguments that runCannedServer checks for; the quotes keep a
    // program path with spaces in one piece.
    std::string commandLine = std::string("\"") + program + "\" " + cannedServerArgument + " " + channelName + " " +
                              std::to_string(cpu);
    // Its complaints go where ours go; a handle has to be inheritable to
    // travel, and ours need not be.
    HANDLE childErr = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(), &childErr, 0,
                      TRUE, DUPLICATE_SAME_ACCESS);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childErr;
    PROCESS_INFORMATION process = {};
    // It needs no console, and must not open one when we have none.
    BOOL started = ::CreateProcessA(program, &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                    nullptr, &startup, &process);
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
    if (childErr != nullptr)
        ::CloseHandle(childErr);
    if (!started)
        fatal("CreateProcessA");
    ::CloseHandle(process.hThread);
    child = process.hProcess;

    // The server says its port once it listens on both.
    std::uint16_t port = 0;
    // If the server exits early this read ends instead of blocking, because our copy of childOut
    // is already closed.
    if (!control.readAll(&port, sizeof port))
        throw std::runtime_error("canned server: the server process did not start");
    tcpPort = port;
}

CannedServer::~CannedServer()
{
    control.close();
    if (child != nullptr) {
        ::WaitForSingleObject(child, INFINITE);
        ::CloseHandle(child);
    }
}

// Returns 2 for a wrong argument count and 1 when setup fails. Once the accepting threads run it
// leaves only through _Exit, so served stays alive for them.
int runCannedServer(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::string path = tarvo::loopback::pipePath(argv[2]);
    try {
        pinTo(std::atoi(argv[3]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    Networking networking;
    std::uint16_t port = 0;
    SOCKET listener = tarvo::loopback::listenTcp(port, 16);
    if (listener == INVALID_SOCKET) {
        std::fprintf(stderr, "canned server: tcp listen: %s\n", lastSystemError().c_str());
        return 1;
    }
    HANDLE first = pipeInstance(path, true);
    if (first == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "canned server: %s: %s\n", path.c_str(), lastSystemError().c_str());
        return 1;
    }

    Served served;
    std::thread(acceptTcp, listener, std::ref(served)).detach();
    std::thread(acceptPipes, path, first, std::ref(served)).detach();
    // Standard output carries the control replies, which is why messages for people go to stderr
    // here.
    Link control = Link::ofHandles(::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE));
    if (!control.writeAll(&port, sizeof port))
        std::_Exit(1);
    for (;;) {
        switch (readRules(control, served)) {
        case Control::Updated: break;
        case Control::Done: std::_Exit(0);
        case Control::Broken: std::_Exit(1);
        }
    }
}

#endif

// Builds the whole message first, then sends it and blocks until the one-byte acknowledgement. One
// rule with a 3-byte request and a 5-byte reply takes 4 + 4 + 3 + 4 + 5 = 20 bytes.
void CannedServer::setRules(const std::vector<Rule>& rules)
{
    Builder message;
    message.i32(static_cast<std::int32_t>(rules.size()));
    for (const Rule& r : rules) {
        message.i32(static_cast<std::int32_t>(r.request.size())).raw(r.request);
        message.i32(static_cast<std::int32_t>(r.reply.size())).raw(r.reply);
    }
    Bytes bytes = message;
    std::uint8_t ack = 0;
    if (!control.writeAll(bytes.data(), bytes.size()) || !control.readAll(&ack, 1))
        fatal("control");
}

} // namespace bench
