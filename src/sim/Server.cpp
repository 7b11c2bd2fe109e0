#include "sim/Server.h"

#include "sim/Listener.h"

#include <cstddef>
#include <stdexcept>

namespace tarvo {
namespace sim {

Server::Server(Backend& b, Logger logger, bool verbose)
    : backend(b), log(std::move(logger)), events(verbose ? log : Logger()), requests(events)
{
}

Server::~Server() { stop(); }

void Server::start(const ServerOptions& options)
{
    if (acceptor.joinable())
        throw std::runtime_error("already serving");
    listener = Listener::open(options, log);
    boundPort = listener->port();
    acceptor = std::thread([this] { acceptLoop(); });
}

void Server::stop()
{
    if (!acceptor.joinable())
        return;
    listener->stop();
    acceptor.join();
    std::map<int, std::thread> all;
    {
        std::lock_guard<std::mutex> hold(mutex);
        all.swap(running);
        finished.clear();
    }
    for (auto& t : all)
        t.second.join();
    {
        std::lock_guard<std::mutex> hold(mutex);
        finished.clear();
    }
    listener.reset();
    boundPort = 0;
}

std::size_t Server::clients() const
{
    std::lock_guard<std::mutex> hold(mutex);
    return running.size() - finished.size();
}

bool Server::waitClients(std::size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&] { return running.size() - finished.size() <= n; });
}

void Server::setStalled(bool on) { stalled = on; }

void Server::dropClients()
{
    std::lock_guard<std::mutex> hold(mutex);
    for (auto& c : connected)
        c.second->hangUp();
}

void Server::acceptLoop()
{
    std::vector<Accepted> arrived;
    while (listener->wait(arrived)) {
        {
            // Reap the threads of clients that have gone.
            std::vector<std::thread> done;
            {
                std::lock_guard<std::mutex> hold(mutex);
                for (int id : finished) {
                    done.push_back(std::move(running[id]));
                    running.erase(id);
                }
                finished.clear();
            }
            for (auto& t : done)
                t.join();
        }
        for (Accepted& a : arrived)
            admit(std::move(a.client), a.local);
        arrived.clear();
    }
}

void Server::admit(std::unique_ptr<Client> client, bool local)
{
    if (!client)
        return;
    std::lock_guard<std::mutex> hold(mutex);
    if (running.size() - finished.size() >= maxClients) {
        if (log)
            log("turned a client away: " + std::to_string(maxClients) + " already connected");
        return;
    }
    int id = nextClient++;
    // Logged before the session can log its first request.
    if (events)
        events("client " + std::to_string(id) + " connected over " + (local ? "the local channel" : "tcp"));
    std::shared_ptr<Client> serving(std::move(client));
    connected[id] = serving;
    running[id] = std::thread([this, serving, id] { serve(*serving, id); });
}

void Server::serve(Client& client, int id)
{
    Session session(backend, id, requests);
    std::vector<unsigned char> in, reply;
    std::size_t needed = 1;
    bool open = true;
    // Each receive takes all that has arrived before decoding, so a large
    // request is decoded a few times rather than once per chunk.
    while (open && client.receive(in)) {
        if (stalled) {
            in.clear();
            needed = 1;
            continue;
        }
        std::size_t used = 0;
        while (open && in.size() - used >= needed) {
            reply.clear();
            Verdict v = session.process(in.data() + used, in.size() - used, reply);
            if (v.kind == Verdict::NeedMore) {
                needed = v.needed;
                break;
            }
            needed = 1;
            used += v.consumed;
            open = client.send(reply.data(), reply.size()) && v.kind == Verdict::Reply;
            if (v.kind == Verdict::Close)
                client.drain(drainQuietMs, drainLimit);
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    }
    {
        // No hang-up from now on: the handle is about to go.
        std::lock_guard<std::mutex> hold(mutex);
        connected.erase(id);
    }
    // The connection closes before the client counts as gone.
    client.close();
    if (events)
        events("client " + std::to_string(id) + " disconnected");
    std::lock_guard<std::mutex> hold(mutex);
    finished.push_back(id);
    changed.notify_all();
}

} // namespace sim
} // namespace tarvo
