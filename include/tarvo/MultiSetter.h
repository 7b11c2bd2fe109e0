// SPDX-License-Identifier: MIT
/// @file MultiSetter.h
/// @brief tarvo::MultiSetter, a batch written in one exchange.
#pragma once

#include "Export.h"
#include "MultiBuffer.h"

namespace tarvo {

/// Writes the values of its value buffer to all its datarefs in one exchange.
///
/// Made by XPlane::createMultiSetter(), which owns it; see MultiBuffer for
/// defining, executing and reading the values.
class TARVO_API MultiSetter : public MultiBuffer {
public:
    /// For XPlane::createMultiSetter(). A batch made directly is not the object's:
    /// it is neither registered again on connect nor destroyed with it.
    explicit MultiSetter(XPlane& xplane);
    ~MultiSetter() override;

    /// @cond INTERNAL
protected:
    void doExecute() override;
    void doExecuteUnregistered() override;
    /// @endcond
};

} // namespace tarvo
