/*
 * Serves test clients from threads: an accept loop gives each connection its number and a handler
 * thread, and the handler plays the script stored under that number while it records what the
 * client sends. One mutex guards the recorded bytes, the closing flags and the list of open
 * connections, and one condition variable announces their changes to the waiting test calls and to
 * the accept loop. A handler copies its script and the deadline when it starts, so both must be
 * set before the client connects. Destruction sets the stop flag, aborts open connections, stops
 * the listener and then joins the threads.
 */
#include "ScriptedPeer.h"

#include <tarvo/XPlane.h>

#include "PeerTransport.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace tarvo {
namespace test {

// ---- ByteWriter --------------------------------------------------------------

ByteWriter& ByteWriter::raw(const void* data, std::size_t n)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
    return *this;
}
ByteWriter& ByteWriter::raw(const Bytes& b) { return raw(b.data(), b.size()); }
ByteWriter& ByteWriter::u8(std::uint8_t v) { return raw(&v, 1); }
// Copies the value as it lies in memory, so the little-endian order comes from the host: 0x1234
// goes out as 34 12. The wider writers below work the same way.
ByteWriter& ByteWriter::u16(std::uint16_t v) { return raw(&v, 2); }
ByteWriter& ByteWriter::i32(std::int32_t v) { return raw(&v, 4); }
ByteWriter& ByteWriter::u32(std::uint32_t v) { return raw(&v, 4); }
ByteWriter& ByteWriter::f32(float v) { return raw(&v, 4); }
ByteWriter& ByteWriter::f64(double v) { return raw(&v, 8); }
ByteWriter& ByteWriter::zeros(std::size_t n)
{
    out.insert(out.end(), n, 0);
    return *this;
}
// Puts out seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC
// 02. The loop tests at its end so that 0 still gives one byte, 00.
ByteWriter& ByteWriter::length(std::uint64_t v)
{
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v != 0)
            b |= 0x80;
        out.push_back(b);
    } while (v != 0);
    return *this;
}
// The prefix counts bytes, not characters, and zeros inside the string are kept.
ByteWriter& ByteWriter::text(const std::string& s) { return length(s.size()).raw(s.data(), s.size()); }

std::string hex(const Bytes& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i != 0)
            s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// ---- Script ------------------------------------------------------------------------

Script& Script::reply(const Bytes& b)
{
    steps.push_back(Step{Step::Reply, b});
    return *this;
}
// A piece of 0 makes serve() send everything in one call and ignore the gap.
Script& Script::replyInPieces(const Bytes& b, std::size_t piece, std::chrono::milliseconds gap)
{
    Step s{Step::Reply, b};
    s.piece = piece;
    s.gap = gap;
    steps.push_back(s);
    return *this;
}
// The total counts from the start of the connection, not from the previous step: awaiting 4 and
// later 10 waits for six more bytes.
Script& Script::awaitBytes(std::size_t total)
{
    Step s{Step::Await, {}};
    s.count = total;
    steps.push_back(s);
    return *this;
}
Script& Script::pause(std::chrono::milliseconds d)
{
    Step s{Step::Pause, {}};
    s.gap = d;
    steps.push_back(s);
    return *this;
}
Script& Script::close()
{
    steps.push_back(Step{Step::Close, {}});
    return *this;
}

// ---- ScriptedPeer --------------------------------------------------------------------

namespace {
// Shared by all peers of the process; together with the process ID it keeps generated channel
// names apart, also between test programs running side by side.
std::atomic<unsigned> channelCounter{0};
} // namespace

ScriptedPeer::ScriptedPeer(Transport t, const std::string& channel, unsigned maxInstances)
    : kind(t), instanceLimit(maxInstances)
{
    if (kind == Transport::TCP) {
        listener = detail::listenTcp(tcpPort);
    } else {
        channelName = channel.empty() ? "tarvo-test-" + std::to_string(detail::processId()) + "-" +
                                            std::to_string(channelCounter++)
                                      : channel;
        listener = detail::listenLocal(channelName, maxInstances);
    }
    // Started last, because the loop uses the listener and the instance limit at once.
    acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedPeer::~ScriptedPeer()
{
    {
        // Handlers leave the open list and destroy their connection under this same lock, so each
        // pointer found here is still alive.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        for (detail::PeerConnection* c : open)
            c->abort();
    }
    changed.notify_all();
    // The notification reaches a loop waiting for a free place, but not one blocked in accept(),
    // which needs the listener stopped.
    listener->stop();
    // Only the acceptor adds handlers, so once it has ended the vector can be walked without the
    // lock.
    acceptor.join();
    for (std::thread& t : handlers)
        t.join();
}

// Creates an empty script on first use. The reference stays valid because map entries do not move,
// but steps are added through it after the lock is released.
Script& ScriptedPeer::script(std::size_t connection)
{
    std::lock_guard<std::mutex> lock(mutex);
    return scripts[connection];
}

void ScriptedPeer::connect(tarvo::XPlane& x) const
{
    if (kind == Transport::TCP)
        x.connectTCP("127.0.0.1", tcpPort);
    else
        x.connectLocal(channelName);
}

void ScriptedPeer::acceptLoop()
{
    for (;;) {
        if (instanceLimit != 0) {
            // Clients beyond the limit wait where the system keeps them: in
            // the listen backlog, or for a free pipe instance.
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return stopping || open.size() < instanceLimit; });
            if (stopping)
                return;
        }
        std::unique_ptr<detail::PeerConnection> connection = listener->accept();
        if (!connection)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        // The destructor has already gone through the open list, so a connection arriving this
        // late is dropped here instead of being served.
        if (stopping)
            return;
        // The index is the order of acceptance. The three vectors grow together before the handler
        // starts, so it is valid in each of them.
        std::size_t index = recorded.size();
        recorded.emplace_back();
        closedByClient.push_back(false);
        finishedByPeer.push_back(false);
        open.push_back(connection.get());
        detail::PeerConnection* c = connection.release();
        handlers.emplace_back([this, c, index] { serve(std::unique_ptr<detail::PeerConnection>(c), index); });
        changed.notify_all();
    }
}

void ScriptedPeer::serve(std::unique_ptr<detail::PeerConnection> connection, std::size_t index)
{
    Script script;
    std::chrono::milliseconds limit{0};
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = scripts.find(index);
        if (found != scripts.end())
            script = found->second;
        limit = deadline;
    }
    // The time runs from the start of service, and a limit of 0 never expires.
    const auto endOfService = std::chrono::steady_clock::now() + limit;
    auto expired = [&] { return limit.count() != 0 && std::chrono::steady_clock::now() >= endOfService; };

    using Received = detail::PeerConnection::Received;
    bool clientGone = false;
    // Reads what is there (waiting up to timeoutMs) and records it.
    std::vector<std::uint8_t> buffer(65536);
    // Receives without the lock, so that a quiet client does not hold up the test's calls or the
    // other handlers.
    auto pump = [&](int timeoutMs) {
        std::size_t got = 0;
        Received r = connection->receive(buffer.data(), buffer.size(), got, timeoutMs);
        std::lock_guard<std::mutex> lock(mutex);
        if (r == Received::Closed) {
            // While the peer is stopping, a closed connection is not put down to the client.
            clientGone = !stopping;
            closedByClient[index] = true;
            changed.notify_all();
        } else if (r == Received::Data) {
            recorded[index].insert(recorded[index].end(), buffer.data(), buffer.data() + got);
            changed.notify_all();
        }
        return r;
    };
    auto received = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded[index].size();
    };
    auto stop = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    };

    bool isOpen = true;
    for (const Script::Step& step : script.steps) {
        if (!isOpen || stop())
            break;
        switch (step.kind) {
        case Script::Step::Reply:
            if (step.piece == 0) {
                connection->send(step.bytes.data(), step.bytes.size());
            } else {
                // Five bytes in pieces of two go out as 2, 2 and 1; the gap also follows the last
                // piece.
                for (std::size_t at = 0; at < step.bytes.size(); at += step.piece) {
                    std::size_t n = std::min(step.piece, step.bytes.size() - at);
                    connection->send(step.bytes.data() + at, n);
                    if (step.gap.count() != 0)
                        std::this_thread::sleep_for(step.gap);
                }
            }
            break;
        case Script::Step::Await:
            // Waits in slices of 20 ms so that the stop flag and the deadline are looked at
            // between them.
            while (isOpen && received() < step.count && !stop()) {
                if (expired())
                    isOpen = false;
                else
                    isOpen = pump(20) != Received::Closed;
            }
            break;
        case Script::Step::Pause:
            std::this_thread::sleep_for(step.gap);
            break;
        case Script::Step::Close:
            isOpen = false;
            break;
        }
    }
    // Without a close step, keep recording until the client goes away.
    bool scriptedClose = !script.steps.empty() && script.steps.back().kind == Script::Step::Close;
    while (isOpen && !scriptedClose && !stop() && !expired())
        isOpen = pump(20) != Received::Closed;
    if (scriptedClose) {
        // Take in what already arrived so tests can still see it.
        while (pump(0) == Received::Data) {
        }
    }
    if (clientGone)
        connection->clientClosed();
    // Removal, closing and the flag happen under one lock: waitFinished() returns true only after
    // the connection is destroyed, and the accept loop sees a free place no sooner.
    std::lock_guard<std::mutex> lock(mutex);
    open.erase(std::find(open.begin(), open.end(), connection.get()));
    connection.reset();
    finishedByPeer[index] = true;
    changed.notify_all();
}

Bytes ScriptedPeer::waitReceived(std::size_t count, std::size_t connection, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // A timeout is not an error here: the caller gets whatever has arrived, or nothing for a
    // connection not yet accepted.
    changed.wait_for(lock, timeout, [&] {
        return connection < recorded.size() && recorded[connection].size() >= count;
    });
    return connection < recorded.size() ? recorded[connection] : Bytes();
}

Bytes ScriptedPeer::received(std::size_t connection, std::chrono::milliseconds settle) const
{
    std::this_thread::sleep_for(settle);
    std::lock_guard<std::mutex> lock(mutex);
    return connection < recorded.size() ? recorded[connection] : Bytes();
}

std::size_t ScriptedPeer::connections() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return recorded.size();
}

bool ScriptedPeer::waitClosed(std::size_t connection, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return connection < closedByClient.size() && closedByClient[connection];
    });
}

bool ScriptedPeer::waitFinished(std::size_t connection, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return connection < finishedByPeer.size() && finishedByPeer[connection];
    });
}

void ScriptedPeer::setConnectionDeadline(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Handlers already running keep the limit they copied at their start.
    deadline = limit;
}

} // namespace test
} // namespace tarvo
