// SPDX-License-Identifier: MIT
/// @file BlockingStream.h
#pragma once

#include "nubo/io/BufferedStream.h"
#include "nubo/io/Export.h"
#include "nubo/io/Waiter.h"

#include <cstddef>

namespace nubo {
namespace io {

/// Blocking request/reply I/O over a connected BufferedStream. Registers its
/// event with the stream's waiter for as long as it lives.
class NUBO_API BlockingStream {
public:
    /// Over @p stream, which must outlive it.
    explicit BlockingStream(BufferedStream& stream);
    ~BlockingStream();
    BlockingStream(const BlockingStream&) = delete;
    BlockingStream& operator=(const BlockingStream&) = delete;

    /// @name The stream's operations
    /// As BufferedStream's of the same names: false (or 0) once the stream
    /// has failed, and the failure is kept.
    ///@{

    /// See BufferedStream::write().
    bool write(const void* data, std::size_t length) { return stream.write(data, length); }
    /// See BufferedStream::flush().
    bool flush() { return stream.flush(); }
    /// See BufferedStream::read().
    bool read(void* dest, std::size_t length) { return stream.read(dest, length); }
    /// See BufferedStream::readBuffered().
    std::size_t readBuffered(void* dest, std::size_t length) { return stream.readBuffered(dest, length); }
    /// See BufferedStream::skip().
    bool skip(std::size_t length) { return stream.skip(length); }
    /// See BufferedStream::getErrorCode().
    unsigned long getErrorCode() const { return stream.getErrorCode(); }
    /// See BufferedStream::fail().
    void fail(unsigned long code) { stream.fail(code); }
    ///@}

    /// @cond INTERNAL
protected:
    BufferedStream& stream;

private:
    Event event;
    /// @endcond
};

} // namespace io
} // namespace nubo
