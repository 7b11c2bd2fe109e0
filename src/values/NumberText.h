#pragma once

// Numbers from text as a user types them, read the same way by the tool's
// command line and the stand-in's console. Each takes the whole text or
// nothing: "1.5x" and "" are no numbers.

#include <string>

namespace tarvo {
namespace values {

// Decimal, or hexadecimal after 0x or 0X, with an optional sign. False for
// anything else or a value beyond long long.
bool parseInteger(const std::string& text, long long& value);

// Decimal with an optional sign, fraction and exponent (1.5, -2e3). False
// for anything else, for inf and nan, and for a value beyond double.
bool parseReal(const std::string& text, double& value);

// Whether value stays finite as a float.
bool fitsFloat(double value);

} // namespace values
} // namespace tarvo
