#pragma once

// The operating-system half of the transport. Each platform implements these
// in its own folder; everything above them is portable.

#include "nubo/io/Native.h"

#include <cstddef>

namespace nubo {
namespace io {
namespace detail {

void closeNative(NativeHandle handle);

// Sends the first block, then the second (which may be empty), completely.
// Returns 0 or the OS error code.
unsigned long sendAll(NativeHandle handle, const unsigned char* first, std::size_t firstLength,
                      const unsigned char* second, std::size_t secondLength);

// Receives at least min and at most max bytes. Returns the number received;
// on failure sets error (the peer closing is a connection reset).
std::size_t receiveAtLeast(NativeHandle handle, unsigned char* buffer, std::size_t min,
                           std::size_t max, unsigned long& error);

// The code for a reply that cannot be parsed safely.
unsigned long protocolErrorCode();

} // namespace detail
} // namespace io
} // namespace nubo
