#pragma once

#include "nubo/io/BufferedStream.h"
#include "nubo/io/Export.h"
#include "nubo/io/Waiter.h"

#include <cstddef>

namespace nubo {
namespace io {

// Blocking request/reply I/O over a connected BufferedStream. Registers its
// event with the stream's waiter for as long as it lives.
class NUBO_API BlockingStream {
public:
    explicit BlockingStream(BufferedStream& stream);
    ~BlockingStream();
    BlockingStream(const BlockingStream&) = delete;
    BlockingStream& operator=(const BlockingStream&) = delete;

    bool write(const void* data, std::size_t length) { return stream.write(data, length); }
    bool flush() { return stream.flush(); }
    bool read(void* dest, std::size_t length) { return stream.read(dest, length); }
    std::size_t readBuffered(void* dest, std::size_t length) { return stream.readBuffered(dest, length); }
    bool skip(std::size_t length) { return stream.skip(length); }

    unsigned long getErrorCode() const { return stream.getErrorCode(); }
    void fail(unsigned long code) { stream.fail(code); }

protected:
    BufferedStream& stream;

private:
    Event event;
};

} // namespace io
} // namespace nubo
