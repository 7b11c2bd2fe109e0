/*
 * Moves bytes between a native handle and two buffers. Slow writes and flushes both end in
 * writeParts, which sends the queue and any new blocks together; reads and skips use up the read
 * buffer before fill receives more. Connectors park the stream on its Waiter with awaitWritable
 * and take it off with stopAwaiting, whose result tells them whether it was parked.
 */
#include "nubo/io/BufferedStream.h"

#include "nubo/io/detail/Platform.h"

#include <algorithm>

namespace nubo {
namespace io {

namespace {
// With a capacity of 0, skip would ask fill for 0 bytes and loop without end.
std::size_t atLeastOne(std::size_t n) { return n == 0 ? 1 : n; }
} // namespace

BufferedStream::BufferedStream(Waiter& w, std::size_t readBufferSize, std::size_t writeBufferSize)
    : waiter(w),
      readBuffer(new unsigned char[atLeastOne(readBufferSize)]),
      readCapacity(atLeastOne(readBufferSize)),
      writeBuffer(new unsigned char[atLeastOne(writeBufferSize)]),
      writeCapacity(atLeastOne(writeBufferSize))
{
}

BufferedStream::~BufferedStream()
{
    // The waiter holds a pointer to connectEvent, so it must be withdrawn before the handle closes
    // and the stream goes. The waiter has to outlive the stream.
    stopAwaiting();
    closeHandle();
}

void BufferedStream::awaitWritable()
{
    connectEvent.handle = handle;
    connectEvent.interest = Event::Writable;
    waiter.add(connectEvent);
    awaiting = true;
}

bool BufferedStream::stopAwaiting()
{
    if (!awaiting)
        return false;
    waiter.remove(connectEvent);
    awaiting = false;
    return true;
}

void BufferedStream::closeHandle()
{
    if (handle != invalidHandle) {
        detail::closeNative(handle);
        handle = invalidHandle;
    }
}

bool BufferedStream::setWaitLimit(int limitMs)
{
    // Negative limits all become -1, so going from -1 to -5 counts as no change.
    limitMs = limitMs < 0 ? -1 : limitMs;
    bool changes = limitMs != waitLimitMs;
    waitLimitMs = limitMs;
    // Not connected yet: the connector puts the limit in force when it is.
    if (!changes || awaiting || handle == invalidHandle)
        return true;
    return putLimitInForce();
}

// A connected handle without a limit is left as the connector made it.
bool BufferedStream::applyWaitLimit() { return waitLimitMs < 0 || putLimitInForce(); }

bool BufferedStream::putLimitInForce()
{
    if (errorCode != 0)
        return false;
    unsigned long error = detail::setLimited(handle, waitLimitMs);
    if (error != 0) {
        fail(error);
        return false;
    }
    return true;
}

unsigned long BufferedStream::timedOutError() const { return detail::timedOutErrorCode(localChannel); }

bool BufferedStream::writeParts(const Piece* pieces, std::size_t count)
{
    if (errorCode != 0)
        return false;
    // What is queued and the new blocks leave together, without copying the blocks.
    unsigned long error = detail::sendParts(handle, writeBuffer.get(), writeEnd, pieces, count, waitLimitMs);
    // The queue is emptied even when the send failed.
    writeEnd = 0;
    if (error != 0) {
        fail(error);
        return false;
    }
    return true;
}

bool BufferedStream::writeSlow(const unsigned char* data, std::size_t length)
{
    Piece block{data, length};
    return writeParts(&block, 1);
}

bool BufferedStream::flushSlow() { return writeParts(nullptr, 0); }

// Overwrites the buffer from its start, so its bytes must be used up first. min may not exceed
// readCapacity; on failure the buffer is left empty.
bool BufferedStream::fill(std::size_t min)
{
    unsigned long error = 0;
    std::size_t n = detail::receiveAtLeast(handle, readBuffer.get(), min, readCapacity, waitLimitMs, error);
    readPos = 0;
    readEnd = error == 0 ? n : 0;
    if (error != 0) {
        fail(error);
        return false;
    }
    return true;
}

// length must not be below what is buffered, or the subtraction wraps. With capacity 4096, 100
// bytes buffered and length 300, it copies 100, fills with at least 200, copies those and leaves
// readPos at 200.
bool BufferedStream::readSlow(unsigned char* dest, std::size_t length)
{
    std::size_t available = readEnd - readPos;
    if (available != 0)
        std::memcpy(dest, readBuffer.get() + readPos, available);
    dest += available;
    length -= available;
    readPos = readEnd = 0;

    // Too big to gain from buffering: received straight into dest, with min equal to max so that
    // nothing past the request is taken.
    if (length >= readCapacity) {
        unsigned long error = 0;
        detail::receiveAtLeast(handle, dest, length, length, waitLimitMs, error);
        if (error != 0) {
            fail(error);
            return false;
        }
        return true;
    }
    if (!fill(length))
        return false;
    std::memcpy(dest, readBuffer.get(), length);
    readPos = length;
    return true;
}

bool BufferedStream::skip(std::size_t length)
{
    while (errorCode == 0) {
        std::size_t take = std::min(length, readEnd - readPos);
        readPos += take;
        length -= take;
        if (length == 0)
            return true;
        if (!fill(std::min(length, readCapacity)))
            return false;
    }
    return false;
}

} // namespace io
} // namespace nubo
