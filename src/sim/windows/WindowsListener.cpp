// Listening on Windows: TCP through Winsock and the local channel as the
// named pipe \\.\pipe\<channel>. Every wait is on events together with one
// manual-reset stop event, so a stop never waits on a blocked call (the
// pipe's connects and transfers are overlapped, the sockets event-driven).

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "sim/BindAddress.h"
#include "sim/Listener.h"
#include "sim/windows/SystemText.h"

#include <sddl.h>

#include <stdexcept>

namespace tarvo {
namespace sim {

namespace {

std::runtime_error failure(const std::string& what, DWORD code)
{
    return std::runtime_error(what + ": " + detail::systemText(code));
}

// One start-up for the process, released at exit.
void startWinsock()
{
    struct Winsock {
        int code;
        Winsock()
        {
            WSADATA data;
            code = ::WSAStartup(MAKEWORD(2, 2), &data);
        }
        ~Winsock()
        {
            if (code == 0)
                ::WSACleanup();
        }
    };
    static Winsock winsock;
    if (winsock.code != 0)
        throw failure("Winsock", static_cast<DWORD>(winsock.code));
}

bool signalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Waits for event or stop, up to timeoutMs; true for the event.
bool waitFor(HANDLE event, HANDLE stop, DWORD timeoutMs = INFINITE)
{
    HANDLE both[2] = {stop, event};
    return ::WaitForMultipleObjects(2, both, FALSE, timeoutMs) == WAIT_OBJECT_0 + 1;
}

SOCKET listenTCP(const std::string& host, std::uint16_t port, std::uint16_t& bound)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = resolveBindAddress(host);
    SOCKET s = ::WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        throw failure("tcp socket", static_cast<DWORD>(::WSAGetLastError()));
    // Otherwise another socket could bind the same port with SO_REUSEADDR
    // and take over its clients.
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
        int e = ::WSAGetLastError();
        ::closesocket(s);
        if (e == WSAEADDRINUSE || e == WSAEACCES)
            throw std::runtime_error("tcp port " + std::to_string(port) + " on " + host + " is taken");
        throw failure("tcp " + host + ":" + std::to_string(port), static_cast<DWORD>(e));
    }
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return s;
}

// The ANSI pipe functions take the name as it is: plain ASCII only, no
// backslash (it would name another path), within the system's 256.
std::string pipePath(const std::string& name)
{
    const std::string prefix = "\\\\.\\pipe\\";
    bool plain = !name.empty() && prefix.size() + name.size() <= 256;
    for (char c : name)
        plain = plain && c > 0x20 && c < 0x7f && c != '\\';
    if (!plain)
        throw std::runtime_error("local channel name \"" + name
                                 + "\" is empty, too long, or not plain ASCII without backslashes");
    return prefix + name;
}

// The user of a process's token, as a copy; empty when the system does not
// say.
std::vector<unsigned char> processUser(HANDLE process)
{
    std::vector<unsigned char> user;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return user;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size))
        user.clear();
    ::CloseHandle(token);
    return user;
}

PSID sidOf(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

std::string sidText(PSID sid)
{
    char* text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text))
        return "unknown";
    std::string s = text;
    ::LocalFree(text);
    return s;
}

class TcpClient : public Client {
public:
    TcpClient(SOCKET socket, HANDLE stopEvent) : s(socket), stop(stopEvent), event(::WSACreateEvent())
    {
        ::WSAEventSelect(s, event, FD_READ | FD_WRITE | FD_CLOSE);
    }
    ~TcpClient() override
    {
        close();
        ::WSACloseEvent(event);
    }

    // Winsock and pipes have no low-water mark: wanted is not used.
    Received receive(unsigned char* into, std::size_t room, std::size_t /*wanted*/, std::size_t& got,
                     int quietMs) override
    {
        got = 0;
        int part = room > 1u << 30 ? 1 << 30 : static_cast<int>(room);
        // Reads first and waits only when nothing is there, so that no
        // event recorded (and cleared) by an earlier wait is needed.
        for (;;) {
            if (signalled(stop) || gone)
                return Gone;
            int n = ::recv(s, reinterpret_cast<char*>(into), part, 0);
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                return Data;
            }
            if (n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) {
                gone = true;
                return Gone;
            }
            Received waited = waitForSocket(quietMs < 0 ? INFINITE : static_cast<DWORD>(quietMs));
            if (waited != Data)
                return waited;
        }
    }

    bool send(const unsigned char* data, std::size_t size) override
    {
        while (size > 0) {
            int part = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
            int n = ::send(s, reinterpret_cast<const char*>(data), part, 0);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK && !signalled(stop) && waitForSocket() == Data)
                continue;
            return false;
        }
        return true;
    }

    void drain(int quietMs, std::size_t limit) override
    {
        ::shutdown(s, SD_SEND);
        char chunk[65536];
        std::size_t dropped = 0;
        while (dropped < limit) {
            int n = ::recv(s, chunk, static_cast<int>(sizeof chunk), 0);
            if (n > 0) {
                dropped += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK
                || waitForSocket(static_cast<DWORD>(quietMs)) != Data)
                return;
        }
    }

    void close() override
    {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        s = INVALID_SOCKET;
    }

    // Later calls fail; the event wakes a wait in progress.
    void hangUp() override
    {
        ::shutdown(s, SD_BOTH);
        ::WSASetEvent(event);
    }

private:
    // Data when the socket has news, Quiet after timeoutMs, Gone on a stop.
    Received waitForSocket(DWORD timeoutMs = INFINITE)
    {
        HANDLE both[2] = {stop, event};
        DWORD woke = ::WaitForMultipleObjects(2, both, FALSE, timeoutMs);
        if (woke == WAIT_TIMEOUT)
            return Quiet;
        if (woke != WAIT_OBJECT_0 + 1)
            return Gone;
        WSANETWORKEVENTS happened;
        ::WSAEnumNetworkEvents(s, event, &happened);
        return Data;
    }

    SOCKET s;
    HANDLE stop;
    WSAEVENT event;
    bool gone = false;
};

class PipeClient : public Client {
public:
    PipeClient(HANDLE pipe, HANDLE stopEvent)
        : h(pipe), stop(stopEvent), event(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~PipeClient() override
    {
        close();
        ::CloseHandle(event);
    }

    // Winsock and pipes have no low-water mark: wanted is not used.
    Received receive(unsigned char* into, std::size_t room, std::size_t /*wanted*/, std::size_t& got,
                     int quietMs) override
    {
        got = 0;
        DWORD part = room > 1u << 30 ? DWORD(1) << 30 : static_cast<DWORD>(room);
        DWORD n = 0;
        // A write of nothing by the client completes a read with nothing.
        while (n == 0) {
            if (signalled(stop))
                return Gone;
            bool quiet = false;
            if (!transfer(true, into, part, n, quietMs < 0 ? INFINITE : static_cast<DWORD>(quietMs), &quiet))
                return quiet ? Quiet : Gone;
        }
        got = n;
        return Data;
    }

    bool send(const unsigned char* data, std::size_t size) override
    {
        while (size > 0) {
            DWORD part = size > 1u << 30 ? DWORD(1) << 30 : static_cast<DWORD>(size);
            DWORD n = 0;
            if (signalled(stop) || !transfer(false, const_cast<unsigned char*>(data), part, n) || n == 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    }

    // A pipe has no half-close: the client sees the end once it has left.
    void drain(int quietMs, std::size_t limit) override
    {
        unsigned char chunk[65536];
        std::size_t dropped = 0;
        DWORD n = 0;
        while (dropped < limit && transfer(true, chunk, sizeof chunk, n, static_cast<DWORD>(quietMs)))
            dropped += n;
    }

    void close() override
    {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }

    // Later transfers fail; one in progress is cancelled.
    void hangUp() override
    {
        ::DisconnectNamedPipe(h);
        ::CancelIoEx(h, nullptr);
    }

private:
    // One overlapped read or write, waited for together with the stop, up
    // to timeoutMs.
    // quiet, when given, tells a time-out from a failure or a stop.
    bool transfer(bool reading, unsigned char* buffer, DWORD size, DWORD& done, DWORD timeoutMs = INFINITE,
                  bool* quiet = nullptr)
    {
        OVERLAPPED o{};
        o.hEvent = event;
        done = 0;
        BOOL ok = reading ? ::ReadFile(h, buffer, size, nullptr, &o) : ::WriteFile(h, buffer, size, nullptr, &o);
        if (!ok && ::GetLastError() != ERROR_IO_PENDING)
            return false;
        if (!ok && !waitFor(event, stop, timeoutMs)) {
            // Stopping or timed out: the transfer must end before its buffer
            // does. It may have completed meanwhile; then it counts.
            ::CancelIoEx(h, &o);
            if (::GetOverlappedResult(h, &o, &done, TRUE) && done > 0)
                return true;
            if (quiet)
                *quiet = !signalled(stop);
            return false;
        }
        return ::GetOverlappedResult(h, &o, &done, FALSE) != 0;
    }

    HANDLE h;
    HANDLE stop;
    HANDLE event;
};

class WindowsListener : public Listener {
public:
    WindowsListener(const ServerOptions& options, Logger logger) : log(std::move(logger))
    {
        try {
            stopEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
            connectEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (!stopEvent || !connectEvent)
                throw failure("event", ::GetLastError());
            if (options.tcp) {
                startWinsock();
                tcp = listenTCP(options.bindAddress, options.port, boundPort);
                tcpEvent = ::WSACreateEvent();
                if (tcpEvent == WSA_INVALID_EVENT || ::WSAEventSelect(tcp, tcpEvent, FD_ACCEPT) != 0)
                    throw failure("tcp events", static_cast<DWORD>(::WSAGetLastError()));
            }
            if (!options.channel.empty()) {
                channel = options.channel;
                path = pipePath(channel);
                self = processUser(::GetCurrentProcess());
                if (self.empty())
                    throw failure("this process's user", ::GetLastError());
                DWORD e = openInstance(true);
                if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY)
                    throw std::runtime_error("local channel \"" + channel + "\" is taken: another process serves "
                                             + path);
                if (e != ERROR_SUCCESS)
                    throw failure("local channel \"" + channel + "\"", e);
            }
        } catch (...) {
            closeAll();
            throw;
        }
    }

    ~WindowsListener() override { closeAll(); }

    std::uint16_t port() const override { return boundPort; }

    bool wait(std::vector<Accepted>& clients) override
    {
        HANDLE events[3] = {stopEvent};
        DWORD count = 1;
        if (tcp != INVALID_SOCKET)
            events[count++] = tcpEvent;
        if (pending != INVALID_HANDLE_VALUE)
            events[count++] = connectEvent;
        // Without a listening pipe instance (none could be made), retry soon.
        // Wine can drop an FD_ACCEPT, so the backlog is looked at now and
        // then as well.
        DWORD timeout = (!path.empty() && pending == INVALID_HANDLE_VALUE) || tcp != INVALID_SOCKET ? 100 : INFINITE;
        if (::WaitForMultipleObjects(count, events, FALSE, timeout) == WAIT_FAILED || signalled(stopEvent))
            return false;
        if (tcp != INVALID_SOCKET)
            acceptTCP(clients);
        if (pending != INVALID_HANDLE_VALUE && signalled(connectEvent))
            acceptPipe(clients);
        if (!path.empty() && pending == INVALID_HANDLE_VALUE)
            openInstance(false);
        return true;
    }

    void stop() override { ::SetEvent(stopEvent); }

private:
    void acceptTCP(std::vector<Accepted>& clients)
    {
        WSANETWORKEVENTS happened;
        ::WSAEnumNetworkEvents(tcp, tcpEvent, &happened);
        // Everyone waiting in the backlog, not one per event.
        for (;;) {
            SOCKET s = ::accept(tcp, nullptr, nullptr);
            if (s == INVALID_SOCKET) {
                int e = ::WSAGetLastError();
                if (e == WSAEMFILE || e == WSAENOBUFS) {
                    // The listener stays ready while resources are short: back
                    // off instead of spinning, but wake at once for a stop.
                    ::WaitForSingleObject(stopEvent, 100);
                }
                return;
            }
            ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            BOOL on = TRUE;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
            Accepted a;
            a.client.reset(new TcpClient(s, stopEvent));
            clients.push_back(std::move(a));
        }
    }

    void acceptPipe(std::vector<Accepted>& clients)
    {
        DWORD ignored = 0;
        bool connected = state == Connected
                         || (state == Waiting && ::GetOverlappedResult(pending, &connecting, &ignored, FALSE));
        HANDLE client = pending;
        pending = INVALID_HANDLE_VALUE;
        if (!connected) {
            // The client came and went before it could be served.
            ::CloseHandle(client);
            return;
        }
        // The next instance listens before this one is handed on, so the
        // name never goes away while serving.
        openInstance(false);
        if (!ownUser(client)) {
            ::CloseHandle(client);
            return;
        }
        Accepted a;
        a.client.reset(new PipeClient(client, stopEvent));
        a.local = true;
        clients.push_back(std::move(a));
    }

    // The pipe's security keeps other users from exchanging anything, but
    // an administrator could open it: serve only our own user and the
    // system, as the client accepts only those as the simulator. A client
    // whose user cannot be told is refused too.
    bool ownUser(HANDLE pipe)
    {
        ULONG pid = 0;
        HANDLE process = nullptr;
        std::vector<unsigned char> user;
        if (::GetNamedPipeClientProcessId(pipe, &pid)
            && (process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) != nullptr) {
            user = processUser(process);
            ::CloseHandle(process);
        }
        if (!user.empty() && (::EqualSid(sidOf(user), sidOf(self)) || ::IsWellKnownSid(sidOf(user), WinLocalSystemSid)))
            return true;
        if (log)
            log("refused a local client of user " + (user.empty() ? std::string("unknown") : sidText(sidOf(user))));
        return false;
    }

    // A new instance of the pipe waiting for its client in pending; the
    // first one fails when anything else holds the name. Returns the error.
    //
    // Instances keep the default security: full control for the creator,
    // the system and administrators, read only for everyone else, so other
    // users cannot open the channel for the exchange; remote clients are
    // refused outright.
    DWORD openInstance(bool first)
    {
        HANDLE h = ::CreateNamedPipeA(path.c_str(),
                                      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED
                                          | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                      PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = ::GetLastError();
            if (!first && log && e != lastInstanceError)
                log("cannot open another instance of " + path + ": " + detail::systemText(e));
            lastInstanceError = e;
            return e;
        }
        // Some systems (Wine) ignore FILE_FLAG_FIRST_PIPE_INSTANCE; an
        // instance count above one says the same.
        DWORD instances = 0;
        if (first && ::GetNamedPipeHandleStateA(h, nullptr, &instances, nullptr, nullptr, nullptr, 0)
            && instances > 1) {
            ::CloseHandle(h);
            return ERROR_ACCESS_DENIED;
        }
        lastInstanceError = ERROR_SUCCESS;
        connecting = OVERLAPPED{};
        connecting.hEvent = connectEvent;
        ::ResetEvent(connectEvent);
        pending = h;
        state = Waiting;
        if (::ConnectNamedPipe(h, &connecting))
            state = Connected;
        else if (::GetLastError() == ERROR_PIPE_CONNECTED)
            state = Connected; // a client arrived between creating and connecting
        else if (::GetLastError() != ERROR_IO_PENDING)
            state = Failed; // ERROR_NO_DATA: a client that has already left
        // wait() hands on a connected instance, drops a failed one.
        if (state != Waiting)
            ::SetEvent(connectEvent);
        return ERROR_SUCCESS;
    }

    void closeAll()
    {
        if (pending != INVALID_HANDLE_VALUE) {
            DWORD ignored = 0;
            if (state == Waiting && ::CancelIoEx(pending, &connecting))
                ::GetOverlappedResult(pending, &connecting, &ignored, TRUE);
            ::CloseHandle(pending);
            pending = INVALID_HANDLE_VALUE;
        }
        if (tcp != INVALID_SOCKET)
            ::closesocket(tcp);
        tcp = INVALID_SOCKET;
        if (tcpEvent != WSA_INVALID_EVENT)
            ::WSACloseEvent(tcpEvent);
        tcpEvent = WSA_INVALID_EVENT;
        for (HANDLE* h : {&stopEvent, &connectEvent}) {
            if (*h)
                ::CloseHandle(*h);
            *h = nullptr;
        }
    }

    Logger log;
    HANDLE stopEvent = nullptr;
    SOCKET tcp = INVALID_SOCKET;
    WSAEVENT tcpEvent = WSA_INVALID_EVENT;
    std::uint16_t boundPort = 0;
    std::string channel, path;
    std::vector<unsigned char> self; // TOKEN_USER of this process
    HANDLE pending = INVALID_HANDLE_VALUE; // the instance waiting for a client
    HANDLE connectEvent = nullptr;
    OVERLAPPED connecting{};
    enum { Waiting, Connected, Failed } state = Waiting;
    DWORD lastInstanceError = ERROR_SUCCESS;
};

} // namespace

std::unique_ptr<Listener> Listener::open(const ServerOptions& options, Logger log)
{
    return std::unique_ptr<Listener>(new WindowsListener(options, std::move(log)));
}

} // namespace sim
} // namespace tarvo
