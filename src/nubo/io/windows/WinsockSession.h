#pragma once

namespace nubo {
namespace io {
namespace windows {

// Starts Winsock for the whole process on first use (thread-safely, once);
// it is never released (see WinsockSession.cpp). Returns 0, or the code
// WSAStartup failed with.
unsigned long startWinsock();

} // namespace windows
} // namespace io
} // namespace nubo
