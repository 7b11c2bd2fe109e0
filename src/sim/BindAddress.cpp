/*
 * Turns a host text into an IPv4 address, trying it as a dotted address first and asking the
 * resolver only if that fails.
 */
#include "sim/BindAddress.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <stdexcept>

namespace tarvo {
namespace sim {

in_addr resolveBindAddress(const std::string& host)
{
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1)
        return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        throw std::runtime_error("cannot resolve bind address " + host);
    // Only the first address found is used; it is copied out before the list is freed.
    a = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return a;
}

} // namespace sim
} // namespace tarvo
