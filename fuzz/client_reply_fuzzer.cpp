// The client's reply handling against arbitrary peer bytes, through the
// object interface, the flat interface and the batches' value accessors.
//
// Input: a fragment pattern, the operation count, how the peer's bytes are
// split between successive connections, for each connection the point where
// its peer stops reading or closes, the operations' arguments, and then the
// bytes the peer answers with. Each connection's bytes are queued the moment
// the client connects (inside its connect call, through the syscall seam) and
// the peer's sending side is shut, so every read either finds bytes or ends
// the stream; the receive call is capped through the seam as well so that the
// bytes arrive in fragments whose sizes the input chooses. Once a connection
// has taken the bytes its peer accepts, the peer shuts its receiving side or
// closes, so that sends fail for real.
//
// Invariants checked beyond the sanitizers: only the documented exceptions
// (or results) leave an operation, a getter never reports more elements than
// it had room for, an accessor refuses exactly the wrong index or type and
// copies exactly what its entry holds, and once a transport failure was
// reported every later request reports it again with the same code.

#include <tarvo/Exceptions.h>
#include <tarvo/MultiBuffer.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>
#include <tarvo/tarvo.h>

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

#if defined(TARVO_FUZZ_TRACE)
#define TRACE(...) std::fprintf(stderr, __VA_ARGS__)
#else
#define TRACE(...) ((void)0)
#endif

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

void closePeers()
{
    for (const Link& l : links)
        if (l.peer >= 0)
            ::close(l.peer);
    links.clear();
}

// ---- shared argument helpers ----------------------------------------------------------

const char* const names[] = {"", "a", "sim/flightmodel/position/latitude", "x/y"};

const char* pickName(Reader& in) { return names[in.u8() % 4]; }

const unsigned char types[] = {tarvo::TYPE_INT,         tarvo::TYPE_FLOAT,     tarvo::TYPE_DOUBLE,
                               tarvo::TYPE_FLOAT_ARRAY, tarvo::TYPE_INT_ARRAY, tarvo::TYPE_BYTE_ARRAY};

struct EntryArgs {
    unsigned char type;
    const char* name;
    std::size_t length;
    std::size_t offset;
};

EntryArgs pickEntry(Reader& in)
{
    EntryArgs e;
    e.type = types[in.u8() % 6];
    e.name = pickName(in);
    e.length = in.u8() % 9;
    e.offset = in.u8() % 4;
    return e;
}

// Exactly n elements (at least one, so never null), so that the sanitizer
// sees any overrun.
template <class T> std::unique_ptr<T[]> exactly(std::size_t n, std::uint8_t fill)
{
    std::unique_ptr<T[]> p(new T[n == 0 ? 1 : n]);
    for (std::size_t i = 0; i < (n == 0 ? 1 : n); ++i)
        p[i] = static_cast<T>(fill + i);
    return p;
}

template <class T> void touch(const T* p, std::size_t n)
{
    volatile T sink{};
    for (std::size_t i = 0; i < n; ++i)
        sink = p[i];
    (void)sink;
}

// Accessor kinds: four per scalar type, three per array type, then text.
unsigned char accessorType(unsigned kind)
{
    return kind < 12 ? types[kind / 4] : kind < 21 ? types[3 + (kind - 12) / 3] : tarvo::TYPE_BYTE_ARRAY;
}

// What an accessor of the given type, index and element range must do.
struct Expected {
    bool validID = false;
    bool typeMatches = false;
    std::size_t length = 0; // the entry's elements
    std::size_t room = 0;   // elements from offset to the entry's end
    std::size_t copied = 0; // what a copy of count elements moves
    std::size_t buffer = 0; // elements the caller's array must hold
};

Expected expect(bool validID, unsigned char entryType, std::size_t entryLength, unsigned char type,
                std::size_t count, std::size_t offset)
{
    Expected e;
    e.validID = validID;
    e.typeMatches = validID && entryType == type;
    if (!e.typeMatches)
        return e;
    e.length = entryLength;
    e.room = offset < entryLength ? entryLength - offset : 0;
    e.copied = count == 0 || count > e.room ? e.room : count;
    e.buffer = count == 0 ? e.room : count;
    return e;
}

// ---- the object interface -----------------------------------------------------------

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
        EntryArgs e = pickEntry(in);
        std::string name = e.name;
        switch (e.type) {
        case tarvo::TYPE_INT: b.addInt(name); break;
        case tarvo::TYPE_FLOAT: b.addFloat(name); break;
        case tarvo::TYPE_DOUBLE: b.addDouble(name); break;
        case tarvo::TYPE_FLOAT_ARRAY: b.addFloatArray(name, e.length, e.offset); break;
        case tarvo::TYPE_INT_ARRAY: b.addIntArray(name, e.length, e.offset); break;
        default: b.addByteArray(name, e.length, e.offset); break;
        }
    }
}

template <class T> void getInto(Session& s, Reader& in, unsigned char type)
{
    std::size_t length = in.u8();
    std::size_t offset = in.u8();
    std::unique_ptr<T[]> dest = exactly<T>(length, 0);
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
    touch(array.get(), length);
}

// The value accessors of a batch, by type.
template <class T> struct ScalarAccess {
    void (tarvo::MultiBuffer::*set)(std::size_t, T);
    T (tarvo::MultiBuffer::*get)(std::size_t) const;
    T& (tarvo::MultiBuffer::*ref)(std::size_t);
    const T& (tarvo::MultiBuffer::*constRef)(std::size_t) const;
};

template <class T> struct ArrayAccess {
    std::size_t (tarvo::MultiBuffer::*set)(std::size_t, const T*, std::size_t, std::size_t);
    std::size_t (tarvo::MultiBuffer::*get)(std::size_t, T*, std::size_t, std::size_t) const;
    const T* (tarvo::MultiBuffer::*pointer)(std::size_t, std::size_t) const;
};

template <class T> void scalarAccess(tarvo::MultiBuffer& b, const ScalarAccess<T>& a, unsigned how, std::size_t id,
                                     std::uint8_t value)
{
    T v = static_cast<T>(value);
    switch (how) {
    case 0:
        (b.*a.set)(id, v);
        if ((b.*a.get)(id) != v)
            violated("a batch value read back differs from what was set");
        break;
    case 1: (void)(b.*a.get)(id); break;
    case 2:
        (b.*a.ref)(id) = v;
        if ((b.*a.constRef)(id) != v)
            violated("a batch value written through its reference reads back differently");
        break;
    default: (void)(b.*a.constRef)(id); break;
    }
}

template <class T> void arrayAccess(tarvo::MultiBuffer& b, const ArrayAccess<T>& a, unsigned how, std::size_t id,
                                    const Expected& e, std::size_t count, std::size_t offset, std::uint8_t value)
{
    std::unique_ptr<T[]> values = exactly<T>(e.buffer != 0 ? e.buffer : count, value);
    switch (how) {
    case 0:
        if ((b.*a.set)(id, values.get(), count, offset) != e.copied)
            violated("a batch array copy-in moved another number of elements");
        break;
    case 1:
        if ((b.*a.get)(id, values.get(), count, offset) != e.copied)
            violated("a batch array copy-out moved another number of elements");
        break;
    default: {
        const T* p = (b.*a.pointer)(id, offset);
        if ((p == nullptr) != (e.room == 0))
            violated("a batch array pointer is null exactly when the offset is inside the entry");
        if (p != nullptr)
            touch(p, e.room);
        break;
    }
    }
}

const ScalarAccess<int> intAccess{&tarvo::MultiBuffer::setInt, &tarvo::MultiBuffer::getInt,
                                  &tarvo::MultiBuffer::getIntRef, &tarvo::MultiBuffer::getIntRef};
const ScalarAccess<float> floatAccess{&tarvo::MultiBuffer::setFloat, &tarvo::MultiBuffer::getFloat,
                                      &tarvo::MultiBuffer::getFloatRef, &tarvo::MultiBuffer::getFloatRef};
const ScalarAccess<double> doubleAccess{&tarvo::MultiBuffer::setDouble, &tarvo::MultiBuffer::getDouble,
                                        &tarvo::MultiBuffer::getDoubleRef, &tarvo::MultiBuffer::getDoubleRef};
const ArrayAccess<float> floatArrayAccess{&tarvo::MultiBuffer::setFloatArray, &tarvo::MultiBuffer::getFloatArray,
                                          &tarvo::MultiBuffer::getFloatArray};
const ArrayAccess<int> intArrayAccess{&tarvo::MultiBuffer::setIntArray, &tarvo::MultiBuffer::getIntArray,
                                      &tarvo::MultiBuffer::getIntArray};
const ArrayAccess<unsigned char> byteArrayAccess{&tarvo::MultiBuffer::setByteArray,
                                                 &tarvo::MultiBuffer::getByteArray,
                                                 &tarvo::MultiBuffer::getByteArray};

// Up to 11 letters, none for some values.
std::string textFor(std::uint8_t value) { return std::string(value % 12, static_cast<char>('a' + value % 26)); }

// Byte arrays as text.
void stringAccess(tarvo::MultiBuffer& b, unsigned how, std::size_t id, const Expected& e, std::size_t offset,
                  std::uint8_t value)
{
    switch (how) {
    case 0: {
        std::string text = textFor(value);
        std::size_t stored = b.setString(id, text, offset);
        if (stored != (text.empty() ? 0 : std::min(text.size(), e.room)))
            violated("a batch string was stored with another length");
        break;
    }
    case 1:
        if (b.getString(id, offset).size() > e.room)
            violated("a batch string longer than its entry");
        break;
    default:
        if (b.getStringPtr(id, offset) != reinterpret_cast<const char*>(b.getByteArray(id, offset)))
            violated("a batch string pointer differs from its byte pointer");
        break;
    }
}

// One accessor on one batch: scalars by four ways, arrays by three, byte
// arrays as text by three more. Refuses exactly a wrong index or type.
void accessObject(Session& s, Reader& in)
{
    if (s.batches.empty())
        return;
    tarvo::MultiBuffer& b = *s.batches[in.u8() % s.batches.size()];
    unsigned kind = in.u8() % 24;
    std::size_t id = in.u8() % (b.getDataRefCount() + 1);
    std::size_t count = in.u8() % 12;
    std::size_t offset = in.u8() % 12;
    std::uint8_t value = in.u8();

    unsigned char type = accessorType(kind);
    bool valid = id < b.getDataRefCount();
    Expected e = valid ? expect(true, b.getDataRef(id).type, b.getDataRef(id).length, type, count, offset)
                       : expect(false, 0, 0, type, count, offset);
    try {
        if (kind < 4)
            scalarAccess(b, intAccess, kind % 4, id, value);
        else if (kind < 8)
            scalarAccess(b, floatAccess, kind % 4, id, value);
        else if (kind < 12)
            scalarAccess(b, doubleAccess, kind % 4, id, value);
        else if (kind < 15)
            arrayAccess(b, floatArrayAccess, (kind - 12) % 3, id, e, count, offset, value);
        else if (kind < 18)
            arrayAccess(b, intArrayAccess, (kind - 12) % 3, id, e, count, offset, value);
        else if (kind < 21)
            arrayAccess(b, byteArrayAccess, (kind - 12) % 3, id, e, count, offset, value);
        else
            stringAccess(b, kind - 21, id, e, offset, value);
        if (!e.typeMatches)
            violated("an accessor took a wrong index or type");
        if (!b.isFinalized())
            violated("an accessor left its batch without a value buffer");
    } catch (const tarvo::InvalidIDException&) {
        if (e.validID)
            violated("an accessor refused a valid index");
    } catch (const tarvo::TypeMismatchException&) {
        if (!e.validID || e.typeMatches)
            violated("an accessor refused the right type");
    }
}

// Runs one operation of the object interface; returns whether it always
// talks to the plugin (so that a failed stream must make it throw).
bool runObject(Session& s, Reader& in, unsigned op)
{
    tarvo::XPlane& x = s.x;
    switch (op) {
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
        if (op == 13)
            x.setFloatArray("f", reinterpret_cast<const float*>(values.data()), length, offset);
        else if (op == 14)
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
        s.failed = false;
        x.connectLocal(s.channel);
        if (!x.isConnected())
            violated("connect returned without a connection");
        return false;
    case 31: accessObject(s, in); return false;
    case 24:
    case 25: {
        // A new batch; at most a few live at once.
        if (s.batches.size() >= 4)
            return false;
        tarvo::MultiBuffer& b = op == 24 ? static_cast<tarvo::MultiBuffer&>(x.createMultiGetter())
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
    switch (op) {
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

void checkProtocolCode(int code, bool hasParameter)
{
    if (!((code >= 1 && code <= 8) || code == 255))
        violated("a result mapped to an undefined error code");
    if (hasParameter && code != tarvo::ProtocolException::UNKNOWN_DATAREF)
        violated("a parameter on a result other than unknown dataref");
}

void runObjectChecked(Session& s, Reader& in, unsigned op)
{
    bool alwaysSends = false;
    try {
        alwaysSends = runObject(s, in, op);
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
        checkProtocolCode(e.getErrorCode(), e.hasParameter());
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

// ---- the flat interface ---------------------------------------------------------------

struct FlatBatch {
    int handle;
    std::vector<std::pair<unsigned char, std::size_t>> entries; // type, length
};

// One connection record of the flat interface, opened at its first use, and
// what the harness knows of its stream.
struct Flat {
    int connection = -1;
    std::vector<FlatBatch> batches;
    bool connected = false;
    // Whether the harness knows the stream's state; a reconnection whose
    // re-registration failed leaves it unknown until the next request says.
    bool known = true;
    bool failed = false;
    int failure = 0;
    // Handles that were valid once and no longer are.
    std::vector<int> stale;
};

void forgetBatches(Flat& f)
{
    for (const FlatBatch& b : f.batches)
        f.stale.push_back(b.handle);
    f.batches.clear();
}

int lastError(const Flat& f, int& sub)
{
    sub = -12345;
    int code = tarvo_get_last_error(f.connection, &sub);
    if (code == TARVO_ERROR_NONE && (sub != 0 || tarvo_get_last_error_string(f.connection) != nullptr))
        violated("no last error, but a sub-code or message");
    if (code != TARVO_ERROR_NONE && tarvo_get_last_error_string(f.connection) == nullptr)
        violated("a last error without a message");
    return code;
}

// What an operation's result says about the stream. ok: it succeeded.
// talks: it always talks to the plugin.
void flatOutcome(Flat& f, bool ok, bool talks)
{
    int sub = 0;
    int code = lastError(f, sub);
    TRACE("  flat %s %d/%d\n", ok ? "ok" : "failed", code, sub);
    if (ok) {
        if (code != TARVO_ERROR_NONE)
            violated("a flat call succeeded and recorded an error");
        if (talks && f.known && (f.failed || !f.connected))
            violated("a flat request succeeded on a failed or closed connection");
        if (talks) {
            f.known = true;
            f.failed = false;
            f.connected = true;
        }
        return;
    }
    switch (code) {
    case TARVO_ERROR_IO:
        if (sub == 0)
            violated("a flat transport failure without an error code");
        if (f.known && f.failed && sub != f.failure)
            violated("a failed flat connection changed its error code");
        if (f.known && !f.connected)
            violated("a closed flat connection reported a transport failure");
        f.known = true;
        f.connected = true;
        f.failed = true;
        f.failure = sub;
        break;
    case TARVO_ERROR_PROTOCOL:
        if (f.known && (f.failed || !f.connected))
            violated("a failed or closed flat connection gave a protocol result");
        checkProtocolCode(sub, false);
        break;
    case TARVO_ERROR_NOT_CONNECTED:
        if (f.known && f.connected)
            violated("a flat connection reported itself closed while open");
        f.known = true;
        f.connected = false;
        break;
    case TARVO_ERROR_OTHER: break;
    default: violated("a flat request failed with an unexpected last error");
    }
}

template <class T> using FlatGetScalar = int (*)(T*, int, const char*);
template <class T> using FlatGetArray = tarvo_count_t (*)(T*, size_t, size_t, int, const char*);
template <class T> using FlatGetNew = T* (*)(size_t*, size_t, int, const char*);

template <class T> bool flatGetArray(Flat& f, Reader& in, FlatGetArray<T> get)
{
    std::size_t length = in.u8();
    std::size_t offset = in.u8();
    std::unique_ptr<T[]> dest = exactly<T>(length, 0);
    tarvo_count_t got = get(dest.get(), length, offset, f.connection, pickName(in));
    if (got < -1 || got > static_cast<tarvo_count_t>(length))
        violated("a flat getter reported more elements than it had room for");
    return got >= 0;
}

template <class T> bool flatGetNew(Flat& f, Reader& in, FlatGetNew<T> get)
{
    std::size_t length = 12345;
    std::size_t offset = in.u8();
    T* array = get(&length, offset, f.connection, pickName(in));
    if (array == nullptr)
        return false;
    touch(array, length);
    delete[] array;
    return true;
}

// The batch's entries by the flat adders.
void flatAdd(FlatBatch& b, Reader& in)
{
    EntryArgs e = pickEntry(in);
    tarvo_count_t index;
    switch (e.type) {
    case tarvo::TYPE_INT: index = tarvo_multi_add_int(b.handle, e.name); break;
    case tarvo::TYPE_FLOAT: index = tarvo_multi_add_float(b.handle, e.name); break;
    case tarvo::TYPE_DOUBLE: index = tarvo_multi_add_double(b.handle, e.name); break;
    case tarvo::TYPE_FLOAT_ARRAY: index = tarvo_multi_add_float_array(b.handle, e.name, e.length, e.offset); break;
    case tarvo::TYPE_INT_ARRAY: index = tarvo_multi_add_int_array(b.handle, e.name, e.length, e.offset); break;
    default: index = tarvo_multi_add_byte_array(b.handle, e.name, e.length, e.offset); break;
    }
    if (index != static_cast<tarvo_count_t>(b.entries.size()))
        violated("a flat add did not give the entry's index");
    b.entries.emplace_back(e.type, tarvo::isArrayType(e.type) ? e.length : 0);
}

template <class T> struct FlatScalarAccess {
    int (*set)(int, size_t, T);
    int (*get)(T*, int, size_t);
    const T* (*constPointer)(int, size_t);
    T* (*pointer)(int, size_t);
};

template <class T> struct FlatArrayAccess {
    tarvo_count_t (*set)(int, size_t, const T*, size_t, size_t);
    tarvo_count_t (*get)(T*, size_t, size_t, int, size_t);
    const T* (*pointer)(int, size_t, size_t);
};

const FlatScalarAccess<int> flatInt{tarvo_multi_set_int, tarvo_multi_get_int, tarvo_multi_get_int_const_ptr,
                                    tarvo_multi_get_int_ptr};
const FlatScalarAccess<float> flatFloat{tarvo_multi_set_float, tarvo_multi_get_float,
                                        tarvo_multi_get_float_const_ptr, tarvo_multi_get_float_ptr};
const FlatScalarAccess<double> flatDouble{tarvo_multi_set_double, tarvo_multi_get_double,
                                          tarvo_multi_get_double_const_ptr, tarvo_multi_get_double_ptr};
const FlatArrayAccess<float> flatFloatArray{tarvo_multi_set_float_array, tarvo_multi_get_float_array,
                                            tarvo_multi_get_float_array_ptr};
const FlatArrayAccess<int> flatIntArray{tarvo_multi_set_int_array, tarvo_multi_get_int_array,
                                        tarvo_multi_get_int_array_ptr};
const FlatArrayAccess<unsigned char> flatByteArray{tarvo_multi_set_byte_array, tarvo_multi_get_byte_array,
                                                   tarvo_multi_get_byte_array_ptr};

// Whether the call succeeded; a refusal must name the wrong index or type.
void flatRefusal(const Flat& f, bool ok, const Expected& e)
{
    int sub = 0;
    int code = lastError(f, sub);
    if (ok != e.typeMatches)
        violated("a flat accessor refused a right index and type, or took a wrong one");
    if (ok && code != TARVO_ERROR_NONE)
        violated("a flat accessor succeeded and recorded an error");
    if (!ok && code != (e.validID ? TARVO_ERROR_TYPE_MISMATCH : TARVO_ERROR_INVALID_ID))
        violated("a flat accessor recorded another refusal than a wrong index or type");
}

template <class T> void flatScalarAccess(const Flat& f, int buffer, const FlatScalarAccess<T>& a, unsigned how,
                                         std::size_t id, const Expected& e, std::uint8_t value)
{
    T v = static_cast<T>(value);
    T out = static_cast<T>(value + 1);
    switch (how) {
    case 0:
        flatRefusal(f, a.set(buffer, id, v) == 0, e);
        if (e.typeMatches && (a.get(&out, buffer, id) != 0 || out != v))
            violated("a flat batch value read back differs from what was set");
        break;
    case 1: {
        bool ok = a.get(&out, buffer, id) == 0;
        if (!ok && out != static_cast<T>(value + 1))
            violated("a refused flat getter wrote its output");
        flatRefusal(f, ok, e);
        break;
    }
    case 2: {
        T* p = a.pointer(buffer, id);
        flatRefusal(f, p != nullptr, e);
        if (p != nullptr) {
            *p = v;
            if (a.constPointer(buffer, id) != p)
                violated("a flat batch value's two pointers differ");
        }
        break;
    }
    default: flatRefusal(f, a.constPointer(buffer, id) != nullptr, e); break;
    }
}

// An array entry's pointer: null with nothing recorded past the entry, else
// as any accessor; the elements it points to are really there.
template <class T> void flatPointer(const Flat& f, const T* p, const Expected& e)
{
    if (e.typeMatches && e.room == 0) {
        int sub = 0;
        if (p != nullptr || lastError(f, sub) != TARVO_ERROR_NONE)
            violated("a flat batch pointer past its entry was not a plain null");
        return;
    }
    flatRefusal(f, p != nullptr, e);
    if (p != nullptr)
        touch(p, e.room);
}

template <class T> void flatArrayAccess(const Flat& f, int buffer, const FlatArrayAccess<T>& a, unsigned how,
                                        std::size_t id, const Expected& e, std::size_t count, std::size_t offset,
                                        std::uint8_t value)
{
    std::unique_ptr<T[]> values = exactly<T>(e.buffer != 0 ? e.buffer : count, value);
    switch (how) {
    case 0: {
        tarvo_count_t n = a.set(buffer, id, values.get(), count, offset);
        flatRefusal(f, n >= 0, e);
        if (n >= 0 && static_cast<std::size_t>(n) != e.copied)
            violated("a flat batch array copy-in moved another number of elements");
        break;
    }
    case 1: {
        tarvo_count_t n = a.get(values.get(), count, offset, buffer, id);
        flatRefusal(f, n >= 0, e);
        if (n >= 0 && static_cast<std::size_t>(n) != e.copied)
            violated("a flat batch array copy-out moved another number of elements");
        break;
    }
    default: flatPointer(f, a.pointer(buffer, id, offset), e); break;
    }
}

void flatStringAccess(const Flat& f, int buffer, unsigned how, std::size_t id, const Expected& e,
                      std::size_t offset, std::uint8_t value)
{
    if (how == 0) {
        std::string text = textFor(value);
        tarvo_count_t n = tarvo_multi_set_string(buffer, id, text.c_str(), offset);
        flatRefusal(f, n >= 0, e);
        if (n >= 0 && static_cast<std::size_t>(n) != std::min(text.size(), e.room))
            violated("a flat batch string was stored with another length");
        return;
    }
    flatPointer(f, tarvo_multi_get_string_ptr(buffer, id, offset), e);
}

void accessFlat(Flat& f, Reader& in)
{
    if (f.batches.empty())
        return;
    FlatBatch& b = f.batches[in.u8() % f.batches.size()];
    unsigned kind = in.u8() % 23;
    std::size_t id = in.u8() % (b.entries.size() + 1);
    std::size_t count = in.u8() % 12;
    std::size_t offset = in.u8() % 12;
    std::uint8_t value = in.u8();
    unsigned char type = accessorType(kind);
    bool valid = id < b.entries.size();
    Expected e = valid ? expect(true, b.entries[id].first, b.entries[id].second, type, count, offset)
                       : expect(false, 0, 0, type, count, offset);
    if (kind < 4)
        flatScalarAccess(f, b.handle, flatInt, kind % 4, id, e, value);
    else if (kind < 8)
        flatScalarAccess(f, b.handle, flatFloat, kind % 4, id, e, value);
    else if (kind < 12)
        flatScalarAccess(f, b.handle, flatDouble, kind % 4, id, e, value);
    else if (kind < 15)
        flatArrayAccess(f, b.handle, flatFloatArray, (kind - 12) % 3, id, e, count, offset, value);
    else if (kind < 18)
        flatArrayAccess(f, b.handle, flatIntArray, (kind - 12) % 3, id, e, count, offset, value);
    else if (kind < 21)
        flatArrayAccess(f, b.handle, flatByteArray, (kind - 12) % 3, id, e, count, offset, value);
    else
        flatStringAccess(f, b.handle, kind - 21, id, e, offset, value);
}

// A handle that names nothing: every call refuses it without recording.
void flatStale(Flat& f, Reader& in)
{
    std::uint8_t pick = in.u8();
    int bogus = f.stale.empty() || (pick & 1) ? -1 - (pick >> 1) : f.stale[(pick >> 1) % f.stale.size()];
    int value = 0;
    if (tarvo_multi_execute(bogus) != -1 || tarvo_multi_get_int(&value, bogus, 0) != -1 ||
        tarvo_multi_add_int(bogus, "a") != -1 || tarvo_multi_finalize(bogus) != -1 ||
        tarvo_multi_unregister_safely(bogus) != -1 || tarvo_multi_destroy_buffer(f.connection, bogus) != -1)
        violated("a flat call took a handle that names nothing");
    // The same for connection handles: negative ones, and one past ours.
    int none = (pick & 2) ? -1 - (pick >> 2) : f.connection + 1 + (pick >> 2);
    int sub = 0;
    if (tarvo_get_last_error(none, &sub) != -1 || tarvo_get_last_error_string(none) != nullptr ||
        tarvo_disconnect(none) != -1 || tarvo_reconnect(none) != -1 || tarvo_get_int(&value, none, "a") != -1 ||
        tarvo_multi_create_getter(none) != -1 || tarvo_destroy(none) != -1)
        violated("a flat call took a connection handle that names nothing");
    tarvo_clear_last_error(none);
    if (lastError(f, sub) != TARVO_ERROR_NONE)
        violated("a refused handle recorded an error");
}

// Number of flat operations.
constexpr unsigned flatOps = 24;

void runFlat(Flat& f, Reader& in, unsigned op)
{
    if (f.connection < 0) {
        f.connection = tarvo_connect();
        if (f.connection < 0)
            violated("the flat interface could not connect");
        f.connected = true;
        f.known = true;
        f.failed = false;
    }
    tarvo_clear_last_error(f.connection);
    int c = f.connection;
    std::uint8_t sub = in.u8();
    switch (op) {
    case 0: {
        int i = 7;
        float x = 7;
        double d = 7;
        const char* name = pickName(in);
        int rc = sub % 3 == 0 ? tarvo_get_int(&i, c, name)
               : sub % 3 == 1 ? tarvo_get_float(&x, c, name)
                              : tarvo_get_double(&d, c, name);
        if (rc != 0 && (i != 7 || x != 7 || d != 7))
            violated("a failed flat getter wrote its output");
        flatOutcome(f, rc == 0, true);
        break;
    }
    case 1: {
        bool ok = sub % 3 == 0 ? flatGetArray<float>(f, in, tarvo_get_float_array)
                : sub % 3 == 1 ? flatGetArray<int>(f, in, tarvo_get_int_array)
                               : flatGetArray<unsigned char>(f, in, tarvo_get_byte_array);
        flatOutcome(f, ok, true);
        break;
    }
    case 2: {
        bool ok = sub % 3 == 0 ? flatGetNew<float>(f, in, tarvo_get_float_array_new)
                : sub % 3 == 1 ? flatGetNew<int>(f, in, tarvo_get_int_array_new)
                               : flatGetNew<unsigned char>(f, in, tarvo_get_byte_array_new);
        flatOutcome(f, ok, true);
        break;
    }
    case 3: {
        const char* name = pickName(in);
        int rc = sub % 3 == 0 ? tarvo_set_int(c, name, in.u8())
               : sub % 3 == 1 ? tarvo_set_float(c, name, in.u8())
                              : tarvo_set_double(c, name, in.u8());
        flatOutcome(f, rc == 0, true);
        break;
    }
    case 4: {
        std::size_t length = in.u8();
        std::size_t offset = in.u8();
        std::vector<std::uint32_t> values(length + 1, 0x3F800000u);
        int rc = sub % 3 == 0 ? tarvo_set_float_array(c, "f", reinterpret_cast<const float*>(values.data()), length, offset)
               : sub % 3 == 1 ? tarvo_set_int_array(c, "i", reinterpret_cast<const int*>(values.data()), length, offset)
                              : tarvo_set_byte_array(c, "b", reinterpret_cast<const unsigned char*>(values.data()),
                                                     length, offset);
        flatOutcome(f, rc == 0, true);
        break;
    }
    case 5: flatOutcome(f, tarvo_set_string(c, "s", names[sub % 4], in.u8() % 40, in.u8()) == 0, true); break;
    case 6: {
        int a = 0, b = 0, d = 0;
        flatOutcome(f, tarvo_get_versions(c, &a, &b, &d) == 0, true);
        break;
    }
    case 7: {
        int rc = sub % 3 == 0 ? tarvo_reload_plugins(c)
               : sub % 3 == 1 ? tarvo_save_situation(c, pickName(in))
                              : tarvo_show_message(c, pickName(in), static_cast<float>(in.u8()) - 1.0f);
        flatOutcome(f, rc == 0, true);
        break;
    }
    case 8: {
        std::size_t length = in.u8() % 16;
        std::vector<unsigned short> codes(length + 1, 0x4321);
        std::unique_ptr<unsigned char[]> states(new unsigned char[length == 0 ? 1 : length]);
        int rc = sub % 3 == 0 ? tarvo_register_hotkeys(c, codes.data(), length)
               : sub % 3 == 1 ? tarvo_query_hotkeys(c, states.get(), length)
                              : tarvo_unregister_hotkeys(c);
        flatOutcome(f, rc == 0, true);
        break;
    }
    case 9:
        if (tarvo_disconnect(c) != 0)
            violated("disconnecting a flat connection failed");
        f.connected = false;
        f.known = true;
        f.failed = false;
        break;
    case 10: {
        std::size_t before = links.size();
        int rc = tarvo_reconnect(c);
        bool connectedAnew = links.size() != before;
        if (rc == 0) {
            if (!connectedAnew && f.known && !f.connected)
                violated("a flat reconnection claimed success without connecting");
            if (connectedAnew) {
                f.known = true;
                f.connected = true;
                f.failed = false;
            }
        } else {
            // Re-registration may have failed on the new connection.
            f.known = false;
        }
        int code = 0;
        if (lastError(f, code) != TARVO_ERROR_NONE)
            violated("a flat reconnection recorded an error");
        break;
    }
    case 11:
        if (tarvo_destroy(c) != 0)
            violated("destroying a flat connection failed");
        forgetBatches(f);
        f.connection = -1;
        break;
    case 12: {
        if (f.batches.size() >= 4)
            break;
        int b = sub & 1 ? tarvo_multi_create_setter(c) : tarvo_multi_create_getter(c);
        if (b < 0)
            violated("a flat batch could not be created");
        // Handles are reused.
        f.stale.erase(std::remove(f.stale.begin(), f.stale.end(), b), f.stale.end());
        f.batches.push_back(FlatBatch{b, {}});
        for (unsigned n = in.u8() % 6; n != 0; --n)
            flatAdd(f.batches.back(), in);
        break;
    }
    case 13: accessFlat(f, in); break;
    case 14: flatStale(f, in); break;
    default: {
        if (f.batches.empty())
            break;
        std::size_t which = sub % f.batches.size();
        FlatBatch& b = f.batches[which];
        switch (op) {
        case 15: flatAdd(b, in); break;
        case 16: flatOutcome(f, tarvo_multi_register(b.handle) == 0, false); break;
        case 17: flatOutcome(f, tarvo_multi_unregister(b.handle) == 0, false); break;
        case 18: {
            int rc = tarvo_multi_unregister_safely(b.handle);
            if (rc != 0 && rc != 1)
                violated("unregistering a flat batch safely gave another result");
            int code = 0;
            if (lastError(f, code) != TARVO_ERROR_NONE)
                violated("unregistering a flat batch safely recorded an error");
            // It swallows the failure it may have caused.
            if (rc == 0)
                f.known = false;
            break;
        }
        case 19: flatOutcome(f, tarvo_multi_execute(b.handle) == 0, true); break;
        case 20:
            if (tarvo_multi_finalize(b.handle) != (b.entries.empty() ? 0 : 1))
                violated("a flat batch's finalize disagrees with its entries");
            break;
        case 21:
            // A batch is only freed through its own connection.
            if (tarvo_multi_destroy_buffer(-3 - c, b.handle) != -1)
                violated("a flat batch was destroyed through no connection");
            break;
        default: {
            int rc = tarvo_multi_destroy_buffer(c, b.handle);
            f.stale.push_back(b.handle);
            f.batches.erase(f.batches.begin() + static_cast<std::ptrdiff_t>(which));
            // Its unregistration may fail; the result says so, and the
            // stream's state is what the next request tells.
            if (rc != 0)
                f.known = false;
            else if (lastError(f, rc) != TARVO_ERROR_NONE)
                violated("a destroyed flat batch recorded an error");
            break;
        }
        }
    }
    }
    // The stale list stays short.
    if (f.stale.size() > 8)
        f.stale.erase(f.stale.begin());
}

// Number of object operations; the flat ones follow.
constexpr unsigned objectOps = 32;

void run(Session& s, Flat& f, Reader& in)
{
    unsigned op = in.u8() % (objectOps + flatOps);
    TRACE("op %u\n", op);
    if (op < objectOps)
        runObjectChecked(s, in, op);
    else
        runFlat(f, in, op - objectOps);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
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

    {
        tarvo::XPlane x;
        try {
            x.connectLocal(listener.name);
        } catch (const tarvo::Exception& e) {
            violated(e.what());
        }

        Session s{x, listener.name, {}, false, 0};
        Flat f;
        for (unsigned i = 0; i < ops; ++i)
            run(s, f, args);
        if (f.connection >= 0 && tarvo_destroy(f.connection) != 0)
            violated("destroying a flat connection failed");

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
