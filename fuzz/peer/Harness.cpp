#include "Harness.h"

#include "nubo/io/posix/SysCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace peerfuzz {

namespace {

// ---- fragmenting receive --------------------------------------------------------

std::vector<std::size_t> fragments;
std::size_t nextFragment = 0;

ssize_t fragmentedRecv(int fd, void* buffer, size_t length, int flags)
{
    if (!fragments.empty()) {
        std::size_t cap = fragments[nextFragment++ % fragments.size()];
        length = std::min(length, cap);
    }
    return ::recv(fd, buffer, length, flags);
}

// ---- the peer's end ---------------------------------------------------------------

class Listener {
public:
    Listener()
    {
        name = "tarvo-fuzz-" + std::to_string(::getpid());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0)
            violated("cannot serve the local channel");
    }
    ~Listener() { ::close(fd); }
    int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

    std::string name;
    int fd;
    sockaddr_un address{};
    socklen_t length;
};

// Queues the reply bytes (as many as the socket takes) and shuts the sending side.
void queueReply(int peer, const std::uint8_t* bytes, std::size_t n)
{
    while (n != 0) {
        ssize_t k = ::send(peer, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k <= 0)
            break;
        bytes += k;
        n -= static_cast<std::size_t>(k);
    }
    ::shutdown(peer, SHUT_WR);
}

// What one connection's peer sends, and how much it takes before it stops
// reading (shuts its receiving side, which fails the client's sends with
// EPIPE) or closes.
struct Segment {
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    bool limited = false;
    bool closes = false;
    std::size_t accepts = 0;
};

struct Link {
    int client;
    int peer; // -1 once closed
    Segment segment;
    std::size_t sent = 0;
    bool cut = false;
};

std::vector<Segment> segments;
std::size_t nextSegment = 0;
std::vector<Link> links;
const Listener* serving = nullptr;

// Every local connect reaches the harness's listener, whatever channel it
// names, so that the flat interface's fixed channel is served too. The
// connection is accepted and its bytes are queued before the client can
// send its first request.
int connectAndServe(int fd, const sockaddr*, socklen_t)
{
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&serving->address), serving->length);
    if (result == 0) {
        int peer = serving->accept();
        if (peer < 0)
            violated("no connection to accept");
        Segment segment;
        if (nextSegment < segments.size())
            segment = segments[nextSegment++];
        queueReply(peer, segment.bytes, segment.length);
        links.push_back(Link{fd, peer, segment});
    }
    return result;
}

// The newest link of a client socket (descriptors are reused).
Link* linkOf(int fd)
{
    for (auto l = links.rbegin(); l != links.rend(); ++l)
        if (l->client == fd)
            return &*l;
    return nullptr;
}

// How much of a send of length bytes the peer takes: all, a part (a short
// send), or nothing, in which case it has stopped reading or closed first.
std::size_t admit(int fd, std::size_t length)
{
    Link* l = linkOf(fd);
    if (l == nullptr || !l->segment.limited || l->cut)
        return length;
    std::size_t room = l->segment.accepts - l->sent;
    if (room != 0) {
        length = std::min(length, room);
        l->sent += length;
        return length;
    }
    l->cut = true;
    if (l->segment.closes) {
        ::close(l->peer);
        l->peer = -1;
    } else {
        ::shutdown(l->peer, SHUT_RD);
    }
    return length;
}

ssize_t limitedSend(int fd, const void* data, size_t length, int flags)
{
    return ::send(fd, data, admit(fd, length), flags);
}

ssize_t limitedSendmsg(int fd, const msghdr* message, int flags)
{
    std::size_t total = 0;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i)
        total += message->msg_iov[i].iov_len;
    std::size_t allowed = admit(fd, total);
    if (allowed == total)
        return ::sendmsg(fd, message, flags);
    std::vector<iovec> parts(message->msg_iov, message->msg_iov + message->msg_iovlen);
    for (iovec& part : parts) {
        part.iov_len = std::min(part.iov_len, allowed);
        allowed -= part.iov_len;
    }
    msghdr shorter = *message;
    shorter.msg_iov = parts.data();
    return ::sendmsg(fd, &shorter, flags);
}


} // namespace

Input begin(const std::uint8_t* data, std::size_t size)
{
    static Listener listener;
    static bool seamInstalled = false;
    if (!seamInstalled) {
        nubo::io::posix::sysCalls().recv = fragmentedRecv;
        nubo::io::posix::sysCalls().send = limitedSend;
        nubo::io::posix::sysCalls().sendmsg = limitedSendmsg;
        nubo::io::posix::sysCalls().connect = connectAndServe;
        serving = &listener;
        seamInstalled = true;
    }

    Reader in(data, size);
    fragments.clear();
    nextFragment = 0;
    unsigned pattern = in.u8() % 5;
    for (unsigned i = 0; i < pattern; ++i) {
        std::uint8_t f = in.u8();
        fragments.push_back(f == 0 ? 65536 : (f % 17) + 1);
    }
    unsigned ops = in.u8() % 16 + 1;
    std::vector<std::size_t> splits(in.u8() % 4);
    for (std::size_t& n : splits)
        n = in.u8();
    // Per connection: 0 for a peer that reads all, else whether it closes
    // (low bit) and how many bytes it takes first.
    segments.assign(splits.size() + 1, Segment{});
    for (Segment& segment : segments) {
        std::uint8_t cut = in.u8();
        segment.limited = cut != 0;
        segment.closes = (cut & 1) == 0;
        segment.accepts = static_cast<std::size_t>((cut - 1) >> 1) * 4;
    }
    // The operations' arguments come next; the peer's bytes are what the
    // operations leave unread, so take a fixed share for the arguments.
    std::size_t argBytes = std::min<std::size_t>(in.remaining(), ops * 8);
    Reader args(in.rest(), argBytes);
    const std::uint8_t* reply = in.rest() + argBytes;
    std::size_t replyLength = in.remaining() - argBytes;

    nextSegment = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::size_t n = i < splits.size() ? std::min(splits[i], replyLength) : replyLength;
        segments[i].bytes = reply;
        segments[i].length = n;
        reply += n;
        replyLength -= n;
    }

    return Input{args, ops, listener.name};
}

std::size_t connectionsMade() { return links.size(); }

void closePeers()
{
    for (const Link& l : links)
        if (l.peer >= 0)
            ::close(l.peer);
    links.clear();
}

} // namespace peerfuzz
