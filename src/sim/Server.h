#pragma once

// Accepts clients on TCP and on the local channel and runs a Session for
// each on its own thread.

#include "sim/Backend.h"
#include "sim/MemoryBudget.h"
#include "sim/Session.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace sim {

class Client;
class Listener;

struct ServerOptions {
    bool tcp = true;
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 0;   // 0: an ephemeral port
    std::string channel;      // empty: no local channel
    // Shared by every client's partial request and answer; a request that
    // would take more than is left is refused with RESULT_OTHER_ERROR.
    std::size_t memoryBudget = 256u << 20;
    // A client that sends nothing for this long is disconnected; 0: never.
    int idleTimeoutMs = 0;
    // Clients served at once (a thread each). A client beyond them is
    // served all the same: the connection that has been idle longest is
    // closed to make room, and logged.
    std::size_t maxClients = 1024;
};

class Server {
public:
    using Logger = std::function<void(const std::string&)>;

    // What each client's receive buffer holds without charge to the budget,
    // enough for most requests.
    static constexpr std::size_t baseBufferBytes = 16u << 10;
    // After a refusal that ends a connection, the rest of the client's
    // request is read and dropped until it pauses this long, or up to a
    // few times the largest request.
    static constexpr int drainQuietMs = 500;
    static constexpr std::size_t drainLimit = 4 * Session::maxRequestBytes;

    // log receives refused and closed clients; when verbose also
    // connections coming and going and one line per request.
    Server(Backend& backend, Logger log, bool verbose);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Throws std::runtime_error when an endpoint cannot be opened (port or
    // channel taken); nothing is left open then.
    void start(const ServerOptions& options);
    // Closes the listeners and every client connection; waits for them.
    void stop();

    std::uint16_t port() const { return boundPort; }
    std::size_t clients() const;
    // Of the memory budget: in use by clients now.
    std::size_t memoryInUse() const { return budget ? budget->inUse() : 0; }
    // Waits until at most n clients are connected, up to timeout ms.
    bool waitClients(std::size_t n, int timeoutMs) const;

    // For testing clients: a stalled server goes on accepting clients and
    // reading their requests, and never answers them (nor acts on them).
    void setStalled(bool stalled);
    // Answers that many more requests, then stalls: a client caught in the
    // middle of what it does, with no race against its pace.
    void stallAfter(int answers);
    // Ends every client connection now; new clients are served as before.
    void dropClients();

private:
    struct Connection;
    void acceptLoop();
    void admit(std::unique_ptr<Client> client, bool local);
    // Closes the connection idle longest; under mutex.
    void makeRoom();
    void serve(Connection& c);
    // The request loop of serve(); true when the client held much memory
    // at some point.
    bool converse(Connection& c);
    static constexpr std::size_t largeHoldBytes = 1u << 20;

    Backend& backend;
    Logger log, events, requests;
    std::unique_ptr<MemoryBudget> budget;
    int idleTimeoutMs = 0;
    std::size_t maxClients = 0;
    // IDs unique across every connection of this server.
    Registrations registrations;
    std::unique_ptr<Listener> listener;
    std::uint16_t boundPort = 0;
    std::thread acceptor;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<int, std::thread> running; // by client id
    std::map<int, std::shared_ptr<Connection>> connected; // until the serving thread closes it
    std::atomic<bool> stalled{false};
    std::atomic<int> answersBeforeStall{0};
    std::vector<int> finished;
    int nextClient = 1;
};

} // namespace sim
} // namespace tarvo
