#pragma once

// What each system's half gives the shared part of the loopback module.

#include "loopback/Loopback.h"

namespace tarvo {
namespace loopback {
namespace detail {

// A TCP socket kept from child processes; typeFlags as for connectTcp.
Socket tcpSocket(int typeFlags);
// Closes s keeping the error that made the caller give up; returns noSocket.
Socket failed(Socket s);

} // namespace detail
} // namespace loopback
} // namespace tarvo
