#pragma once

#include <cstdint>

namespace nubo {
namespace io {

// The operating system's name for an open socket or pipe.
#if defined(_WIN32)
using NativeHandle = std::uintptr_t;
constexpr NativeHandle invalidHandle = ~static_cast<std::uintptr_t>(0);
#else
using NativeHandle = int;
constexpr NativeHandle invalidHandle = -1;
#endif

} // namespace io
} // namespace nubo
