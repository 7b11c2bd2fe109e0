// SPDX-License-Identifier: MIT
/// @file MultiGetter.h
/// @brief tarvo::MultiGetter, a batch read in one exchange.
#pragma once

#include "Export.h"
#include "MultiBuffer.h"

namespace tarvo {

/// Reads all its datarefs into the value buffer in one exchange.
///
/// Made by XPlane::createMultiGetter(), which owns it; see MultiBuffer for
/// defining, executing and reading the values.
class TARVO_API MultiGetter : public MultiBuffer {
public:
    /// For XPlane::createMultiGetter(). A batch made directly is not the object's:
    /// it is neither registered again on connect nor destroyed with it.
    explicit MultiGetter(XPlane& xplane);
    ~MultiGetter() override;

    /// @cond INTERNAL
    // Reads the values of a successful reply straight into the value buffer.
    void readValues();

protected:
    void doExecute() override;
    void doExecuteUnregistered() override;
    /// @endcond
};

} // namespace tarvo
