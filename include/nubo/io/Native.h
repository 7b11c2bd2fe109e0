// SPDX-License-Identifier: MIT
/// @file Native.h
#pragma once

#include <cstdint>

namespace nubo {
namespace io {

#if defined(_WIN32)
/// The operating system's name for an open socket or pipe.
using NativeHandle = std::uintptr_t;
/// No handle.
constexpr NativeHandle invalidHandle = ~static_cast<std::uintptr_t>(0);
#else
/// The operating system's name for an open socket or pipe.
using NativeHandle = int;
/// No handle.
constexpr NativeHandle invalidHandle = -1;
#endif

} // namespace io
} // namespace nubo
