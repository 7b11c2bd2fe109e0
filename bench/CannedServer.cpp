#include "CannedServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace bench {

namespace {

[[noreturn]] void fatal(const char* what)
{
    throw std::runtime_error(std::string("canned server: ") + what + ": " + std::strerror(errno));
}

bool sendAll(int fd, const void* data, std::size_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (length != 0) {
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recvAll(int fd, void* data, std::size_t length)
{
    auto* p = static_cast<std::uint8_t*>(data);
    while (length != 0) {
        ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Looks a complete request up by its length and its two ends; the full
// comparison follows.
std::uint64_t keyOf(const std::uint8_t* p, std::size_t length)
{
    std::uint64_t h = 1469598103934665603ull ^ length;
    auto mix = [&h](const std::uint8_t* q, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ q[i]) * 1099511628211ull;
    };
    std::size_t edge = std::min<std::size_t>(length, 64);
    mix(p, edge);
    mix(p + length - edge, edge);
    return h;
}

struct RuleSet {
    std::vector<Rule> rules;
    std::vector<std::size_t> lengths; // distinct request lengths, ascending
    std::unordered_multimap<std::uint64_t, std::size_t> index;

    explicit RuleSet(std::vector<Rule> r) : rules(std::move(r))
    {
        std::set<std::size_t> distinct;
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const Bytes& q = rules[i].request;
            distinct.insert(q.size());
            index.emplace(keyOf(q.data(), q.size()), i);
        }
        lengths.assign(distinct.begin(), distinct.end());
    }

    const Rule* complete(const std::uint8_t* p, std::size_t available) const
    {
        for (std::size_t length : lengths) {
            if (length > available)
                break;
            auto range = index.equal_range(keyOf(p, length));
            for (auto it = range.first; it != range.second; ++it) {
                const Rule& r = rules[it->second];
                if (r.request.size() == length && std::memcmp(r.request.data(), p, length) == 0)
                    return &r;
            }
        }
        return nullptr;
    }

    const Rule* startedBy(const std::uint8_t* p, std::size_t available) const
    {
        for (const Rule& r : rules)
            if (r.request.size() > available && std::memcmp(r.request.data(), p, available) == 0)
                return &r;
        return nullptr;
    }
};

class Served {
public:
    void set(std::shared_ptr<const RuleSet> r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = std::move(r);
    }
    std::shared_ptr<const RuleSet> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return current;
    }

private:
    std::mutex mutex;
    std::shared_ptr<const RuleSet> current = std::make_shared<RuleSet>(std::vector<Rule>{});
};

void reportStray(const std::uint8_t* p, std::size_t n)
{
    std::fprintf(stderr, "canned server: unexpected request of %zu bytes:", n);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 48); ++i)
        std::fprintf(stderr, " %02x", p[i]);
    std::fprintf(stderr, "%s\n", n > 48 ? " ..." : "");
}

void serve(int fd, Served& served)
{
    std::vector<std::uint8_t> pending(1 << 18);
    std::size_t have = 0;
    std::shared_ptr<const RuleSet> rules;
    const Rule* partial = nullptr; // the rule the bytes so far begin
    std::size_t verified = 0;
    for (;;) {
        if (pending.size() - have < (1 << 16))
            pending.resize(pending.size() * 2);
        ssize_t n = ::recv(fd, pending.data() + have, pending.size() - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (have == 0)
            rules = served.get();
        have += static_cast<std::size_t>(n);

        bool stray = false;
        while (have != 0) {
            const Rule* match = nullptr;
            if (partial != nullptr) {
                std::size_t upTo = std::min(have, partial->request.size());
                if (std::memcmp(partial->request.data() + verified, pending.data() + verified, upTo - verified) != 0) {
                    stray = true;
                    break;
                }
                if (have < partial->request.size()) {
                    verified = have;
                    break;
                }
                match = partial;
            } else {
                match = rules->complete(pending.data(), have);
                if (match == nullptr) {
                    partial = rules->startedBy(pending.data(), have);
                    verified = have;
                    stray = partial == nullptr;
                    break;
                }
            }
            partial = nullptr;
            if (!sendAll(fd, match->reply.data(), match->reply.size())) {
                stray = true;
                break;
            }
            std::size_t used = match->request.size();
            std::memmove(pending.data(), pending.data() + used, have - used);
            have -= used;
        }
        if (stray) {
            reportStray(pending.data(), have);
            break;
        }
    }
    ::close(fd);
}

[[noreturn]] void runChild(int tcpListen, int localListen, int control)
{
    Served served;
    for (;;) {
        pollfd fds[3] = {{tcpListen, POLLIN, 0}, {localListen, POLLIN, 0}, {control, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            ::_exit(1);
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (i == 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            }
            std::thread(serve, fd, std::ref(served)).detach();
        }
        if (fds[2].revents != 0) {
            std::uint32_t count = 0;
            if (!recvAll(control, &count, 4))
                ::_exit(0); // the benchmark is done
            std::vector<Rule> rules(count);
            for (Rule& r : rules) {
                for (Bytes* part : {&r.request, &r.reply}) {
                    std::uint32_t n = 0;
                    if (!recvAll(control, &n, 4))
                        ::_exit(1);
                    part->resize(n);
                    if (!recvAll(control, part->data(), n))
                        ::_exit(1);
                }
            }
            served.set(std::make_shared<RuleSet>(std::move(rules)));
            std::uint8_t ack = 1;
            if (!sendAll(control, &ack, 1))
                ::_exit(1);
        }
    }
}

} // namespace

void pinTo(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof(set), &set) != 0)
        fatal("sched_setaffinity");
}

CannedServer::CannedServer(int cpu)
{
    int tcpListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcpListen < 0)
        fatal("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (::bind(tcpListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(tcpListen, 16) != 0 ||
        ::getsockname(tcpListen, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
        fatal("tcp listen");
    tcpPort = ntohs(a.sin_port);

    channelName = "tarvo-bench-" + std::to_string(::getpid());
    int localListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (localListen < 0)
        fatal("socket");
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::memcpy(u.sun_path + 1, channelName.data(), channelName.size());
    auto ulen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + channelName.size());
    if (::bind(localListen, reinterpret_cast<sockaddr*>(&u), ulen) != 0 || ::listen(localListen, 16) != 0)
        fatal("local listen");

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        fatal("socketpair");
    child = ::fork();
    if (child < 0)
        fatal("fork");
    if (child == 0) {
        ::close(pair[0]);
        pinTo(cpu);
        runChild(tcpListen, localListen, pair[1]);
    }
    ::close(pair[1]);
    ::close(tcpListen);
    ::close(localListen);
    control = pair[0];
}

CannedServer::~CannedServer()
{
    if (control >= 0)
        ::close(control);
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

void CannedServer::setRules(const std::vector<Rule>& rules)
{
    Builder message;
    message.i32(static_cast<std::int32_t>(rules.size()));
    for (const Rule& r : rules) {
        message.i32(static_cast<std::int32_t>(r.request.size())).raw(r.request);
        message.i32(static_cast<std::int32_t>(r.reply.size())).raw(r.reply);
    }
    Bytes bytes = message;
    std::uint8_t ack = 0;
    if (!sendAll(control, bytes.data(), bytes.size()) || !recvAll(control, &ack, 1))
        fatal("control");
}

} // namespace bench
