#pragma once

// The system's error codes the transport reports, for tests that run on
// both Linux and Windows.

#include "support/ScriptedPeer.h"

#if defined(_WIN32)
#  include <winsock2.h>
#  include <windows.h>
#else
#  include <cerrno>
#endif

namespace tarvo {
namespace test {
namespace codes {

#if defined(_WIN32)
constexpr unsigned long protocol = ERROR_INVALID_DATA;
constexpr unsigned long closedTCP = WSAECONNRESET;
constexpr unsigned long closedLocal = ERROR_BROKEN_PIPE;
constexpr unsigned long refusedTCP = WSAECONNREFUSED;
constexpr unsigned long unservedLocal = ERROR_FILE_NOT_FOUND;
constexpr unsigned long nameTooLong = ERROR_FILENAME_EXCED_RANGE;
constexpr unsigned long noAddress = WSAEADDRNOTAVAIL;
#else
constexpr unsigned long protocol = EPROTO;
constexpr unsigned long closedTCP = ECONNRESET;
constexpr unsigned long closedLocal = ECONNRESET;
constexpr unsigned long refusedTCP = ECONNREFUSED;
constexpr unsigned long unservedLocal = ECONNREFUSED;
constexpr unsigned long nameTooLong = ENAMETOOLONG;
constexpr unsigned long noAddress = EADDRNOTAVAIL;
#endif

// A time limit that ran out.
inline unsigned long timedOut(ScriptedPeer::Transport t)
{
#if defined(_WIN32)
    return t == ScriptedPeer::Transport::TCP ? WSAETIMEDOUT : ERROR_TIMEOUT;
#else
    (void)t;
    return ETIMEDOUT;
#endif
}

// The peer closing the connection while the client waits for bytes.
inline unsigned long closed(ScriptedPeer::Transport t)
{
    return t == ScriptedPeer::Transport::TCP ? closedTCP : closedLocal;
}

// Writing to a peer that has gone: either of the codes the system may give.
inline bool isGone(unsigned long code)
{
#if defined(_WIN32)
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE;
#else
    return code == EPIPE || code == ECONNRESET;
#endif
}

} // namespace codes
} // namespace test
} // namespace tarvo
