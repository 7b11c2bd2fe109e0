// The scripted peer's endpoints on Windows: Winsock on loopback TCP and
// named pipes. Every wait is on an event together with one that stop() or
// abort() sets, so that no thread stays blocked in accept, ConnectNamedPipe,
// a read or a write when the peer goes away.

#include "PeerTransport.h"

#include "loopback/Loopback.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo {
namespace test {
namespace detail {

namespace {

std::runtime_error failure(const std::string& what, unsigned long code)
{
    return std::runtime_error(what + " failed: error " + std::to_string(code));
}

// A manual-reset event, closed with its owner.
class Event {
public:
    Event() : h(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        if (h == nullptr)
            throw failure("CreateEvent", ::GetLastError());
    }
    ~Event() { ::CloseHandle(h); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return h; }
    void set() const { ::SetEvent(h); }
    void reset() const { ::ResetEvent(h); }
    bool isSet() const { return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

private:
    HANDLE h;
};

enum class Woken { Ready, Stopped, TimedOut };

// Waits for ready or stop, up to timeoutMs (-1: no limit).
Woken waitFor(HANDLE ready, HANDLE stop, int timeoutMs)
{
    HANDLE both[2] = {stop, ready};
    DWORD r = ::WaitForMultipleObjects(2, both, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r == WAIT_OBJECT_0 + 1)
        return Woken::Ready;
    if (r == WAIT_TIMEOUT)
        return Woken::TimedOut;
    return Woken::Stopped;
}

int remainingMs(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// ---- Winsock -------------------------------------------------------------------

// Children started by the tests must not inherit the peer's sockets: a
// connection would then stay open for the client while a child lives.
void keepFromChildren(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

class WinsockConnection : public PeerConnection {
public:
    explicit WinsockConnection(SOCKET s) : s(s)
    {
        keepFromChildren(s);
        // Also makes the socket non-blocking.
        if (::WSAEventSelect(s, ready.get(), FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            ::closesocket(s);
            throw failure("WSAEventSelect", static_cast<unsigned long>(::WSAGetLastError()));
        }
    }
    ~WinsockConnection() override { ::closesocket(s); }

    Received receive(std::uint8_t* buffer, std::size_t capacity, std::size_t& got, int timeoutMs) override
    {
        got = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (aborted.isSet())
                return Received::Closed;
            // Reset before asking: whatever arrives after the reset sets it again.
            ready.reset();
            int k = ::recv(s, reinterpret_cast<char*>(buffer), static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)),
                           0);
            if (k > 0) {
                got = static_cast<std::size_t>(k);
                return Received::Data;
            }
            if (k == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK)
                return Received::Closed;
            switch (waitFor(ready.get(), aborted.get(), remainingMs(end))) {
            case Woken::Ready:
                break;
            case Woken::TimedOut:
                return Received::Nothing;
            case Woken::Stopped:
                return Received::Closed;
            }
        }
    }

    void send(const std::uint8_t* p, std::size_t n) override
    {
        while (n != 0) {
            ready.reset();
            int k = ::send(s, reinterpret_cast<const char*>(p), static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
            if (k > 0) {
                p += k;
                n -= static_cast<std::size_t>(k);
                continue;
            }
            if (k == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK)
                return;
            if (waitFor(ready.get(), aborted.get(), -1) != Woken::Ready)
                return;
        }
    }

    void abort() override
    {
        ::shutdown(s, SD_BOTH);
        aborted.set();
    }

private:
    SOCKET s;
    Event ready;
    Event aborted;
};

class WinsockListener : public PeerListener {
public:
    explicit WinsockListener(unsigned short& port)
    {
        s = loopback::listenTcp(port, 64);
        if (s == INVALID_SOCKET || ::WSAEventSelect(s, ready.get(), FD_ACCEPT) != 0) {
            int code = ::WSAGetLastError();
            loopback::closeSocket(s);
            throw failure("TCP listen", static_cast<unsigned long>(code));
        }
    }
    ~WinsockListener() override { ::closesocket(s); }

    std::unique_ptr<PeerConnection> accept() override
    {
        for (;;) {
            if (stopped.isSet())
                return nullptr;
            ready.reset();
            SOCKET client = ::accept(s, nullptr, nullptr);
            if (client != INVALID_SOCKET)
                return std::unique_ptr<PeerConnection>(new WinsockConnection(client));
            // Under Wine an FD_ACCEPT can go missing when clients come in
            // quick succession, leaving one unserved in the backlog: look
            // again after a short while either way.
            if (::WSAGetLastError() == WSAEWOULDBLOCK && waitFor(ready.get(), stopped.get(), 20) == Woken::Stopped)
                return nullptr;
        }
    }

    void stop() override { stopped.set(); }

private:
    SOCKET s = INVALID_SOCKET;
    Event ready;
    Event stopped;
};

// ---- Named pipes ---------------------------------------------------------------

// The instances of one pipe, shared by its listener and its connections: an
// instance whose client went away is disconnected and kept for the next
// client, so that the name stays served even with a single instance.
class PipeInstances {
public:
    PipeInstances(const std::string& channel, unsigned maxInstances)
        : path(loopback::pipePath(channel)), limit(maxInstances == 0 ? PIPE_UNLIMITED_INSTANCES : maxInstances)
    {
    }
    ~PipeInstances()
    {
        for (HANDLE h : idle)
            ::CloseHandle(h);
    }

    // A disconnected instance, or a new one; null when the system has as
    // many as allowed (wait for freed() then).
    HANDLE take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            freedEvent.reset();
            if (!idle.empty()) {
                HANDLE h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        // Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE: ask first whether
        // anything serves the name.
        if (first && (::WaitNamedPipeA(path.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND))
            throw std::runtime_error("the pipe " + path + " is already served");
        DWORD flags = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        HANDLE h = ::CreateNamedPipeA(path.c_str(), flags,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                      limit, 65536, 65536, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD code = ::GetLastError();
            if (code == ERROR_PIPE_BUSY && !first)
                return nullptr;
            if (first && code == ERROR_ACCESS_DENIED)
                throw std::runtime_error("the pipe " + path + " is already served");
            throw failure("CreateNamedPipe " + path, code);
        }
        first = false;
        return h;
    }

    // The instance's client went away and it was disconnected.
    void giveBack(HANDLE h)
    {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(h);
        freedEvent.set();
    }
    void closed(HANDLE h)
    {
        ::CloseHandle(h);
        freedEvent.set();
    }
    HANDLE freed() const { return freedEvent.get(); }

private:
    const std::string path;
    const DWORD limit;
    bool first = true; // only the listener's thread, or the constructor, creates
    std::mutex mutex;
    std::vector<HANDLE> idle;
    Event freedEvent;
};

class PipeConnection : public PeerConnection {
public:
    PipeConnection(HANDLE h, std::shared_ptr<PipeInstances> instances) : h(h), instances(std::move(instances))
    {
        readOv.hEvent = readDone.get();
        writeOv.hEvent = writeDone.get();
    }
    ~PipeConnection() override
    {
        if (reading) {
            ::CancelIoEx(h, &readOv);
            DWORD n = 0;
            ::GetOverlappedResult(h, &readOv, &n, TRUE);
        }
        if (reusable)
            instances->giveBack(h);
        else
            instances->closed(h);
    }

    Received receive(std::uint8_t* buffer, std::size_t capacity, std::size_t& got, int timeoutMs) override
    {
        got = 0;
        if (aborted.isSet())
            return Received::Closed;
        if (leftAt == leftEnd) {
            if (!reading) {
                readDone.reset();
                if (!::ReadFile(h, readBuffer, sizeof(readBuffer), nullptr, &readOv) &&
                    ::GetLastError() != ERROR_IO_PENDING)
                    return Received::Closed;
                reading = true;
            }
            switch (waitFor(readDone.get(), aborted.get(), timeoutMs)) {
            case Woken::Ready:
                break;
            case Woken::TimedOut:
                return Received::Nothing;
            case Woken::Stopped:
                return Received::Closed;
            }
            DWORD n = 0;
            BOOL ok = ::GetOverlappedResult(h, &readOv, &n, FALSE);
            reading = false;
            if (!ok)
                return Received::Closed;
            leftAt = 0;
            leftEnd = n;
            if (n == 0)
                return Received::Nothing;
        }
        got = std::min(capacity, leftEnd - leftAt);
        std::copy(readBuffer + leftAt, readBuffer + leftAt + got, buffer);
        leftAt += got;
        return Received::Data;
    }

    void send(const std::uint8_t* p, std::size_t n) override
    {
        while (n != 0 && !aborted.isSet()) {
            writeDone.reset();
            DWORD piece = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 20));
            if (!::WriteFile(h, p, piece, nullptr, &writeOv) && ::GetLastError() != ERROR_IO_PENDING)
                return;
            DWORD written = 0;
            if (waitFor(writeDone.get(), aborted.get(), -1) != Woken::Ready) {
                ::CancelIoEx(h, &writeOv);
                ::GetOverlappedResult(h, &writeOv, &written, TRUE);
                return;
            }
            if (!::GetOverlappedResult(h, &writeOv, &written, FALSE))
                return;
            p += written;
            n -= written;
        }
    }

    // Only wakes the serving thread: it ends the connection on its way out.
    void abort() override { aborted.set(); }

    void clientClosed() override
    {
        if (!reading)
            reusable = ::DisconnectNamedPipe(h) != 0;
    }

private:
    HANDLE h;
    std::shared_ptr<PipeInstances> instances;
    Event readDone;
    Event writeDone;
    Event aborted;
    OVERLAPPED readOv{};
    OVERLAPPED writeOv{};
    bool reading = false;
    bool reusable = false;
    std::uint8_t readBuffer[65536];
    std::size_t leftAt = 0;
    std::size_t leftEnd = 0;
};

class PipeListener : public PeerListener {
public:
    PipeListener(const std::string& channel, unsigned maxInstances)
        : instances(std::make_shared<PipeInstances>(channel, maxInstances))
    {
        ov.hEvent = connected.get();
        // Served from here on: a client may connect before accept() is called.
        listenOn(instances->take());
    }
    ~PipeListener() override
    {
        if (pending != nullptr) {
            if (waiting) {
                ::CancelIoEx(pending, &ov);
                DWORD n = 0;
                ::GetOverlappedResult(pending, &ov, &n, TRUE);
            }
            instances->closed(pending);
        }
    }

    std::unique_ptr<PeerConnection> accept() override
    {
        for (;;) {
            if (stopped.isSet())
                return nullptr;
            if (pending == nullptr) {
                HANDLE h = instances->take();
                if (h == nullptr) {
                    // Every instance is in use: wait until one is freed.
                    if (waitFor(instances->freed(), stopped.get(), -1) == Woken::Stopped)
                        return nullptr;
                    continue;
                }
                listenOn(h);
            }
            if (waiting) {
                if (waitFor(connected.get(), stopped.get(), -1) == Woken::Stopped)
                    return nullptr;
                DWORD n = 0;
                waiting = false;
                if (!::GetOverlappedResult(pending, &ov, &n, FALSE)) {
                    // The client went away before it was served: listen again.
                    ::DisconnectNamedPipe(pending);
                    listenOn(pending);
                    continue;
                }
            }
            std::unique_ptr<PeerConnection> c(new PipeConnection(pending, instances));
            pending = nullptr;
            // The next instance listens while this one is served, as a listen
            // backlog would, unless all allowed instances are taken.
            if (HANDLE next = instances->take())
                listenOn(next);
            return c;
        }
    }

    void stop() override { stopped.set(); }

private:
    // Starts listening on h; waiting stays false when a client is already there.
    void listenOn(HANDLE h)
    {
        pending = h;
        connected.reset();
        waiting = false;
        if (::ConnectNamedPipe(h, &ov))
            return;
        switch (::GetLastError()) {
        case ERROR_IO_PENDING:
            waiting = true;
            return;
        case ERROR_PIPE_CONNECTED:
            return;
        case ERROR_NO_DATA:
            // Connected and gone again already; serve it anyway: it reads as closed.
            return;
        default: {
            DWORD code = ::GetLastError();
            pending = nullptr;
            instances->closed(h);
            throw failure("ConnectNamedPipe", code);
        }
        }
    }

    std::shared_ptr<PipeInstances> instances;
    Event connected;
    Event stopped;
    OVERLAPPED ov{};
    HANDLE pending = nullptr;
    bool waiting = false;
};

} // namespace

std::unique_ptr<PeerListener> listenTcp(unsigned short& port)
{
    return std::unique_ptr<PeerListener>(new WinsockListener(port));
}

std::unique_ptr<PeerListener> listenLocal(const std::string& channel, unsigned maxInstances)
{
    return std::unique_ptr<PeerListener>(new PipeListener(channel, maxInstances));
}

unsigned long processId() { return ::GetCurrentProcessId(); }

void useSockets() { loopback::useSockets(); }

} // namespace detail
} // namespace test
} // namespace tarvo
