#include "sim/Server.h"

#include "sim/Listener.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvo {
namespace sim {

namespace {

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string secondsSince(std::int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(nowNs() - ns) / 1e9);
    return text;
}

// Memory that clients gave back returns to the system, not just to the
// allocator. glibc serves large blocks from mmap only below a threshold
// that it raises after each large free, and keeps freed small blocks in
// its arenas; with a fixed threshold every buffer past it is unmapped when
// freed, and trimming gives the arenas' free pages back.
void keepLargeBlocksMapped()
{
#if defined(__GLIBC__)
    static const bool set = ::mallopt(M_MMAP_THRESHOLD, 256 * 1024) != 0;
    (void)set;
#endif
}

void returnFreeMemory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// The bytes received from one client: the request being read and any that
// follow it. Capacity past Server::baseBufferBytes is charged to the budget.
class InBuffer {
public:
    explicit InBuffer(MemoryBudget& budget) : charge(budget) {}

    unsigned char* data() { return bytes.get(); }
    std::size_t size() const { return used; }
    unsigned char* end() { return bytes.get() + used; }
    std::size_t room() const { return capacity - used; }
    std::size_t charged() const { return charge.amount(); }
    bool outOfMemory() const { return failed; }

    void added(std::size_t n) { used += n; }
    void clear() { used = 0; }
    void consume(std::size_t n)
    {
        std::memmove(bytes.get(), bytes.get() + n, used - n);
        used -= n;
    }

    // Room for n bytes in all: grows by half again, and by some more than
    // n (the rest of the request's fields), up to the largest request,
    // while the budget allows; else to n exactly. Each growth copies, and
    // holds the old block and the new for a moment. False when even n is
    // past the budget (or the system's memory: outOfMemory()).
    bool reserve(std::size_t n)
    {
        if (n <= capacity)
            return true;
        std::size_t grown =
            std::max(n, std::min(std::max(capacity + capacity / 2, n + growthSlack), Session::maxRequestBytes));
        return resize(grown) || (grown != n && resize(n));
    }

    // Back to the base size once the bytes held fit in it.
    void trim()
    {
        if (capacity > Server::baseBufferBytes && used <= Server::baseBufferBytes)
            resize(Server::baseBufferBytes);
    }

private:
    bool resize(std::size_t n)
    {
        std::size_t before = charge.amount();
        if (!charge.set(n > Server::baseBufferBytes ? n - Server::baseBufferBytes : 0))
            return false;
        std::unique_ptr<unsigned char[]> next(new (std::nothrow) unsigned char[n]);
        if (!next) {
            charge.set(before);
            failed = true;
            return false;
        }
        if (used)
            std::memcpy(next.get(), bytes.get(), used);
        bytes = std::move(next);
        capacity = n;
        return true;
    }

    static constexpr std::size_t growthSlack = 64 * 1024;

    Charge charge;
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t used = 0, capacity = 0;
    bool failed = false;
};

} // namespace

struct Server::Connection {
    std::shared_ptr<Client> client;
    int id;
    // When a byte last came or an answer was ready to go.
    std::atomic<std::int64_t> lastActive{nowNs()};
    bool evicted = false; // under mutex
};

Server::Server(Backend& b, Logger logger, bool verbose)
    : backend(b), log(std::move(logger)), events(verbose ? log : Logger()), requests(events)
{
}

Server::~Server() { stop(); }

void Server::start(const ServerOptions& options)
{
    if (acceptor.joinable())
        throw std::runtime_error("already serving");
    keepLargeBlocksMapped();
    budget.reset(new MemoryBudget(options.memoryBudget));
    idleTimeoutMs = options.idleTimeoutMs;
    maxClients = options.maxClients;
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

void Server::setStalled(bool on)
{
    answersBeforeStall = 0;
    stalled = on;
}

void Server::stallAfter(int answers)
{
    stalled = false;
    answersBeforeStall = answers;
}

void Server::dropClients()
{
    std::lock_guard<std::mutex> hold(mutex);
    for (auto& c : connected)
        c.second->client->hangUp();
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
    makeRoom();
    int id = nextClient++;
    // Logged before the session can log its first request.
    if (events)
        events("client " + std::to_string(id) + " connected over " + (local ? "the local channel" : "tcp"));
    auto c = std::make_shared<Connection>();
    c->client = std::move(client);
    c->id = id;
    connected[id] = c;
    running[id] = std::thread([this, c] { serve(*c); });
}

void Server::makeRoom()
{
    std::size_t open = 0;
    Connection* idlest = nullptr;
    for (auto& entry : connected) {
        Connection& c = *entry.second;
        if (c.evicted)
            continue;
        ++open;
        if (!idlest || c.lastActive < idlest->lastActive)
            idlest = &c;
    }
    if (open < maxClients || !idlest)
        return;
    // Its thread ends on its own; the new client need not wait for that.
    idlest->evicted = true;
    idlest->client->hangUp();
    if (log)
        log("closed client " + std::to_string(idlest->id) + ", idle for " + secondsSince(idlest->lastActive)
            + ", to make room for a new one: " + std::to_string(maxClients) + " connected");
}

void Server::serve(Connection& c)
{
    Client& client = *c.client;
    if (converse(c))
        returnFreeMemory();
    {
        // No hang-up from now on: the handle is about to go.
        std::lock_guard<std::mutex> hold(mutex);
        connected.erase(c.id);
    }
    // The connection closes before the client counts as gone.
    client.close();
    if (events)
        events("client " + std::to_string(c.id) + " disconnected");
    {
        std::lock_guard<std::mutex> hold(mutex);
        finished.push_back(c.id);
        changed.notify_all();
    }
}

bool Server::converse(Connection& c)
{
    Client& client = *c.client;
    Session session(backend, c.id, requests, &registrations);
    std::size_t most = 0; // of the memory held at once
    InBuffer in(*budget);
    Charge held(*budget), answer(*budget);
    std::vector<unsigned char> reply;
    std::size_t needed = 1, expected = 1;
    bool open = true, recheck = false;
    while (open) {
        // Every whole request that has arrived, one at a time; again when
        // the budget ran short after the session last looked.
        while (open && (in.size() >= needed || recheck)) {
            recheck = false;
            reply.clear();
            // What this client holds, and what is left for anyone.
            std::size_t memory = in.charged() + held.amount() + baseBufferBytes + budget->available();
            Verdict v = session.process(in.data(), in.size(), reply, memory);
            held.force(session.heldBytes());
            if (v.kind == Verdict::NeedMore) {
                needed = v.needed;
                expected = v.expected;
                break;
            }
            needed = expected = 1;
            answer.force(reply.capacity() > baseBufferBytes ? reply.capacity() - baseBufferBytes : 0);
            most = std::max(most, in.charged() + held.amount() + answer.amount());
            // Before the answer leaves, so that the client cannot see it and
            // act before this counts.
            c.lastActive = nowNs();
            open = client.send(reply.data(), reply.size()) && v.kind == Verdict::Reply;
            if (answersBeforeStall.load() > 0 && --answersBeforeStall == 0)
                stalled = true;
            if (v.kind == Verdict::Close)
                client.drain(drainQuietMs, drainLimit);
            in.consume(std::min(v.consumed, in.size()));
            if (reply.capacity() > baseBufferBytes)
                std::vector<unsigned char>().swap(reply);
            answer.force(0);
        }
        if (!open)
            break;
        in.trim();
        if (!in.reserve(std::max(needed, baseBufferBytes))) {
            if (in.outOfMemory())
                break;
            recheck = true;
            continue;
        }
        std::size_t got = 0;
        std::size_t wanted = std::max(needed, expected) > in.size() ? std::max(needed, expected) - in.size() : 1;
        Client::Received r = client.receive(in.end(), in.room(), wanted, got, idleTimeoutMs > 0 ? idleTimeoutMs : -1);
        if (r == Client::Quiet && log)
            log("closed client " + std::to_string(c.id) + ": idle for " + secondsSince(c.lastActive));
        if (r != Client::Data)
            break;
        c.lastActive = nowNs();
        if (stalled) {
            in.clear();
            session.discardPartial();
            needed = expected = 1;
            continue;
        }
        in.added(got);
        most = std::max(most, in.charged() + held.amount());
    }
    return most > largeHoldBytes;
}

} // namespace sim
} // namespace tarvo
