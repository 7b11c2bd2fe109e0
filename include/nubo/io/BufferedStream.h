// SPDX-License-Identifier: MIT
/// @file BufferedStream.h
#pragma once

#include "nubo/io/Export.h"
#include "nubo/io/Native.h"
#include "nubo/io/Waiter.h"

#include <cstddef>
#include <cstring>
#include <memory>

namespace nubo {
namespace io {

/// A block of the caller's memory for BufferedStream::writeParts().
struct Piece {
    const void* data;   ///< The first byte; it must stay valid until the call returns.
    std::size_t length; ///< Bytes from data on; 0 is allowed and sends nothing.
};

/// A connected (or connecting) channel with a read and a write buffer.
///
/// The error code is sticky: once an operation fails, every later one fails at
/// once without touching the channel. The small-transfer paths are inline so
/// that a request built field by field costs a few copies, not calls.
class NUBO_API BufferedStream {
public:
    /// Not connected yet; @p waiter must outlive the stream.
    BufferedStream(Waiter& waiter, std::size_t readBufferSize, std::size_t writeBufferSize);
    virtual ~BufferedStream();
    BufferedStream(const BufferedStream&) = delete;
    BufferedStream& operator=(const BufferedStream&) = delete;

    /// The waiter the stream waits through.
    Waiter& getWaiter() const { return waiter; }
    /// The system's handle, or invalidHandle before connecting.
    NativeHandle getHandle() const { return handle; }
    /// The system's code of the first failure, or 0 while healthy.
    unsigned long getErrorCode() const { return errorCode; }

    /// Marks the stream failed with code unless it already failed.
    void fail(unsigned long code)
    {
        if (errorCode == 0)
            errorCode = code;
    }

    /// Queues bytes for sending; a block at least as large as the buffer goes
    /// straight from the caller's memory.
    bool write(const void* data, std::size_t length)
    {
        if (errorCode != 0)
            return false;
        if (length <= writeCapacity - writeEnd) {
            if (length != 0)
                std::memcpy(writeBuffer.get() + writeEnd, data, length);
            writeEnd += length;
            return true;
        }
        return writeSlow(static_cast<const unsigned char*>(data), length);
    }

    /// Sends what is queued and then the pieces, straight from the caller's
    /// memory and without copying them, blocking until the channel took it
    /// all: one gathered send where the system takes that many blocks at once
    /// (63 pieces on Linux and Windows), and no heap allocation.
    bool writeParts(const Piece* pieces, std::size_t count);

    /// Sends everything queued, blocking until the channel took it.
    bool flush()
    {
        if (errorCode != 0)
            return false;
        return writeEnd == 0 || flushSlow();
    }

    /// Blocks until exactly length bytes are in dest; a large read goes
    /// straight into dest.
    bool read(void* dest, std::size_t length)
    {
        if (errorCode != 0)
            return false;
        if (length <= readEnd - readPos) {
            if (length != 0)
                std::memcpy(dest, readBuffer.get() + readPos, length);
            readPos += length;
            return true;
        }
        return readSlow(static_cast<unsigned char*>(dest), length);
    }

    /// Copies up to length bytes that are already buffered, without waiting;
    /// returns how many (0 on a failed stream).
    std::size_t readBuffered(void* dest, std::size_t length)
    {
        if (errorCode != 0)
            return 0;
        std::size_t n = length < readEnd - readPos ? length : readEnd - readPos;
        if (n != 0)
            std::memcpy(dest, readBuffer.get() + readPos, n);
        readPos += n;
        return n;
    }

    /// Reads and drops length bytes.
    bool skip(std::size_t length);

    /// A time limit for each wait for the peer, in milliseconds (< 0, the
    /// default: none). It bounds the blocking system call of a connect, and
    /// every wait of a transfer for the channel to take or deliver bytes; a
    /// transfer that keeps moving is never cut off. An expired limit fails the
    /// stream with timedOutError(). False, failing the stream, when the
    /// channel cannot be switched.
    bool setWaitLimit(int limitMs);
    /// The limit set by setWaitLimit().
    int getWaitLimit() const { return waitLimitMs; }
    /// ETIMEDOUT; on Windows WSAETIMEDOUT over TCP, ERROR_TIMEOUT over a pipe.
    unsigned long timedOutError() const;

    /// @cond INTERNAL
protected:
    /// The connectors call this once the channel is open.
    void setHandle(NativeHandle h) { handle = h; }
    /// And this once it is connected, to put the time limit in force.
    bool applyWaitLimit();
    /// Set by a local channel's constructor.
    bool localChannel = false;
    void closeHandle();

    /// A connect under way: the waiter wakes when the handle turns writable.
    void awaitWritable();
    /// Whether a connect was under way; stops waiting for it either way.
    bool stopAwaiting();

private:
    bool putLimitInForce();
    bool writeSlow(const unsigned char* data, std::size_t length);
    bool flushSlow();
    bool readSlow(unsigned char* dest, std::size_t length);
    /// Receives at least min bytes into the (empty) read buffer.
    bool fill(std::size_t min);

    Waiter& waiter;
    NativeHandle handle = invalidHandle;
    unsigned long errorCode = 0;
    int waitLimitMs = -1;
    Event connectEvent;
    bool awaiting = false;

    std::unique_ptr<unsigned char[]> readBuffer;
    std::size_t readCapacity;
    std::size_t readPos = 0;
    std::size_t readEnd = 0;

    std::unique_ptr<unsigned char[]> writeBuffer;
    std::size_t writeCapacity;
    std::size_t writeEnd = 0;
    /// @endcond
};

} // namespace io
} // namespace nubo
