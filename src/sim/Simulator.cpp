#include "sim/Simulator.h"

#include "sim/CatalogDatarefs.h"
#include "sim/DatarefFile.h"
#include "sim/Motion.h"
#include "sim/ReplayBackend.h"
#include "sim/Server.h"
#include "sim/StandInBackend.h"

#include <chrono>
#include <stdexcept>

namespace tarvo {
namespace sim {

std::unique_ptr<DatarefStore> loadDatarefs(const Options& o)
{
    auto store = std::make_unique<DatarefStore>();
    std::vector<DatarefDefinition> set =
        catalogDatarefs(o.catalogFile.empty() ? catalog::Catalog::builtin() : catalog::Catalog::load(o.catalogFile));
    // A std::invalid_argument from here becomes a std::runtime_error led by the JSON file's name,
    // or by "datarefs" without one. The catalogue is loaded before this block, so its exceptions
    // pass unchanged.
    try {
        if (!o.datarefsFile.empty())
            overlay(set, loadDatarefFile(o.datarefsFile));
        for (const DatarefDefinition& d : set)
            store->add(d);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error((o.datarefsFile.empty() ? "datarefs" : o.datarefsFile) + ": " + e.what());
    }
    return store;
}

Simulator::Simulator() = default;

Simulator::~Simulator() { stop(); }

void Simulator::start(const Options& o)
{
    if (running())
        throw std::runtime_error("the simulator is already serving");
    if (!o.tcp && o.channel.empty())
        throw std::runtime_error("nothing to serve: neither tcp nor a local channel");
    std::unique_ptr<DatarefStore> newStore = loadDatarefs(o);
    auto log = o.log;
    auto newBackend = std::make_unique<StandInBackend>(*newStore, SituationDir(o.situationsDir), log);
    // A replay refused for its file or speed opens no endpoint.
    std::unique_ptr<ReplayBackend> newReplay;
    if (!o.replayFile.empty()) {
        try {
            newReplay = std::make_unique<ReplayBackend>(*newBackend, recording::load(o.replayFile),
                                                        ReplayOptions{o.replayLoop, o.replaySpeed});
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(o.replayFile + ": " + e.what());
        }
    }
    Backend& served = newReplay ? static_cast<Backend&>(*newReplay) : *newBackend;
    auto newServer = std::make_unique<Server>(served, log, o.verbose);
    ServerOptions so;
    so.tcp = o.tcp;
    so.bindAddress = o.bindAddress;
    so.port = o.port;
    so.channel = o.channel;
    so.memoryBudget = o.memoryBudget;
    so.idleTimeoutMs = o.idleTimeoutMs;
    so.maxClients = o.maxClients;
    newServer->start(so);

    // Moving a unique_ptr leaves its object in place, so the references already given to the
    // backends and the server stay valid.
    options = o;
    store = std::move(newStore);
    backend = std::move(newBackend);
    replay = std::move(newReplay);
    server = std::move(newServer);
    motion = std::make_unique<Motion>(*store);
    // An earlier stop() may have left this true, which would end the new loop at its first wait.
    stopping = false;
    if (o.tickHz > 0)
        ticker = std::thread([this] { tickLoop(); });
}

void Simulator::stop()
{
    if (ticker.joinable()) {
        {
            // tickLoop() holds this mutex from checking the flag until it waits, so the
            // notification cannot fall between the two and be missed.
            std::lock_guard<std::mutex> hold(tickMutex);
            stopping = true;
        }
        tickWake.notify_all();
        ticker.join();
    }
    if (server)
        server->stop();
    server.reset();
}

bool Simulator::running() const { return server != nullptr; }

std::uint16_t Simulator::port() const { return server ? server->port() : 0; }

std::string Simulator::endpoints() const
{
    std::string tcp = options.tcp ? "tcp " + options.bindAddress + ":" + std::to_string(port()) : "";
    std::string local = options.channel.empty() ? "" : "local channel \"" + options.channel + "\"";
    return tcp.empty() ? local : local.empty() ? tcp : tcp + " and " + local;
}

// The reference lasts until the next successful start(), which replaces the store.
DatarefStore& Simulator::datarefs()
{
    if (!store)
        throw std::logic_error("the simulator was never started");
    return *store;
}

void Simulator::advance(double seconds)
{
    if (motion)
        motion->step(seconds);
}

void Simulator::pressHotkey(std::uint16_t code)
{
    if (backend)
        backend->pressHotkey(code);
}

std::vector<std::string> Simulator::messages() const
{
    return backend ? backend->messages() : std::vector<std::string>();
}

int Simulator::reloads() const { return backend ? backend->reloads() : 0; }

std::size_t Simulator::clients() const { return server ? server->clients() : 0; }

std::size_t Simulator::memoryInUse() const { return server ? server->memoryInUse() : 0; }

bool Simulator::waitClients(std::size_t n, int timeoutMs) const
{
    // Without a server there are no clients, so the condition already holds.
    return server ? server->waitClients(n, timeoutMs) : true;
}

void Simulator::stall(bool on)
{
    if (server)
        server->setStalled(on);
}

void Simulator::stallAfter(int answers)
{
    if (server)
        server->stallAfter(answers);
}

void Simulator::dropClients()
{
    if (server)
        server->dropClients();
}

void Simulator::tickLoop()
{
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / options.tickHz));
    auto next = clock::now() + period;
    std::unique_lock<std::mutex> hold(tickMutex);
    // The wait returns false when the time is reached, which runs a step, and true once stopping
    // is set, which ends the loop.
    while (!tickWake.wait_until(hold, next, [this] { return stopping; })) {
        motion->step(std::chrono::duration<double>(period).count());
        // Counting from the planned time keeps the rate free of drift. At 20 Hz the period is 50
        // ms; after a step of 120 ms the plan lies in the past, so it restarts from now and the
        // missed ticks are dropped instead of run in a burst.
        next += period;
        if (next < clock::now())
            next = clock::now() + period;
    }
}

} // namespace sim
} // namespace tarvo
