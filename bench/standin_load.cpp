// How tarvo-sim holds up under clients that misbehave (Linux: it reads the
// stand-in's memory and processor time from /proc). Each case starts a
// fresh tarvo-sim on a free port:
//
//   memory   100 clients each hold a request one byte short of 16 MiB;
//            the peak resident size must stay within the memory budget
//            plus 64 MiB, and the size after they leave is shown;
//   idle     1100 idle connections, then new clients one at a time: each
//            must have its answer within 100 ms;
//   trickle  one 15.5 MiB batch get sent in 1 KiB pieces, 200 us apart
//            (so that they arrive one by one), must cost the stand-in
//            under 0.3 s of processor time (sent at once, for comparison);
//   slow     a well-behaved client's p99 round trip must stay under 5 ms
//            while 50 clients trickle such requests, 1 KiB a millisecond.
//
//   tarvo-standin-load TARVO_SIM [--json FILE] [--case NAME]...
//
// Prints one line per case, writes the figures as JSON when asked, and
// exits with 1 when a target is missed.

#include "loopback/Loopback.h"

#include <tarvo/Protocol.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives tarvo-sim from outside as a child process and judges it by its answers, its delays and
// what /proc reports. main runs the chosen cases one after another. A case builds a StandIn, which
// spawns the program and learns its port, then loads it through raw sockets and packs figures and
// verdict into a Result. Client threads share the request bytes read-only and report through
// atomics or a slot of their own. They must be joined before the StandIn goes, since its
// destructor ends the process. A missed target is an ordinary Result, while a case that cannot be
// set up throws and ends the run.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t MiB = 1u << 20;
constexpr std::size_t budgetMiB = 256;

// The steady clock cannot be set back, so an interval is never negative.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- requests ------------------------------------------------------------------

struct Writer {
    // Appended to by each call. The calls return the writer itself, so a request reads as one
    // chain in wire order.
    Bytes out;
    Writer& u8(unsigned char v)
    {
        out.push_back(v);
        return *this;
    }
    // Copies the four bytes as they lie in memory, so the value goes out in this machine's byte
    // order.
    Writer& i32(std::int32_t v)
    {
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
        return *this;
    }
    // Writes seven bits per byte, lowest first, with the top bit set while more follow. 245
    // becomes 0xF5 0x01. The loop tests at the end so that a length of 0 still yields one byte.
    Writer& length(std::size_t n)
    {
        do {
            unsigned char b = n & 0x7f;
            n >>= 7;
            out.push_back(static_cast<unsigned char>(b | (n ? 0x80 : 0)));
        } while (n);
        return *this;
    }
    Writer& text(const std::string& s)
    {
        length(s.size());
        out.insert(out.end(), s.begin(), s.end());
        return *this;
    }
};

// A set of one int whose name fills the request to exactly 16 MiB.
Bytes fullSizeSet()
{
    // A name this long needs a four-byte length, so the bytes around it are 1 + 4 + 1 + 4 = 10. A
    // size that changed the width of the prefix would break the sum.
    std::size_t name = 16 * MiB - 10; // command, 4-byte prefix, type, value
    Writer w;
    w.u8(tarvo::COMMAND_SET_SINGLE).text(std::string(name, 'n')).u8(tarvo::TYPE_INT).i32(1);
    // Guards the arithmetic above: the memory case depends on the request being exactly one byte
    // longer than what it sends.
    if (w.out.size() != 16 * MiB)
        throw std::logic_error("the set request is not 16 MiB");
    return w.out;
}

// A batch get of 65536 entries of 248 bytes each: 15.5 MiB.
Bytes trickledGet()
{
    Writer w;
    w.u8(tarvo::COMMAND_GET_MULTI).i32(65536);
    for (int i = 0; i < 65536; ++i) {
        std::string name = "sim/no/such/dataref/" + std::to_string(i);
        // Pads all names to 245 bytes whatever the digits of i. With a two-byte length and the
        // type byte an entry is 2 + 245 + 1 = 248 bytes, and the number keeps the names distinct.
        name.resize(245, 'x');
        w.text(name).u8(tarvo::TYPE_INT);
    }
    return w.out;
}

// The whole request is its command byte, so a round trip measures waiting rather than transfer.
const Bytes versions = {tarvo::COMMAND_GET_VERSIONS};

// ---- sockets -------------------------------------------------------------------

int connectTo(std::uint16_t port)
{
    int fd = tarvo::loopback::connectTcp(port);
    // Turns off the kernel's merging of small writes. Otherwise pieces could be held back and
    // joined, which would spoil both the trickling and the timings. The caller owns the returned
    // descriptor and must check it for a negative value.
    int on = 1;
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// All of n bytes sent from, or received into, p.
bool transfer(int fd, unsigned char* p, std::size_t n, bool sending)
{
    while (n > 0) {
        // Either call may move fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error instead of a SIGPIPE.
        ssize_t k = sending ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
        // A signal interrupted the call before any byte moved, so the same range is tried again.
        if (k < 0 && errno == EINTR)
            continue;
        // Zero from recv means the other side closed, which counts as failure because bytes are
        // still owed.
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}
// Casting const away is sound here because transfer only reads from p when sending.
bool sendAll(int fd, const unsigned char* p, std::size_t n) { return transfer(fd, const_cast<unsigned char*>(p), n, true); }
bool receiveAll(int fd, unsigned char* p, std::size_t n) { return transfer(fd, p, n, false); }

// One GET_VERSIONS round trip in seconds; negative when it failed.
double versionsRoundTrip(int fd)
{
    // The reply is read to its full 13 bytes, since the connection is used again and leftovers
    // would be taken for the next answer. A first byte of zero means success.
    unsigned char reply[13];
    Clock::time_point t = Clock::now();
    if (!sendAll(fd, versions.data(), versions.size()) || !receiveAll(fd, reply, sizeof reply) || reply[0] != 0)
        return -1;
    return secondsSince(t);
}

// ---- the stand-in under test ------------------------------------------------------

class StandIn {
public:
    // Returns once the program has announced its port, so a case can connect right away. Port 0
    // lets the system choose a free one.
    StandIn(const std::string& program, std::vector<std::string> extra = {})
    {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> args = {program, "--port", "0", "--no-channel"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change between here and the
        // spawn.
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child: standard output becomes the pipe's write end, the read
        // end is closed, and standard input is empty.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + program);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The stream takes over the read end, and fclose later closes it. The parent has to give
        // up its own write end, or the reader would never see end of file after the child exits.
        output = ::fdopen(out[0], "r");
        char line[4096];
        if (!std::fgets(line, sizeof line, output))
            throw std::runtime_error("tarvo-sim said nothing");
        // The first line of output must name the address. The text searched for is ten characters
        // long, so at + 10 is the first digit of the port, and atoi stops at the first character
        // after it.
        const char* at = std::strstr(line, "127.0.0.1:");
        if (!at)
            throw std::runtime_error(std::string("tarvo-sim did not start: ") + line);
        port = static_cast<std::uint16_t>(std::atoi(at + 10));
        // Its log (clients closed or refused) is drained and counted.
        reader = std::thread([this] {
            char l[4096];
            while (std::fgets(l, sizeof l, output))
                lines++;
        });
    }
    // The order matters: the process has to end before the reader meets end of file and can be
    // joined, and only then is the stream free to be closed. waitpid also collects the child so
    // that no zombie stays behind.
    ~StandIn()
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        reader.join();
        std::fclose(output);
    }

    // From /proc/PID/status, in MiB.
    double statusMiB(const char* key) const
    {
        // The file is opened anew on each call, because the kernel produces its contents at
        // reading time. A line such as "VmRSS: 5120 kB" gives 5120 / 1024 = 5. The result is -1
        // when the key is not there.
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string k;
        double kb = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream s(line);
            if (s >> k && k == std::string(key) + ":" && s >> kb)
                return kb / 1024;
        }
        return -1;
    }
    // User and system time so far, from /proc/PID/stat.
    double cpuSeconds() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The second field is the command name in parentheses and may itself contain spaces or
        // parentheses. Splitting therefore starts after the last closing one, where field 3
        // begins.
        std::istringstream s(all.substr(all.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Counts fields as the proc manual does, from 3. User time is field 14 and system time
        // field 15, both in clock ticks: 12 and 3 ticks at 100 per second make 0.15 s.
        for (int i = 3; i <= 15 && s >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    std::uint16_t port = 0;
    // Atomic because the reader thread raises it while the case runs on another thread.
    std::atomic<int> lines{0};

private:
    pid_t pid = -1;
    // Read by the constructor for the first line, and by the reader thread alone after that.
    FILE* output = nullptr;
    std::thread reader;
};

// ---- the cases ---------------------------------------------------------------------

struct Result {
    // Also the key in the JSON file, where the verdict follows under the same name with "_met"
    // added.
    std::string name;
    // A complete JSON object, braces included, which main inserts unchanged.
    std::string json; // the figures
    bool met;
    std::string line;
};

std::string number(double v)
{
    // Three decimals keep even the 1e9 placeholder at 14 characters, well within the buffer.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// Together the clients offer about 1600 MiB against a budget of 256, room for some 16 such
// requests, so staying within the limit means turning most of them away.
Result memoryCase(const std::string& program)
{
    StandIn sim(program, {"--memory-budget", std::to_string(budgetMiB)});
    double before = sim.statusMiB("VmRSS");
    const Bytes request = fullSizeSet();
    const int clients = 100;
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves.
    std::vector<int> fds(clients, -1);
    std::atomic<int> held{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            fds[i] = connectTo(sim.port);
            // All but the last byte: a request held, never complete.
            bool sent = fds[i] >= 0 && sendAll(fds[i], request.data(), request.size() - 1);
            unsigned char answer = 0;
            if (!sent) {
                refused++;
                return;
            }
            // A refused one hears "other error" at once; a held one nothing.
            timeval wait{1, 0};
            ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            // One byte within the second means an answer came, thus a refusal. A timeout leaves
            // the client counted as held. The socket stays open either way, so the requests pile
            // up together.
            if (::recv(fds[i], &answer, 1, 0) == 1)
                refused++;
            else
                held++;
        });
    }
    for (auto& t : threads)
        t.join();
    // VmHWM is the kernel's own high-water mark, so a peak that passed between two readings is
    // still seen.
    double peak = sim.statusMiB("VmHWM");
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    // Memory goes back once the stand-in has seen them go.
    double after = 0;
    // Waits five seconds in all. Only the last reading is kept.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = sim.statusMiB("VmRSS");
    }
    double limit = budgetMiB + 64;
    Result r{"memory", "", peak <= limit, ""};
    r.json = "{\"clients\": 100, \"request_mib\": 16, \"budget_mib\": " + std::to_string(budgetMiB)
             + ", \"held\": " + std::to_string(held) + ", \"refused\": " + std::to_string(refused)
             + ", \"resident_before_mib\": " + number(before) + ", \"peak_resident_mib\": " + number(peak)
             + ", \"resident_after_leaving_mib\": " + number(after) + ", \"target_peak_mib\": " + number(limit) + "}";
    r.line = "memory: 100 clients with 16 MiB - 1 each: " + std::to_string(held) + " held, "
             + std::to_string(refused) + " refused; peak resident " + number(peak) + " MiB (target <= "
             + number(limit) + "), " + number(before) + " before, " + number(after) + " after they left";
    return r;
}

Result idleCase(const std::string& program)
{
    StandIn sim(program);
    const int idle = 1100;
    std::vector<int> fds;
    for (int i = 0; i < idle; ++i) {
        int fd = connectTo(sim.port);
        // Without the full crowd the case would prove nothing, so this ends the run instead of
        // counting as a miss.
        if (fd < 0)
            throw std::runtime_error("idle connection " + std::to_string(i) + " failed: " + std::strerror(errno));
        fds.push_back(fd);
    }
    // Let the stand-in take them all in.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < 50; ++i) {
        // The clock starts before connecting, so time spent waiting to be accepted counts as well.
        // The value in trip only tells whether the exchange worked.
        Clock::time_point t = Clock::now();
        int fd = connectTo(sim.port);
        double trip = fd >= 0 ? versionsRoundTrip(fd) : -1;
        if (trip < 0)
            failed++;
        else
            times.push_back(secondsSince(t));
        // New clients stay connected too, so the crowd grows from 1100 to 1150. A failed one is
        // stored as a negative number and skipped when closing.
        fds.push_back(fd);
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    std::sort(times.begin(), times.end());
    // With no successful trip there is no worst time, and 1e9 ms stands in so that the target is
    // surely missed.
    double worst = times.empty() ? 1e9 : times.back() * 1000;
    // Of 50 sorted times this takes index 25, the upper of the two middle ones.
    double median = times.empty() ? 1e9 : times[times.size() / 2] * 1000;
    Result r{"idle", "", failed == 0 && worst < 100, ""};
    r.json = "{\"idle_connections\": 1100, \"new_clients\": 50, \"failed\": " + std::to_string(failed)
             + ", \"connect_to_answer_median_ms\": " + number(median) + ", \"connect_to_answer_max_ms\": "
             + number(worst) + ", \"target_max_ms\": 100}";
    r.line = "idle: with 1100 idle connections, 50 new clients: " + std::to_string(failed)
             + " failed, connect to answer median " + number(median) + " ms, max " + number(worst)
             + " ms (target < 100)";
    return r;
}

// Sends request in pieces of piece bytes (all at once for 0) and waits for
// the answer's first byte; false when the connection failed.
bool trickle(std::uint16_t port, const Bytes& request, std::size_t piece, std::chrono::microseconds gap,
             const std::atomic<bool>* stop = nullptr)
{
    int fd = connectTo(port);
    if (fd < 0)
        return false;
    bool ok = true;
    // A piece size of 0 steps by the whole request, which gives exactly one round.
    for (std::size_t at = 0; ok && at < request.size(); at += piece ? piece : request.size()) {
        // Checked before each piece, so a sender gives up within about one piece and one gap, not
        // at the end of its request.
        if (stop && *stop)
            break;
        // The last piece may be shorter: the batch get is 16252933 bytes, which makes 15872 full
        // pieces of 1024 and a last one of 5. At 200 us apart the sending alone takes over 3 s.
        std::size_t n = piece ? std::min(piece, request.size() - at) : request.size();
        ok = sendAll(fd, request.data() + at, n);
        if (gap.count() > 0)
            std::this_thread::sleep_for(gap);
    }
    unsigned char answer = 0;
    // The first byte shows that the request was taken in whole and answered. After a stop it may
    // be incomplete, so waiting could block for good.
    if (ok && !(stop && *stop))
        ok = ::recv(fd, &answer, 1, 0) == 1;
    ::close(fd);
    return ok;
}

Result trickleCase(const std::string& program)
{
    const Bytes request = trickledGet();
    double atOnce, inPieces;
    {
        // The inner block ends this process before the second is started, so the two measurements
        // share neither a process nor the processor.
        StandIn sim(program);
        // Start-up cost is subtracted, leaving what the request itself used.
        double cpu = sim.cpuSeconds();
        trickle(sim.port, request, 0, std::chrono::microseconds(0));
        atOnce = sim.cpuSeconds() - cpu;
    }
    StandIn sim(program);
    double cpu = sim.cpuSeconds();
    Clock::time_point t = Clock::now();
    bool ok = trickle(sim.port, request, 1024, std::chrono::microseconds(200));
    double wall = secondsSince(t);
    inPieces = sim.cpuSeconds() - cpu;
    Result r{"trickle", "", ok && inPieces < 0.3, ""};
    r.json = "{\"request_mib\": 15.5, \"piece_bytes\": 1024, \"cpu_in_pieces_s\": " + number(inPieces)
             + ", \"cpu_at_once_s\": " + number(atOnce) + ", \"wall_in_pieces_s\": " + number(wall)
             + ", \"target_cpu_s\": 0.3}";
    r.line = "trickle: a 15.5 MiB batch get in 1 KiB pieces cost " + number(inPieces)
             + " s of stand-in CPU (target < 0.3), " + number(atOnce) + " s sent at once" + (ok ? "" : " (FAILED)");
    return r;
}

Result slowCase(const std::string& program)
{
    StandIn sim(program);
    const Bytes request = trickledGet();
    // Set once by this thread and polled by the senders, both between requests and between pieces.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 50; ++i)
        senders.emplace_back([&] {
            // 1 KiB a millisecond each, again and again.
            while (!stop)
                trickle(sim.port, request, 1024, std::chrono::microseconds(1000), &stop);
        });
    // Gives the senders time to connect and have requests under way before the first measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int fd = connectTo(sim.port);
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < 3000; ++i) {
        double trip = versionsRoundTrip(fd);
        if (trip < 0) {
            failed++;
            // A connection that failed once gives no usable trips afterwards, and a single failure
            // already misses the target.
            break;
        }
        times.push_back(trip * 1000);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Must come before the joins, because the senders loop until they see it.
    stop = true;
    for (auto& t : senders)
        t.join();
    ::close(fd);
    std::sort(times.begin(), times.end());
    // Picks the value at fraction q of the sorted times: for 3000 trips, 0.99 gives index 2970.
    // The min keeps q = 1 inside the vector, and an empty one yields 1e9.
    auto at = [&](double q) { return times.empty() ? 1e9 : times[std::min(times.size() - 1, std::size_t(q * times.size()))]; };
    Result r{"slow", "", failed == 0 && at(0.99) < 5, ""};
    r.json = "{\"slow_senders\": 50, \"round_trips\": " + std::to_string(times.size()) + ", \"failed\": "
             + std::to_string(failed) + ", \"median_ms\": " + number(at(0.5)) + ", \"p99_ms\": " + number(at(0.99))
             + ", \"max_ms\": " + number(times.empty() ? 1e9 : times.back()) + ", \"target_p99_ms\": 5}";
    r.line = "slow: with 50 slow senders, " + std::to_string(times.size()) + " round trips: median "
             + number(at(0.5)) + " ms, p99 " + number(at(0.99)) + " ms (target < 5), max "
             + number(times.empty() ? 1e9 : times.back()) + " ms";
    return r;
}

} // namespace

// Returns 0 when all targets are met, 1 when one is missed, and 2 for missing arguments or a run
// that could not be completed.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TARVO_SIM [--json FILE] [--case memory|idle|trickle|slow]...\n", argv[0]);
        return 2;
    }
    std::string program = argv[1], json;
    std::vector<std::string> cases;
    // Options are read as pairs of name and value, and --case may come several times. The cases
    // run in the order given.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--json")
            json = argv[i + 1];
        else if (std::string(argv[i]) == "--case")
            cases.push_back(argv[i + 1]);
    }
    if (cases.empty())
        cases = {"memory", "idle", "trickle", "slow"};
    // 1100 connections and the stand-in's side of them.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // A process may raise its soft limit up to the hard one without privileges. Spawned
        // children inherit it, so this has to happen before the first case starts.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Result> results;
    bool met = true;
    try {
        // An unknown name is noticed only when its turn comes, after the cases before it have run
        // and printed.
        for (const std::string& c : cases) {
            Result r = c == "memory" ? memoryCase(program)
                       : c == "idle" ? idleCase(program)
                       : c == "trickle" ? trickleCase(program)
                       : c == "slow" ? slowCase(program)
                                     : throw std::invalid_argument("no case " + c);
            std::printf("%s%s\n", r.line.c_str(), r.met ? "" : "  -- MISSED");
            // Shows each line as soon as its case is done, even when the output goes to a file or
            // pipe.
            std::fflush(stdout);
            met = met && r.met;
            results.push_back(r);
        }
    } catch (const std::exception& e) {
        // Leaves before the JSON is written, so an aborted run produces no file, not even for the
        // cases already finished.
        std::fprintf(stderr, "tarvo-standin-load: %s\n", e.what());
        return 2;
    }
    if (!json.empty()) {
        std::ofstream out(json);
        // With "cpus" always first, each case can begin with its own comma, and none is left over
        // at the end.
        out << "{\n  \"cpus\": " << std::thread::hardware_concurrency();
        for (const Result& r : results)
            out << ",\n  \"" << r.name << "\": " << r.json << ", \"" << r.name << "_met\": " << (r.met ? "true" : "false");
        out << "\n}\n";
    }
    return met ? 0 : 1;
}
