#pragma once

// The plugin stand-in as one object: a dataref store (a catalogue's
// datarefs with a JSON file laid over them), a backend over it, a server
// on TCP and/or a local channel, and a ticker that keeps the flight moving.
// Used by tarvo-sim and in-process by tests.

#include "sim/DatarefStore.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace sim {

class Motion;
class ReplayBackend;
class Server;
class StandInBackend;

struct Options {
    bool tcp = true;
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 0;        // 0: an ephemeral port
    std::string channel;           // local channel name; empty: none
    std::string catalogFile;       // a list in the simulator's format; empty: the built-in catalogue
    std::string datarefsFile;      // JSON laid over the catalogue's datarefs; empty: none
    std::string situationsDir;     // empty: saving situations is refused
    bool verbose = false;          // one log line per request
    double tickHz = 20;            // 0: values move only through advance()
    std::string replayFile;        // a recording served as time runs; empty: none
    bool replayLoop = false;       // start the recording again after its last row
    double replaySpeed = 1;        // recorded seconds per second
    std::size_t memoryBudget = 256u << 20; // shared by the clients' requests and answers
    int idleTimeoutMs = 0;         // a client silent this long is disconnected; 0: never
    std::size_t maxClients = 1024; // past them the connection idle longest is closed
    // Log lines, possibly from several serving threads at the same time;
    // none when empty.
    std::function<void(const std::string&)> log;
};

// The datarefs start(options) serves: the catalogue (options.catalogFile,
// else the built-in one) with options.datarefsFile laid over it. Throws
// std::runtime_error naming the file and the fault.
std::unique_ptr<DatarefStore> loadDatarefs(const Options& options);

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Loads the datarefs and opens the endpoints. Throws std::runtime_error
    // (bad file, port or channel taken); nothing runs then. A stopped
    // simulator may be started again, with fresh datarefs.
    void start(const Options& options);
    void stop();
    bool running() const;

    std::uint16_t port() const;
    const std::string& channel() const { return options.channel; }
    // "tcp 127.0.0.1:22610 and local channel "tarvo"".
    std::string endpoints() const;

    // Read and change values, also while serving. Valid after start().
    DatarefStore& datarefs();
    void advance(double seconds);
    void pressHotkey(std::uint16_t code);
    std::vector<std::string> messages() const;
    int reloads() const;
    std::size_t clients() const;
    // Of the memory budget, what clients hold now.
    std::size_t memoryInUse() const;
    // Waits until at most n clients are connected, up to timeoutMs.
    bool waitClients(std::size_t n, int timeoutMs = 5000) const;
    // For testing clients (see Server): accept and read, never answer (now,
    // or after some more answers); and end every client connection at once.
    // All while serving.
    void stall(bool on);
    void stallAfter(int answers);
    void dropClients();

private:
    void tickLoop();

    Options options;
    std::unique_ptr<DatarefStore> store;
    std::unique_ptr<StandInBackend> backend;
    std::unique_ptr<ReplayBackend> replay;
    std::unique_ptr<Server> server;
    std::unique_ptr<Motion> motion;
    std::thread ticker;
    std::mutex tickMutex;
    std::condition_variable tickWake;
    bool stopping = false;
};

} // namespace sim
} // namespace tarvo
