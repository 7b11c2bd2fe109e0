// The client's reply handling against arbitrary peer bytes.
//
// Input: a fragment pattern, the operation count, how the peer's bytes are
// split between successive connections, the operations' arguments, and then
// the bytes the peer answers with. Each connection's bytes are queued the
// moment the client connects (inside its connect call, through the syscall
// seam) and the peer's sending side is shut, so every read either finds bytes
// or ends the stream; the receive call is capped through the seam as well so
// that the bytes arrive in fragments whose sizes the input chooses.
//
// Invariants checked beyond the sanitizers: only tarvo exceptions leave an
// operation, a getter never reports more elements than it had room for, and
// once an IOException was raised every later request raises it again with the
// same code.

#include <tarvo/Exceptions.h>
#include <tarvo/MultiBuffer.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>

#include "nubo/io/posix/SysCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

// Reads the input front to back; past the end it yields zeros.
class Reader {
public:
    Reader(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    std::uint8_t u8() { return at < size ? data[at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::size_t remaining() const { return size - at; }
    const std::uint8_t* rest() const { return data + at; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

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
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0)
            violated("cannot serve the local channel");
    }
    ~Listener() { ::close(fd); }
    int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

    std::string name;
    int fd;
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

// The bytes for each successive connection, and the peer ends handed out.
std::vector<std::pair<const std::uint8_t*, std::size_t>> segments;
std::size_t nextSegment = 0;
std::vector<int> peers;
const Listener* serving = nullptr;

// Connects for real, then accepts and queues that connection's bytes before
// the client can send its first request.
int connectAndServe(int fd, const sockaddr* address, socklen_t length)
{
    int result = ::connect(fd, address, length);
    if (result == 0 && serving != nullptr) {
        int peer = serving->accept();
        if (peer < 0)
            violated("no connection to accept");
        std::pair<const std::uint8_t*, std::size_t> bytes{nullptr, 0};
        if (nextSegment < segments.size())
            bytes = segments[nextSegment++];
        queueReply(peer, bytes.first, bytes.second);
        peers.push_back(peer);
    }
    return result;
}

void closePeers()
{
    for (int fd : peers)
        ::close(fd);
    peers.clear();
}

// ---- operations ---------------------------------------------------------------------

const char* const names[] = {"", "a", "sim/flightmodel/position/latitude", "x/y"};

const char* pickName(Reader& in) { return names[in.u8() % 4]; }

const unsigned char types[] = {tarvo::TYPE_INT,         tarvo::TYPE_FLOAT,     tarvo::TYPE_DOUBLE,
                               tarvo::TYPE_FLOAT_ARRAY, tarvo::TYPE_INT_ARRAY, tarvo::TYPE_BYTE_ARRAY};

struct Session {
    tarvo::XPlane& x;
    const std::string& channel;
    std::vector<tarvo::MultiBuffer*> batches;
    bool failed = false;
    unsigned long failure = 0;
    // Set by an operation that swallows failures (deleting a batch).
    bool mayHaveFailedQuietly = false;
};

void addEntries(tarvo::MultiBuffer& b, Reader& in, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        unsigned char type = types[in.u8() % 6];
        std::string name = pickName(in);
        std::size_t length = in.u8() % 9;
        std::size_t offset = in.u8() % 4;
        switch (type) {
        case tarvo::TYPE_INT: b.addInt(name); break;
        case tarvo::TYPE_FLOAT: b.addFloat(name); break;
        case tarvo::TYPE_DOUBLE: b.addDouble(name); break;
        case tarvo::TYPE_FLOAT_ARRAY: b.addFloatArray(name, length, offset); break;
        case tarvo::TYPE_INT_ARRAY: b.addIntArray(name, length, offset); break;
        default: b.addByteArray(name, length, offset); break;
        }
    }
}

template <class T> void getInto(Session& s, Reader& in, unsigned char type)
{
    std::size_t length = in.u8();
    std::size_t offset = in.u8();
    // Exactly length elements, so that the sanitizer sees any overrun.
    std::unique_ptr<T[]> dest(new T[length == 0 ? 1 : length]());
    std::size_t got;
    switch (type) {
    case tarvo::TYPE_FLOAT_ARRAY:
        got = s.x.getFloatArray("f", reinterpret_cast<float*>(dest.get()), length, offset);
        break;
    case tarvo::TYPE_INT_ARRAY: got = s.x.getIntArray("i", reinterpret_cast<int*>(dest.get()), length, offset); break;
    default: got = s.x.getByteArray("b", reinterpret_cast<unsigned char*>(dest.get()), length, offset); break;
    }
    if (got > length)
        violated("a getter reported more elements than it had room for");
}

template <class T, class Get> void getNew(Get get)
{
    std::size_t length = 12345;
    std::unique_ptr<T[]> array(get(length));
    if (array == nullptr)
        violated("an allocating getter returned null");
    // Touch every element: the array must really have length of them.
    volatile T sink{};
    for (std::size_t i = 0; i < length; ++i)
        sink = array[i];
    (void)sink;
}

// Runs one operation; returns whether it always talks to the plugin (so that a
// failed stream must make it throw).
bool runOne(Session& s, Reader& in)
{
    tarvo::XPlane& x = s.x;
    std::uint8_t op = in.u8();
    switch (op % 31) {
    case 0: x.getInt(pickName(in)); return true;
    case 1: x.getFloat(pickName(in)); return true;
    case 2: x.getDouble(pickName(in)); return true;
    case 3: getInto<float>(s, in, tarvo::TYPE_FLOAT_ARRAY); return true;
    case 4: getInto<int>(s, in, tarvo::TYPE_INT_ARRAY); return true;
    case 5: getInto<unsigned char>(s, in, tarvo::TYPE_BYTE_ARRAY); return true;
    case 6: {
        std::size_t offset = in.u8();
        getNew<float>([&](std::size_t& n) { return x.getFloatArray("f", n, offset); });
        return true;
    }
    case 7: {
        std::size_t offset = in.u8();
        getNew<int>([&](std::size_t& n) { return x.getIntArray("i", n, offset); });
        return true;
    }
    case 8: {
        std::size_t offset = in.u8();
        getNew<unsigned char>([&](std::size_t& n) { return x.getByteArray("b", n, offset); });
        return true;
    }
    case 9: x.getString("s", in.u8()); return true;
    case 10: x.setInt(pickName(in), static_cast<int>(in.u16())); return true;
    case 11: x.setFloat(pickName(in), static_cast<float>(in.u8())); return true;
    case 12: x.setDouble(pickName(in), static_cast<double>(in.u8())); return true;
    case 13:
    case 14:
    case 15: {
        std::size_t length = in.u8();
        std::size_t offset = in.u8();
        std::vector<std::uint32_t> values(length + 1, 0x3F800000u);
        if (op % 31 == 13)
            x.setFloatArray("f", reinterpret_cast<const float*>(values.data()), length, offset);
        else if (op % 31 == 14)
            x.setIntArray("i", reinterpret_cast<const int*>(values.data()), length, offset);
        else
            x.setByteArray("b", reinterpret_cast<const unsigned char*>(values.data()), length, offset);
        return true;
    }
    case 16: x.setString("s", names[in.u8() % 4], in.u8() % 40, in.u8()); return true;
    case 17: {
        int a = 0, b = 0, c = 0;
        x.getVersions(a, b, c);
        return true;
    }
    case 18: x.reloadPlugins(); return true;
    case 19: x.saveSituation(pickName(in)); return true;
    case 20: x.showMessage(pickName(in), 2.5f); return true;
    case 21: {
        std::size_t length = in.u8() % 16;
        std::vector<unsigned short> codes(length + 1, 0x1234);
        x.registerHotkeys(codes.data(), length);
        return true;
    }
    case 22: {
        std::size_t length = in.u8();
        std::unique_ptr<unsigned char[]> states(new unsigned char[length == 0 ? 1 : length]);
        x.queryHotkeys(states.get(), length);
        return true;
    }
    case 23: x.unregisterHotkeys(); return true;
    case 30:
        // A new connection: registered batches register again inside the
        // connect, and whatever that raises passes out of it.
        x.disconnect();
        closePeers();
        s.failed = false;
        x.connectLocal(s.channel);
        if (!x.isConnected())
            violated("connect returned without a connection");
        return false;
    case 24:
    case 25: {
        // A new batch; at most a few live at once.
        if (s.batches.size() >= 4)
            return false;
        tarvo::MultiBuffer& b = op % 31 == 24 ? static_cast<tarvo::MultiBuffer&>(x.createMultiGetter())
                                              : static_cast<tarvo::MultiBuffer&>(x.createMultiSetter());
        s.batches.push_back(&b);
        addEntries(b, in, in.u8() % 6);
        return false;
    }
    default: break;
    }
    if (s.batches.empty())
        return false;
    std::size_t which = in.u8() % s.batches.size();
    tarvo::MultiBuffer& b = *s.batches[which];
    switch (op % 31) {
    case 26: b.registerInXPlane(); return false;
    case 27: b.execute(); return true;
    case 28:
        if (in.u8() & 1) {
            b.unregisterFromXPlane();
        } else {
            addEntries(b, in, 1);
        }
        return false;
    default:
        // Deleting a registered batch sends its unregistration and swallows
        // whatever goes wrong.
        s.batches.erase(s.batches.begin() + static_cast<std::ptrdiff_t>(which));
        s.mayHaveFailedQuietly = true;
        if (!x.destroyMultiBuffer(b))
            violated("a batch of this connection was refused");
        return false;
    }
}

#if defined(TARVO_FUZZ_TRACE)
#define TRACE(...) std::fprintf(stderr, __VA_ARGS__)
#else
#define TRACE(...) ((void)0)
#endif

void run(Session& s, Reader& in)
{
    bool alwaysSends = false;
    try {
        alwaysSends = runOne(s, in);
        TRACE("  ok\n");
        if (s.failed && alwaysSends)
            violated("a request on a failed stream did not throw");
    } catch (const tarvo::IOException& e) {
        if (s.failed && e.getErrorCode() != s.failure)
            violated("a failed stream changed its error code");
        if (e.getErrorCode() == 0)
            violated("IOException without an error code");
        s.failed = true;
        s.failure = e.getErrorCode();
        TRACE("  %s\n", e.what());
    } catch (const tarvo::ProtocolException& e) {
        if (s.failed)
            violated("a failed stream gave a protocol result");
        int code = e.getErrorCode();
        if (!((code >= 1 && code <= 8) || code == 255))
            violated("a result mapped to an undefined error code");
        if (e.hasParameter() && code != tarvo::ProtocolException::UNKNOWN_DATAREF)
            violated("a parameter on a result other than unknown dataref");
        TRACE("  %s\n", e.what());
    } catch (const tarvo::NotConnectedException&) {
        violated("not connected while connected");
    } catch (const tarvo::Exception& e) {
        violated(e.what());
    }
    // The stream's state agrees with what the operations said.
    try {
        s.x.checkStream();
        if (s.failed)
            violated("checkStream passed on a failed stream");
    } catch (const tarvo::IOException& e) {
        if (!s.failed && s.mayHaveFailedQuietly) {
            s.failed = true;
            s.failure = e.getErrorCode();
        }
        if (!s.failed || e.getErrorCode() != s.failure)
            violated("checkStream failed where no operation did");
    }
    s.mayHaveFailedQuietly = false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Listener listener;
    static bool seamInstalled = false;
    if (!seamInstalled) {
        nubo::io::posix::sysCalls().recv = fragmentedRecv;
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
    unsigned ops = in.u8() % 9 + 1;
    std::vector<std::size_t> splits(in.u8() % 4);
    for (std::size_t& n : splits)
        n = in.u8();
    // The operations' arguments come next; the peer's bytes are what the
    // operations leave unread, so take a fixed share for the arguments.
    std::size_t argBytes = std::min<std::size_t>(in.remaining(), ops * 6);
    Reader args(in.rest(), argBytes);
    const std::uint8_t* reply = in.rest() + argBytes;
    std::size_t replyLength = in.remaining() - argBytes;

    segments.clear();
    nextSegment = 0;
    for (std::size_t n : splits) {
        n = std::min(n, replyLength);
        segments.emplace_back(reply, n);
        reply += n;
        replyLength -= n;
    }
    segments.emplace_back(reply, replyLength);

    {
        tarvo::XPlane x;
        try {
            x.connectLocal(listener.name);
        } catch (const tarvo::Exception& e) {
            violated(e.what());
        }

        Session s{x, listener.name, {}, false, 0};
        for (unsigned i = 0; i < ops; ++i)
            run(s, args);

        x.disconnect();
        try {
            x.checkStream();
            violated("checkStream passed after disconnect");
        } catch (const tarvo::NotConnectedException&) {
        }
    }
    closePeers();
    return 0;
}
