/*
 * Keeps a readability event in the stream's waiter from construction until destruction, so the
 * stream must outlive it.
 */
#include "nubo/io/BlockingStream.h"

namespace nubo {
namespace io {

BlockingStream::BlockingStream(BufferedStream& s) : stream(s)
{
    event.handle = stream.getHandle();
    event.interest = Event::Readable;
    stream.getWaiter().add(event);
}

BlockingStream::~BlockingStream() { stream.getWaiter().remove(event); }

} // namespace io
} // namespace nubo
