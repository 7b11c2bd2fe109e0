/*
 * Sends requests to the plugin over a local or TCP channel and takes in each reply before
 * returning. A request checks its arguments and the stream, writes a command byte and its fields,
 * flushes, then reads a result byte and whatever payload follows. The calls share one socket and
 * the stream built on it, so each reply must be consumed to its exact end or the stream marked
 * failed; otherwise the next request would read leftovers as its own result. Errors from single
 * writes and reads are mostly not tested on the spot but surface at the next checkStream().
 */
#include <tarvo/XPlane.h>

#include <tarvo/MultiBuffer.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>
#include "detail/Allocation.h"
#include "detail/Wire.h"

#include "nubo/io/Sockets.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarvo {

using namespace detail;

namespace {
// Size of both buffers of either socket type, and of the zero block that setString pads from.
constexpr std::size_t bufferSize = 4096;

// Elements received before an allocating getter commits to the count the
// peer announced: a count alone never makes us allocate.
constexpr std::size_t trustedBytes = 1u << 20;

const unsigned char zeros[bufferSize] = {};

// Runs read on a reply whose request has left and whose rest is still on
// the wire. Whatever escapes leaves the stream out of step, so it is failed
// first: every later request then reports it instead of reading the rest.
template <class Read> auto readingReply(nubo::io::DataStream& stream, Read&& read) -> decltype(read())
{
    try {
        return read();
    } catch (const std::bad_alloc&) {
        stream.fail(nubo::io::DataStream::outOfMemoryError());
        throw;
    } catch (...) {
        stream.fail(nubo::io::DataStream::protocolError());
        throw;
    }
}
} // namespace

#ifdef TARVO_TEST_HOOKS
detail::AllocationFaults& detail::allocationFaults()
{
    // One instance for the whole process, returned by reference so that a test can set failing and
    // reset seen between calls.
    static AllocationFaults faults;
    return faults;
}
#endif

const char* const XPlane::defaultChannel = "tarvo";

XPlane::XPlane() = default;

// The set holds raw owning pointers, so each batch is deleted here, after the connection is gone.
// References handed out by createMultiGetter() or createMultiSetter() dangle from then on.
XPlane::~XPlane()
{
    disconnect();
    for (MultiBuffer* buffer : multiBuffers) {
        buffer->forgetRegistration();
        delete buffer;
    }
    multiBuffers.clear();
}

// ---- connection ----------------------------------------------------------------

void XPlane::connect() { connectLocal(defaultChannel); }

void XPlane::connectLocal(const std::string& channelName)
{
    if (socket)
        return;
    connect(std::make_unique<nubo::io::LocalClientSocket>(channelName, waiter, bufferSize, bufferSize));
}

void XPlane::connectTCP(const std::string& address, unsigned short port)
{
    if (socket)
        return;
    // The connector would refuse an unresolved address with the same code;
    // a resolver that could not answer has a code of its own.
    in_addr host{};
    if (unsigned long code = nubo::io::TCPClientSocket::resolve(address, host))
        throw IOException(code);
    connect(std::make_unique<nubo::io::TCPClientSocket>(host, port, waiter, bufferSize, bufferSize));
}

// Repeats the candidate's connect() until it succeeds, fails or runs out of time. The members
// change only after success: a throw from the loop destroys the candidate and leaves the object
// unconnected, so another connect can be tried straight away.
template <class Socket> void XPlane::connect(std::unique_ptr<Socket> candidate)
{
    const auto deadline = startConnecting(*candidate);
    while (!candidate->connect()) {
        // False with error code 0 means still in progress; only then is there something to wait
        // for.
        if (candidate->getErrorCode() != 0)
            throw IOException(candidate->getErrorCode());
        awaitConnect(*candidate, deadline);
    }
    // The stream is built on *socket, so the socket has to be in its final place first.
    socket = std::move(candidate);
    stream = std::make_unique<nubo::io::DataStream>(*socket);
    // Raised before the batches register again, so that the IDs they receive belong to the new
    // connection's count.
    ++connection;
    for (MultiBuffer* buffer : multiBuffers)
        buffer->reregisterInXPlane();
}

void XPlane::disconnect() noexcept
{
    if (!socket)
        return;
    // The reverse of the order in connect(): the stream refers to the socket and must not outlive
    // it.
    stream.reset();
    socket.reset();
}

void XPlane::throwNotConnected() { throw NotConnectedException(); }

void XPlane::throwIOError(unsigned long code) { throw IOException(code); }

// Serves the array getters when a negative count leaves the end of the reply unknown. Failing the
// stream first makes checkStream() throw that code here, and again for each later request until
// disconnect().
void XPlane::failProtocol()
{
    stream->fail(nubo::io::DataStream::protocolError());
    checkStream();
    throw IOException(nubo::io::DataStream::protocolError()); // not reached
}

// The first checkStream() reports a failed write or flush of the request, which is why callers may
// ignore what flush() returns. The second comes before the result is judged, since a failed read
// could leave result and position at their initial 0.
void XPlane::checkResult(bool multi)
{
    checkStream();
    unsigned char result = 0;
    stream->read(&result, 1);
    std::int32_t position = 0;
    // Only a batch reply with RESULT_UNKNOWN_DATAREF carries a 4-byte position. For a single
    // request the same code has nothing behind it, and reading on would wait for bytes that belong
    // to no reply.
    bool hasPosition = multi && result == RESULT_UNKNOWN_DATAREF;
    if (hasPosition)
        stream->read(&position, 4);
    checkStream();
    checkResult(result, hasPosition, position);
}

void XPlane::checkResult(unsigned char result, bool hasParameter, long parameter)
{
    if (result == RESULT_OK)
        return;
    // Codes up to RESULT_INVALID_DURATION are cast straight to the exception's enum, so the two
    // numberings must stay aligned; anything higher becomes OTHER_ERROR.
    ProtocolException::errorCode_t code = result <= RESULT_INVALID_DURATION
                                              ? static_cast<ProtocolException::errorCode_t>(result)
                                              : ProtocolException::OTHER_ERROR;
    throw ProtocolException(code, hasParameter, parameter);
}

// ---- single datarefs -------------------------------------------------------------

void XPlane::getScalar(const char* name, unsigned char type)
{
    // Returns with the stream just behind an RESULT_OK byte, so the caller must read the value
    // next: 4 bytes for int and float, 8 for double.
    requireText(name, "dataref name");
    checkStream();
    putU8(*stream, COMMAND_GET_SINGLE);
    putText(*stream, name);
    putU8(*stream, type);
    if (!stream->flush())
        checkStream();
    checkResult(false);
}

int XPlane::getInt(const char* name)
{
    getScalar(name, TYPE_INT);
    std::int32_t value = 0;
    stream->read(&value, 4);
    // The result of read() was ignored above; without this check a broken connection would look
    // like a value of 0.
    checkStream();
    return value;
}

float XPlane::getFloat(const char* name)
{
    getScalar(name, TYPE_FLOAT);
    float value = 0;
    stream->read(&value, 4);
    checkStream();
    return value;
}

double XPlane::getDouble(const char* name)
{
    getScalar(name, TYPE_DOUBLE);
    double value = 0;
    stream->read(&value, 8);
    checkStream();
    return value;
}

// Returns the element count the plugin announces and leaves the elements unread; the caller has to
// take or skip all of them. A length of -1 asks for everything from offset on. The count may be
// negative or exceed length, so callers check it.
long long XPlane::getArray(const char* name, unsigned char type, long long length, std::size_t offset)
{
    requireText(name, "dataref name");
    if (length < -1 || length > static_cast<long long>(maxWireCount))
        throw std::out_of_range("tarvo: array length does not fit the 32-bit wire field");
    requireWireCount(offset, "array offset");
    checkStream();
    putU8(*stream, COMMAND_GET_SINGLE);
    putText(*stream, name);
    putU8(*stream, type);
    putI32(*stream, static_cast<std::int32_t>(length));
    putCount(*stream, offset);
    if (!stream->flush())
        checkStream();
    unsigned char result = 0;
    std::int32_t count = 0;
    // Here the count follows the result byte whatever the result is. Both are read before the
    // result is judged, so a refused request leaves no stray 4 bytes for the next one.
    stream->read(&result, 1);
    stream->read(&count, 4);
    checkStream();
    checkResult(result, false, 0);
    return count;
}

std::size_t XPlane::getArrayInto(const char* name, unsigned char type, void* dest, std::size_t length,
                                 std::size_t offset)
{
    requireBuffer(dest, length, "destination");
    requireWireCount(length, "array length");
    long long count = getArray(name, type, static_cast<long long>(length), offset);
    // Must come before the conversion to size_t, which would turn -1 into a huge count.
    if (count < 0)
        failProtocol();
    std::size_t size = elementSize(type);
    // With length 10, a count of 3 stores and returns 3, leaving the rest of dest untouched; a
    // count of 12 stores 10 and skips the bytes of the other 2.
    std::size_t stored = std::min(static_cast<std::size_t>(count), length);
    if (!stream->read(dest, stored * size))
        checkStream();
    // A plugin that sends more than asked: keep the stream in step.
    if (static_cast<std::size_t>(count) > stored)
        stream->skip((static_cast<std::size_t>(count) - stored) * size);
    checkStream();
    return stored;
}

std::size_t XPlane::getFloatArray(const char* name, float* dest, std::size_t length, std::size_t offset)
{
    return getArrayInto(name, TYPE_FLOAT_ARRAY, dest, length, offset);
}

std::size_t XPlane::getIntArray(const char* name, int* dest, std::size_t length, std::size_t offset)
{
    return getArrayInto(name, TYPE_INT_ARRAY, dest, length, offset);
}

std::size_t XPlane::getByteArray(const char* name, unsigned char* dest, std::size_t length, std::size_t offset)
{
    return getArrayInto(name, TYPE_BYTE_ARRAY, dest, length, offset);
}

template <class T>
T* XPlane::getArrayNew(const char* name, unsigned char type, std::size_t& length, std::size_t offset)
{
    long long count = getArray(name, type, -1, offset);
    if (count < 0)
        failProtocol();
    std::size_t n = static_cast<std::size_t>(count);
    // Set before the elements are read, so the caller's length may already have changed when a
    // later step throws.
    length = n;

    // Owns the array until release(), so that a throw while reading frees it.
    std::unique_ptr<T[]> array;
    // The limit is 1048576 bytes. With 4-byte floats, up to 262144 elements are allocated at once;
    // 300000 take the other branch and arrive as 262144 and then 37856.
    if (n * sizeof(T) <= trustedBytes) {
        readingReply(*stream, [&] {
            allocating();
            array.reset(new T[n]);
            if (!stream->read(array.get(), n * sizeof(T)))
                checkStream();
        });
    } else {
        // Grow with what actually arrives before allocating the whole count.
        std::vector<T> received;
        readingReply(*stream, [&] {
            const std::size_t chunk = trustedBytes / sizeof(T);
            while (received.size() < n) {
                std::size_t take = std::min(chunk, n - received.size());
                std::size_t at = received.size();
                allocating();
                received.resize(at + take);
                // data() is fetched anew for each chunk because resize() may have moved the
                // storage.
                if (!stream->read(received.data() + at, take * sizeof(T)))
                    checkStream();
            }
        });
        // The reply is in: running out of memory now leaves the stream in step.
        allocating();
        // Both copies exist until the end of this branch, so a large array briefly needs at least
        // twice its size.
        array.reset(new T[n]);
        std::memcpy(array.get(), received.data(), n * sizeof(T));
    }
    checkStream();
    return array.release();
}

float* XPlane::getFloatArray(const char* name, std::size_t& length, std::size_t offset)
{
    return getArrayNew<float>(name, TYPE_FLOAT_ARRAY, length, offset);
}

int* XPlane::getIntArray(const char* name, std::size_t& length, std::size_t offset)
{
    return getArrayNew<int>(name, TYPE_INT_ARRAY, length, offset);
}

unsigned char* XPlane::getByteArray(const char* name, std::size_t& length, std::size_t offset)
{
    return getArrayNew<unsigned char>(name, TYPE_BYTE_ARRAY, length, offset);
}

std::string XPlane::getString(const char* name, std::size_t offset)
{
    std::size_t length = 0;
    std::unique_ptr<unsigned char[]> bytes(getByteArray(name, length, offset));
    // Bytes 'A', 'B', 0, 'C' give "AB". Without a zero byte all length bytes become the text, and
    // an empty array gives an empty string.
    const unsigned char* end = static_cast<const unsigned char*>(std::memchr(bytes.get(), 0, length));
    return std::string(reinterpret_cast<const char*>(bytes.get()),
                       end != nullptr ? static_cast<std::size_t>(end - bytes.get()) : length);
}

void XPlane::setScalar(const char* name, unsigned char type)
{
    // Writes only the head of the request. The caller must add the value in the width of the type,
    // flush, and take the result.
    requireText(name, "dataref name");
    checkStream();
    putU8(*stream, COMMAND_SET_SINGLE);
    putText(*stream, name);
    putU8(*stream, type);
}

void XPlane::setArray(const char* name, unsigned char type, std::size_t length, std::size_t offset)
{
    // Like setScalar(), this stops before the payload: exactly length elements must follow, or the
    // plugin would take later bytes for array data. All checks run before the first write, so a
    // rejected argument sends nothing.
    requireText(name, "dataref name");
    requireWireCount(length, "array length");
    requireWireCount(offset, "array offset");
    checkStream();
    putU8(*stream, COMMAND_SET_SINGLE);
    putText(*stream, name);
    putU8(*stream, type);
    putCount(*stream, length);
    putCount(*stream, offset);
}

void XPlane::setInt(const char* name, int value)
{
    setScalar(name, TYPE_INT);
    stream->write(&value, 4);
    // A failure here needs no test of its own, since checkResult() starts with checkStream().
    stream->flush();
    checkResult(false);
}

void XPlane::setFloat(const char* name, float value)
{
    setScalar(name, TYPE_FLOAT);
    stream->write(&value, 4);
    stream->flush();
    checkResult(false);
}

void XPlane::setDouble(const char* name, double value)
{
    setScalar(name, TYPE_DOUBLE);
    stream->write(&value, 8);
    stream->flush();
    checkResult(false);
}

void XPlane::sendArray(const char* name, unsigned char type, const void* values, std::size_t length,
                       std::size_t offset)
{
    // Checked before setArray() writes the head, because a request cannot be withdrawn once its
    // first bytes are in the stream.
    requireBuffer(values, length, "values");
    setArray(name, type, length, offset);
    stream->write(values, length * elementSize(type));
    stream->flush();
    checkResult(false);
}

void XPlane::setFloatArray(const char* name, const float* values, std::size_t length, std::size_t offset)
{
    sendArray(name, TYPE_FLOAT_ARRAY, values, length, offset);
}

void XPlane::setIntArray(const char* name, const int* values, std::size_t length, std::size_t offset)
{
    sendArray(name, TYPE_INT_ARRAY, values, length, offset);
}

void XPlane::setByteArray(const char* name, const unsigned char* values, std::size_t length, std::size_t offset)
{
    sendArray(name, TYPE_BYTE_ARRAY, values, length, offset);
}

void XPlane::setString(const char* name, const char* value, std::size_t length, std::size_t offset)
{
    requireText(value, "string value");
    std::size_t n = std::strlen(value);
    setArray(name, TYPE_BYTE_ARRAY, length, offset);
    // The array is announced as length bytes, so either branch sends exactly that many. For "abc",
    // length 8 sends 3 characters and 5 zeros; length 4 takes the other branch and sends the text
    // with its own terminator; length 2 sends "ab".
    if (n + 1 < length) {
        // The text, then zero padding up to length bytes.
        stream->write(value, n);
        // Padding goes out in blocks of at most 4096 bytes: 5000 zeros are written as 4096 and
        // 904.
        for (std::size_t left = length - n; left != 0;) {
            std::size_t take = std::min(left, sizeof(zeros));
            stream->write(zeros, take);
            left -= take;
        }
    } else {
        stream->write(value, length);
    }
    stream->flush();
    checkResult(false);
}

// ---- services ----------------------------------------------------------------------

void XPlane::getVersions(int& first, int& second, int& third)
{
    checkStream();
    putU8(*stream, COMMAND_GET_VERSIONS);
    stream->flush();
    checkResult(false);
    // The three values go straight into the caller's variables; they can be relied on only if the
    // checkStream() below does not throw.
    stream->read(&first, 4);
    stream->read(&second, 4);
    stream->read(&third, 4);
    checkStream();
}

void XPlane::reloadPlugins()
{
    checkStream();
    putU8(*stream, COMMAND_RELOAD_PLUGINS);
    stream->flush();
    checkResult(false);
}

void XPlane::saveSituation(const char* path)
{
    requireText(path, "situation path");
    checkStream();
    putU8(*stream, COMMAND_SAVE_SITUATION);
    putText(*stream, path);
    stream->flush();
    checkResult(false);
}

void XPlane::showMessage(const char* message, float duration)
{
    requireText(message, "message");
    checkStream();
    putU8(*stream, COMMAND_SHOW_MESSAGE);
    putText(*stream, message);
    // The duration follows the text as a raw 4-byte float.
    stream->write(&duration, 4);
    stream->flush();
    checkResult(false);
}

void XPlane::registerHotkeys(const unsigned short* codes, std::size_t length)
{
    requireBuffer(codes, length, "hotkey codes");
    // Has to precede putCount(), which narrows to int32 without a check of its own.
    requireWireCount(length, "hotkey count");
    checkStream();
    putU8(*stream, COMMAND_REGISTER_HOTKEYS);
    putCount(*stream, length);
    stream->write(codes, length * sizeof(unsigned short));
    stream->flush();
    checkResult(false);
}

void XPlane::queryHotkeys(unsigned char* states, std::size_t length)
{
    requireBuffer(states, length, "hotkey states");
    checkStream();
    putU8(*stream, COMMAND_QUERY_HOTKEYS);
    stream->flush();
    checkResult(false);
    std::uint32_t count = 0;
    stream->read(&count, 4);
    checkStream();
    // The request carries no length, so the plugin alone decides how many states it sends. With
    // length 5, a count of 3 reads 3 and zeroes 2, while a count of 8 reads 5 and skips 3 to keep
    // the stream in step.
    if (count < length) {
        stream->read(states, count);
        std::memset(states + count, 0, length - count);
    } else {
        stream->read(states, length);
        stream->skip(count - length);
    }
    checkStream();
}

void XPlane::unregisterHotkeys()
{
    checkStream();
    putU8(*stream, COMMAND_UNREGISTER_HOTKEYS);
    stream->flush();
    checkResult(false);
}

// ---- extensions: time limit ---------------------------------------------------------

void XPlane::setTimeout(std::chrono::milliseconds limit)
{
    // Tested before the assignment, so a rejected limit leaves the former one in force.
    if (limit.count() < 0)
        throw std::invalid_argument("tarvo: time limit is negative");
    timeout = limit;
    if (socket)
        socket->setWaitLimit(waitLimit());
}

// Converts the limit to the int that the waits take, with -1 for no limit. 0 gives -1, 250 gives
// 250, and 3000000000 is capped at INT_MAX rather than overflowing.
int XPlane::waitLimit() const
{
    if (timeout.count() == 0)
        return -1;
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
}

std::chrono::steady_clock::time_point XPlane::startConnecting(nubo::io::BufferedStream& candidate) const
{
    int limit = waitLimit();
    candidate.setWaitLimit(limit);
    // Without a limit this is simply the present moment; awaitConnect() then ignores it, as it
    // tests timeout before looking at the deadline.
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(limit < 0 ? 0 : limit);
}

void XPlane::awaitConnect(const nubo::io::BufferedStream& candidate, std::chrono::steady_clock::time_point deadline)
{
    int wait = -1;
    if (timeout.count() != 0) {
        // Rounded up so that a remainder of 0.4 ms still waits 1 ms; rounding down would give 0
        // and report a timeout too early. The remainder is computed afresh each round, so repeated
        // wakeups do not extend the total.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw IOException(candidate.timedOutError());
        wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    }
    waiter.wait(wait);
    if (waiter.getErrorCode() != 0)
        throw IOException(waiter.getErrorCode());
    // A wait that ran out is seen on the next round, once connect() had its
    // last look.
}

// ---- batch registry ------------------------------------------------------------------

MultiGetter& XPlane::createMultiGetter()
{
    std::unique_ptr<MultiGetter> buffer(new MultiGetter(*this));
    // The unique_ptr keeps ownership until the set has the pointer, so a failing insert does not
    // leak the batch.
    multiBuffers.insert(buffer.get());
    return *buffer.release();
}

MultiSetter& XPlane::createMultiSetter()
{
    std::unique_ptr<MultiSetter> buffer(new MultiSetter(*this));
    multiBuffers.insert(buffer.get());
    return *buffer.release();
}

bool XPlane::destroyMultiBuffer(MultiBuffer& buffer)
{
    // Looks the batch up by address alone, so a batch of another connection object is not touched.
    auto found = multiBuffers.find(&buffer);
    if (found == multiBuffers.end())
        return false;
    // Removed first, so the set never holds a pointer to a deleted batch. The caller's reference
    // is invalid once this returns true.
    multiBuffers.erase(found);
    delete &buffer;
    return true;
}

} // namespace tarvo
