#pragma once

// Checks of a caller's arguments, shared by the object interface and the
// flat one, which turn a failed check into its own kind of error.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarvo {
namespace detail {

constexpr std::size_t maxWireCount = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

inline void requireText(const char* text, const char* what)
{
    if (text == nullptr)
        throw std::invalid_argument(std::string("tarvo: ") + what + " is null");
}

inline void requireBuffer(const void* buffer, std::size_t length, const char* what)
{
    if (buffer == nullptr && length != 0)
        throw std::invalid_argument(std::string("tarvo: ") + what + " is null with a non-zero length");
}

inline void requireWireCount(std::size_t value, const char* what)
{
    if (value > maxWireCount)
        throw std::out_of_range(std::string("tarvo: ") + what + " does not fit the 32-bit wire field");
}

} // namespace detail
} // namespace tarvo
