#include <tarvo/MultiSetter.h>

#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>
#include "detail/Wire.h"

#include <cstring>

namespace tarvo {

using namespace detail;

MultiSetter::MultiSetter(XPlane& x) : MultiBuffer(x, COMMAND_REGISTER_SET_MULTI, COMMAND_UNREGISTER_SET_MULTI) {}

MultiSetter::~MultiSetter() = default;

void MultiSetter::doExecute()
{
    xplane.checkStream();
    nubo::io::DataStream& s = *xplane.stream;
    putU8(s, COMMAND_EXECUTE_SET_MULTI);
    putI32(s, registrationID);
    // The write form is the areas in order, so each span leaves in one piece.
    for (const Span& span : spans)
        s.write(data.get() + span.begin, span.end - span.begin);
    s.flush();
    xplane.checkResult(true);
}

void MultiSetter::doExecuteUnregistered()
{
    requireSendable();
    xplane.checkStream();
    // Each value follows its own entry, not the whole specification.
    Encoded& form = encoded(true);
    form.bytes[0] = COMMAND_SET_MULTI;
    unsigned char* out = form.bytes.data();
    const unsigned char* in = data.get();
    for (const Encoded::Value& v : form.values) {
        // Most entries are 4-byte scalars: a fixed-size copy is a move, not a call.
        if (v.size == 4)
            std::memcpy(out + v.at, in + v.from, 4);
        else
            std::memcpy(out + v.at, in + v.from, v.size);
    }
    nubo::io::DataStream& s = *xplane.stream;
    s.write(form.bytes.data(), form.bytes.size());
    s.flush();
    xplane.checkResult(true);
}

} // namespace tarvo
