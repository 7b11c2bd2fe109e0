#pragma once

// Accepts clients on TCP and on the local channel and runs a Session for
// each on its own thread.

#include "sim/Backend.h"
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
};

class Server {
public:
    using Logger = std::function<void(const std::string&)>;

    // Clients served at once; each may hold up to a request's worth of
    // memory, so their number is bounded too. Further ones are turned away.
    static constexpr std::size_t maxClients = 1024;
    // After a refusal that ends a connection, the rest of the client's
    // request is read and dropped until it pauses this long, or up to a
    // few times the largest request.
    static constexpr int drainQuietMs = 500;
    static constexpr std::size_t drainLimit = 4 * Session::maxRequestBytes;

    // log receives refused clients; when verbose also connections coming
    // and going and one line per request.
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
    // Waits until at most n clients are connected, up to timeout ms.
    bool waitClients(std::size_t n, int timeoutMs) const;

    // For testing clients: a stalled server goes on accepting clients and
    // reading their requests, and never answers them (nor acts on them).
    void setStalled(bool stalled);
    // Ends every client connection now; new clients are served as before.
    void dropClients();

private:
    void acceptLoop();
    void admit(std::unique_ptr<Client> client, bool local);
    void serve(Client& client, int id);

    Backend& backend;
    Logger log, events, requests;
    std::unique_ptr<Listener> listener;
    std::uint16_t boundPort = 0;
    std::thread acceptor;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<int, std::thread> running; // by client id
    std::map<int, std::shared_ptr<Client>> connected; // until the serving thread closes it
    std::atomic<bool> stalled{false};
    std::vector<int> finished;
    int nextClient = 1;
};

} // namespace sim
} // namespace tarvo
