#pragma once

// The operating-system half of the transport: everything the portable code
// needs from the system, and nothing else. posix/ and windows/ each implement
// all of it.

#include "nubo/io/Native.h"
#include "nubo/io/Sockets.h"
#include "nubo/io/Waiter.h"

#include <cstddef>
#include <string>

namespace nubo {
namespace io {
namespace detail {

// Where a connect attempt stands.
enum class Progress {
    Done,    // connected, checked and in blocking mode
    Pending, // not yet, no error: wait as told, then try again
    Failed   // error holds the code
};

// Time limits: limitMs < 0 waits as long as it takes; otherwise each single
// wait for the peer gives up after limitMs with timedOutErrorCode().

// Opens, or goes on opening, the local channel called name. handle is the
// stream's handle (invalidHandle at first) and is updated. On Pending with a
// valid handle, wait for it to turn writable; with none, simply try again.
// limitMs bounds a wait the system makes inside the call (a full backlog).
Progress openLocal(const std::string& name, NativeHandle& handle, int limitMs, unsigned long& error);

// A TCP socket, non-blocking, not inherited by child processes, TCP_NODELAY.
NativeHandle openTCP(unsigned long& error);
// Starts connecting; on Pending wait for writability and call finishConnect.
Progress startConnect(NativeHandle handle, const in_addr& address, unsigned short port,
                      unsigned long& error);
// Whether the connect under way has finished; Pending means wait again.
Progress finishConnect(NativeHandle handle, unsigned long& error);

// Makes the network usable for this process; 0 or the error code.
unsigned long startNetwork();

// Dotted quad, or a host name resolved to its first IPv4 address: 0, or the
// code (noAddressErrorCode() for a name that names no IPv4 host, EAGAIN or
// WSATRY_AGAIN for a resolver that could not answer now). The one part of
// the contract that is the same everywhere (Resolve.cpp). The system's
// resolver keeps no time limit of ours.
unsigned long parseIPv4(const std::string& text, in_addr& address);

// Waits for the events; sets each one's fired flag. Returns the number that
// fired, 0 on time-out, -1 on failure with error set. count is never 0.
int waitEvents(Event* const* events, std::size_t count, int timeoutMs, unsigned long& error);

// Puts the time limit of a connected handle in force (limitMs < 0: none), so
// that sendAll and receiveAtLeast keep it; a reply already waiting still
// costs one receive. 0 or the OS error code.
unsigned long setLimited(NativeHandle handle, int limitMs);

// Sends the first block, then the second (which may be empty), completely.
// Returns 0 or the OS error code.
unsigned long sendAll(NativeHandle handle, const unsigned char* first, std::size_t firstLength,
                      const unsigned char* second, std::size_t secondLength, int limitMs);

// Receives at least min and at most max bytes. Returns the number received;
// on failure sets error (the peer closing is a connection reset).
std::size_t receiveAtLeast(NativeHandle handle, unsigned char* buffer, std::size_t min,
                           std::size_t max, int limitMs, unsigned long& error);

void closeNative(NativeHandle handle);

// The code for a time limit that ran out, over the local channel or TCP.
unsigned long timedOutErrorCode(bool localChannel);
// The code for a reply that cannot be parsed safely.
unsigned long protocolErrorCode();
// Memory ran out while a reply was being taken in.
unsigned long outOfMemoryErrorCode();
// The code for an address that names nothing to connect to.
unsigned long noAddressErrorCode();

} // namespace detail
} // namespace io
} // namespace nubo
