#pragma once

#include "Export.h"
#include "MultiBuffer.h"

namespace tarvo {

// Reads all its datarefs into the value buffer in one exchange.
class TARVO_API MultiGetter : public MultiBuffer {
public:
    explicit MultiGetter(XPlane& xplane);
    ~MultiGetter() override;

    // Reads the values of a successful reply straight into the value buffer.
    void readValues();

protected:
    void doExecute() override;
    void doExecuteUnregistered() override;
};

} // namespace tarvo
