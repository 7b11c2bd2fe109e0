// The stand-in under load: a hundred clients, half over TCP and half over
// the local channel, each writing and reading back its own datarefs with
// single requests and batches, while other clients connect, send garbage and
// drop. Every well-formed request must be answered correctly, nothing may be
// lost or mixed between clients, and the process's memory must stay flat.

#include "HostileSupport.h"
#include "loopback/Loopback.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/XPlane.h>

#include "sim/Simulator.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarvo;

namespace {

constexpr int clientCount = 100;
constexpr int garbageThreads = 6;
constexpr std::size_t arrayLength = 8;
constexpr std::size_t textLength = 32;

std::string prefix(int client) { return "load/c" + std::to_string(client) + "/"; }

std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Four writable datarefs per client.
std::string writeDatarefs(const std::string& dir)
{
    std::string path = dir + "/load.json";
    std::ofstream out(path);
    out << "[\n";
    for (int c = 0; c < clientCount; ++c) {
        std::string p = prefix(c);
        out << (c ? ",\n" : "") << "{\"name\":\"" << p << "i\",\"type\":\"int\",\"writable\":true},"
            << "{\"name\":\"" << p << "f\",\"type\":\"float[" << arrayLength << "]\",\"writable\":true},"
            << "{\"name\":\"" << p << "d\",\"type\":\"double\",\"writable\":true},"
            << "{\"name\":\"" << p << "s\",\"type\":\"byte[" << textLength << "]\",\"writable\":true}";
    }
    out << "\n]\n";
    return path;
}

struct Tally {
    std::atomic<long> operations{0};
    std::atomic<long> mismatches{0};
    std::atomic<long> failures{0};
    std::atomic<long> garbageConnections{0};
    std::mutex mutex;
    std::string firstProblem;

    void problem(const std::string& what, std::atomic<long>& counter)
    {
        ++counter;
        std::lock_guard<std::mutex> lock(mutex);
        if (firstProblem.empty())
            firstProblem = what;
    }
};

// One well-behaved client: every value it writes is its own, so every read
// must give back exactly the last value it wrote.
void goodClient(int id, const sim::Simulator& sim, const std::chrono::steady_clock::time_point until, Tally& tally)
{
    const std::string p = prefix(id);
    const std::string iName = p + "i", fName = p + "f", dName = p + "d", sName = p + "s";
    try {
        XPlane x;
        if (id % 2 == 0)
            x.connectTCP("127.0.0.1", sim.port());
        else
            x.connectLocal(sim.channel());

        MultiSetter& setter = x.createMultiSetter();
        setter.addInt(iName);
        setter.addFloatArray(fName, arrayLength, 0);
        setter.addDouble(dName);
        setter.addByteArray(sName, textLength, 0);
        MultiGetter& getter = x.createMultiGetter();
        getter.addInt(iName);
        getter.addFloatArray(fName, arrayLength, 0);
        getter.addDouble(dName);
        getter.addByteArray(sName, textLength, 0);

        auto check = [&](bool ok, const char* what) {
            if (!ok)
                tally.problem("client " + std::to_string(id) + ": " + what, tally.mismatches);
        };

        for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
            const int stamp = id * 1000003 + round;
            float values[arrayLength];
            for (std::size_t k = 0; k < arrayLength; ++k)
                values[k] = static_cast<float>(stamp % 9973) + static_cast<float>(k) / 8.0f;
            const std::string text = "c" + std::to_string(id) + "r" + std::to_string(round);
            switch (round % 4) {
            case 0: {
                x.setInt(iName.c_str(), stamp);
                check(x.getInt(iName.c_str()) == stamp, "int read back");
                x.setFloatArray(fName.c_str(), values, arrayLength, 0);
                float got[arrayLength] = {};
                check(x.getFloatArray(fName.c_str(), got, arrayLength, 0) == arrayLength &&
                          std::memcmp(got, values, sizeof(values)) == 0,
                      "float array read back");
                break;
            }
            case 1: {
                x.setDouble(dName.c_str(), stamp * 0.5);
                check(x.getDouble(dName.c_str()) == stamp * 0.5, "double read back");
                x.setString(sName.c_str(), text.c_str(), textLength, 0);
                check(x.getString(sName.c_str(), 0) == text, "text read back");
                break;
            }
            default: {
                // Batches, registered on even clients and sent whole on odd ones.
                if (id % 4 < 2 && !setter.isRegistered()) {
                    setter.registerInXPlane();
                    getter.registerInXPlane();
                }
                setter.setInt(0, stamp);
                setter.setFloatArray(1, values, arrayLength, 0);
                setter.setDouble(2, -stamp * 0.25);
                setter.setByteArray(3, reinterpret_cast<const unsigned char*>(std::string(textLength, '\0').data()),
                                    textLength, 0);
                setter.setString(3, text, 0);
                setter.execute();
                getter.execute();
                check(getter.getInt(0) == stamp, "batch int");
                check(std::memcmp(getter.getFloatArray(1, 0), values, sizeof(values)) == 0, "batch float array");
                check(getter.getDouble(2) == -stamp * 0.25, "batch double");
                check(getter.getString(3, 0) == text, "batch text");
                break;
            }
            }
            ++tally.operations;
        }
    } catch (const std::exception& e) {
        tally.problem("client " + std::to_string(id) + ": " + e.what(), tally.failures);
    }
}

int rawConnect(const sim::Simulator& sim, bool tcp)
{
    int fd = tcp ? loopback::connectTcp(sim.port()) : loopback::connectLocal(sim.channel());
    if (fd < 0)
        return -1;
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    return fd;
}

// Connects, sends random bytes (or a request cut short, or a flood of
// requests, or nothing), takes whatever comes back without waiting for it,
// and drops the connection.
void garbageClient(unsigned seed, const sim::Simulator& sim, const std::chrono::steady_clock::time_point until,
                   Tally& tally)
{
    std::mt19937 random(seed);
    unsigned char bytes[2048];
    while (std::chrono::steady_clock::now() < until) {
        int fd = rawConnect(sim, random() % 2 == 0);
        if (fd < 0)
            continue;
        ++tally.garbageConnections;
        std::size_t n = random() % sizeof(bytes);
        switch (random() % 5) {
        case 0:
            for (std::size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<unsigned char>(random());
            break;
        case 1: {
            // A batch specification that promises far more than it sends.
            const unsigned char cut[] = {0x11, 0xFF, 0xFF, 0x00, 0x00, 0x05, 's', 'i', 'm'};
            n = sizeof(cut);
            std::memcpy(bytes, cut, n);
            break;
        }
        case 3:
            // Version requests by the thousand, with no reply ever read: the
            // stand-in ends up blocked sending when the client drops.
            n = sizeof(bytes);
            std::memset(bytes, 0x31, n);
            for (int k = 0; k < 31; ++k)
                (void)!::send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            n = 0;
            break;
        default: n = 0; break;
        }
        if (n != 0)
            (void)!::send(fd, bytes, n, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
            (void)!::recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT);
        ::close(fd);
    }
}

void runLoad(const sim::Simulator& sim, std::chrono::milliseconds duration, Tally& tally)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clientCount; ++c)
        threads.emplace_back(goodClient, c, std::cref(sim), until, std::ref(tally));
    for (int g = 0; g < garbageThreads; ++g)
        threads.emplace_back(garbageClient, 977u * static_cast<unsigned>(g) + 1, std::cref(sim), until,
                             std::ref(tally));
    for (std::thread& t : threads)
        t.join();
}

TEST(StandInLoad, HundredClientsAmongGarbage)
{
    char dirTemplate[] = "/tmp/tarvo-load-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;

    sim::Options options;
    options.tcp = true;
    options.port = 0;
    options.channel = "tarvo-load-" + std::to_string(::getpid());
    options.datarefsFile = writeDatarefs(dir);
    options.tickHz = 0;
    sim::Simulator sim;
    sim.start(options);

    // A first round settles the allocator and the thread stacks; the second
    // must not need more memory than the first left behind.
    Tally warmup;
    runLoad(sim, std::chrono::milliseconds(1000), warmup);
    ASSERT_TRUE(sim.waitClients(0, 10000));
    const std::size_t before = residentBytes();

    Tally tally;
    runLoad(sim, std::chrono::milliseconds(2500), tally);
    EXPECT_TRUE(sim.waitClients(0, 10000)) << "connections left open: " << sim.clients();
    const std::size_t after = residentBytes();

    for (Tally* t : {&warmup, &tally}) {
        EXPECT_EQ(t->failures, 0) << t->firstProblem;
        EXPECT_EQ(t->mismatches, 0) << t->firstProblem;
        EXPECT_GE(t->operations, clientCount);
        EXPECT_GT(t->garbageConnections, 0);
    }
    std::printf("operations %ld, garbage connections %ld, resident %zu -> %zu KiB\n",
                warmup.operations + tally.operations, warmup.garbageConnections + tally.garbageConnections,
                before / 1024, after / 1024);
    // ASan keeps freed memory in quarantine, so resident size says nothing there.
    if (tarvo::test::heapIsMeasurable()) {
        EXPECT_LT(after, before + (24u << 20)) << "resident memory grew under load";
    }

    // Still serving after all that.
    XPlane x;
    x.connectTCP("127.0.0.1", sim.port());
    x.setInt((prefix(0) + "i").c_str(), 5);
    EXPECT_EQ(x.getInt((prefix(0) + "i").c_str()), 5);
    x.disconnect();

    sim.stop();
    std::remove(options.datarefsFile.c_str());
    ::rmdir(dir.c_str());
}

} // namespace
