#pragma once

namespace nubo {
namespace io {
namespace windows {

// Starts Winsock for the whole process on first use (thread-safely, once)
// and releases it at exit. Returns 0, or the code WSAStartup failed with.
unsigned long startWinsock();

// Whether Winsock was started, without starting it.
bool winsockStarted();

} // namespace windows
} // namespace io
} // namespace nubo
