#include "nubo/io/detail/Platform.h"

#if defined(_WIN32)
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <netdb.h>
#  include <sys/socket.h>
#endif

namespace nubo {
namespace io {
namespace detail {

bool parseIPv4(const std::string& text, in_addr& address)
{
    if (startNetwork() != 0)
        return false;
    if (::inet_pton(AF_INET, text.c_str(), &address) == 1)
        return true;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool resolved = false;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0) {
        for (addrinfo* a = found; a != nullptr && !resolved; a = a->ai_next) {
            if (a->ai_family == AF_INET) {
                address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
                resolved = true;
            }
        }
    }
    if (found != nullptr)
        ::freeaddrinfo(found);
    return resolved;
}

} // namespace detail
} // namespace io
} // namespace nubo
