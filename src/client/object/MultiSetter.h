#pragma once

#include "Export.h"
#include "MultiBuffer.h"

namespace tarvo {

// Writes the values of its value buffer to all its datarefs in one exchange.
class TARVO_API MultiSetter : public MultiBuffer {
public:
    explicit MultiSetter(XPlane& xplane);
    ~MultiSetter() override;

protected:
    void doExecute() override;
    void doExecuteUnregistered() override;
};

} // namespace tarvo
