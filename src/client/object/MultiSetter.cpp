#include "MultiSetter.h"

#include "Protocol.h"
#include "XPlane.h"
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
    for (std::size_t i = 0; i < dataRefs.size(); ++i)
        std::memcpy(form.bytes.data() + form.valueAt[i], area(dataRefs[i]), dataRefs[i].getSize());
    nubo::io::DataStream& s = *xplane.stream;
    putU8(s, COMMAND_SET_MULTI);
    s.write(form.bytes.data(), form.bytes.size());
    s.flush();
    xplane.checkResult(true);
}

} // namespace tarvo
