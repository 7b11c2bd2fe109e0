/*
 * Turns text into an IPv4 address, trying the dotted form first and asking the system's resolver
 * only when that fails. The result is 0 or an error code that separates a busy resolver from a
 * name without an IPv4 address.
 */
#include "nubo/io/detail/Platform.h"

#if defined(_WIN32)
#  include <ws2tcpip.h>
#else
#  include "nubo/io/posix/SysCalls.h"

#  include <arpa/inet.h>
#  include <cerrno>
#  include <netdb.h>
#  include <sys/socket.h>
#endif

namespace nubo {
namespace io {
namespace detail {

namespace {
// A resolver that could not answer now (EAI_AGAIN): worth another try, unlike
// a name that names no host.
#if defined(_WIN32)
constexpr unsigned long resolverBusy = WSATRY_AGAIN;
#else
// EAI_AGAIN belongs to the resolver's own codes, so its errno counterpart is reported.
constexpr unsigned long resolverBusy = EAGAIN;
#endif
} // namespace

unsigned long parseIPv4(const std::string& text, in_addr& address)
{
    if (unsigned long code = startNetwork())
        return code;
    if (::inet_pton(AF_INET, text.c_str(), &address) == 1)
        return 0;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool resolved = false;
#if defined(_WIN32)
    int result = ::getaddrinfo(text.c_str(), nullptr, &hints, &found);
#else
    int result = posix::sysCalls().getaddrinfo(text.c_str(), nullptr, &hints, &found);
#endif
    if (result == 0) {
        for (addrinfo* a = found; a != nullptr && !resolved; a = a->ai_next) {
            if (a->ai_family == AF_INET) {
                // Copied out here because the list is freed below.
                address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
                resolved = true;
            }
        }
    }
    if (found != nullptr)
        ::freeaddrinfo(found);
    if (resolved)
        return 0;
    // Also reached when the lookup succeeded but listed no IPv4 entry.
    return result == EAI_AGAIN ? resolverBusy : noAddressErrorCode();
}

} // namespace detail
} // namespace io
} // namespace nubo
