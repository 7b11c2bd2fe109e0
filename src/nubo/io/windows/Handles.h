#pragma once

// Pipes and sockets share NativeHandle. A pipe's handle is stored with its
// lowest bit set: kernel handles are multiples of four, so the bit is free,
// and it tells the two apart without asking the system on every call.

#include "nubo/io/Native.h"

#include <winsock2.h>
#include <windows.h>

namespace nubo {
namespace io {
namespace windows {

constexpr NativeHandle pipeTag = 1;

inline bool isPipe(NativeHandle h) { return h != invalidHandle && (h & pipeTag) != 0; }
inline HANDLE pipeOf(NativeHandle h) { return reinterpret_cast<HANDLE>(h & ~pipeTag); }
inline NativeHandle fromPipe(HANDLE h) { return reinterpret_cast<NativeHandle>(h) | pipeTag; }
inline SOCKET socketOf(NativeHandle h) { return static_cast<SOCKET>(h); }

} // namespace windows
} // namespace io
} // namespace nubo
