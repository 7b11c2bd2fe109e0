#pragma once

// The IPv4 address the stand-in listens on, from an address or a host name.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <string>

namespace tarvo {
namespace sim {

// Throws std::runtime_error for text that names no IPv4 address. On Windows,
// Winsock must be started first.
in_addr resolveBindAddress(const std::string& host);

} // namespace sim
} // namespace tarvo
