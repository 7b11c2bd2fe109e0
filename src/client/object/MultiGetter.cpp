#include <tarvo/MultiGetter.h>

#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>
#include "detail/Wire.h"

#include <algorithm>
#include <cstring>

namespace tarvo {

using namespace detail;

MultiGetter::MultiGetter(XPlane& x) : MultiBuffer(x, COMMAND_REGISTER_GET_MULTI, COMMAND_UNREGISTER_GET_MULTI) {}

MultiGetter::~MultiGetter() = default;

void MultiGetter::doExecute()
{
    xplane.checkStream();
    nubo::io::DataStream& s = *xplane.stream;
    putU8(s, COMMAND_EXECUTE_GET_MULTI);
    putI32(s, registrationID);
    s.flush();
    xplane.checkResult(true);
    readValues();
}

void MultiGetter::doExecuteUnregistered()
{
    xplane.checkStream();
    writeSpec(COMMAND_GET_MULTI);
    readValues();
}

void MultiGetter::readValues()
{
    nubo::io::DataStream& s = *xplane.stream;
    unsigned char* values = data.get();
    for (const Span& span : spans) {
        xplane.checkStream();
        if (!span.array) {
            // Take what is buffered for the whole run in one copy. Where the
            // buffer runs dry, go on entry by entry, so that the bytes stored
            // and the waits made are those of reading them one by one.
            std::size_t at = span.begin + s.readBuffered(values + span.begin, span.end - span.begin);
            std::size_t i = span.first;
            while (at < span.end) {
                while (dataRefs[i].dataOffset + elementSize(dataRefs[i].type) <= at)
                    ++i;
                std::size_t entryEnd = dataRefs[i].dataOffset + elementSize(dataRefs[i].type);
                // A failed read stores nothing: what did not arrive reads as zero.
                if (!s.read(values + at, entryEnd - at))
                    std::memset(values + at, 0, entryEnd - at);
                at = entryEnd;
                if (at < span.end) {
                    xplane.checkStream();
                    at += s.readBuffered(values + at, span.end - at);
                }
            }
            continue;
        }
        const DataRef& ref = dataRefs[span.first];
        std::int32_t count = 0;
        s.read(&count, 4);
        xplane.checkStream();
        if (count < 0)
            xplane.failProtocol();
        std::size_t size = elementSize(ref.type);
        std::size_t stored = std::min(static_cast<std::size_t>(count), ref.length);
        s.read(area(ref), stored * size);
        if (static_cast<std::size_t>(count) > stored)
            s.skip((static_cast<std::size_t>(count) - stored) * size);
    }
    xplane.checkStream();
}

} // namespace tarvo
