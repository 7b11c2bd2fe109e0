#pragma once

// Loopback endpoints for the tests and the benchmark: TCP on 127.0.0.1 and
// the local channel (the abstract Unix namespace on Linux, a named pipe on
// Windows), made the same way by every peer and raw client that talks below
// the library. LoopbackPosix.cpp and LoopbackWindows.cpp are the two halves.
// Sockets are kept from child processes. A failure returns noSocket (or
// INVALID_HANDLE_VALUE) and leaves the system's error code as the call set
// it (errno, WSAGetLastError or GetLastError).

#include <string>

#ifdef _WIN32
#  include <winsock2.h>
#  include <windows.h>
#else
#  include <netinet/in.h>
#  include <sys/socket.h>
#  include <sys/un.h>
#endif

namespace tarvo {
namespace loopback {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket noSocket = INVALID_SOCKET;
#else
using Socket = int;
constexpr Socket noSocket = -1;
#endif

// Starts the socket interface for as long as the process runs where the
// system wants that (Winsock); nothing to do on POSIX.
void useSockets();
void closeSocket(Socket s);

// A TCP socket bound to 127.0.0.1 at a port of the system's choice, returned
// in port: listening with the backlog given, or bound only (connecting to
// it is then refused while nobody else can take the port).
Socket listenTcp(unsigned short& port, int backlog);
Socket bindTcp(unsigned short& port);
// 127.0.0.1 at port.
sockaddr_in loopbackAt(unsigned short port);
// Connected to 127.0.0.1:port. On POSIX, typeFlags join the socket type
// (SOCK_NONBLOCK: a connect under way counts as made).
Socket connectTcp(unsigned short port, int typeFlags = 0);

#ifdef _WIN32
// "\\.\pipe\NAME"
std::string pipePath(const std::string& channel);
// The client end of the channel's pipe, opened with the flags given (as
// CreateFile takes them); waits up to waitMs whenever every instance is
// busy.
HANDLE connectLocal(const std::string& channel, DWORD waitMs, DWORD flags = 0);
#else
// The abstract-namespace address of the channel; returns its length.
socklen_t localAddress(const std::string& channel, sockaddr_un& address);
// As listenTcp and bindTcp.
Socket listenLocal(const std::string& channel, int backlog);
Socket bindLocal(const std::string& channel);
// As connectTcp.
Socket connectLocal(const std::string& channel, int typeFlags = 0);
#endif

} // namespace loopback
} // namespace tarvo
