// The part of the loopback module both systems share.

#include "loopback/Loopback.h"
#include "loopback/SystemHalf.h"

#ifdef _WIN32
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#endif

namespace tarvo {
namespace loopback {

sockaddr_in loopbackAt(unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Address and port are stored in network byte order, hence htonl and htons.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

Socket bindTcp(unsigned short& port)
{
    Socket s = detail::tcpSocket(0);
    if (s == noSocket)
        return noSocket;
    // Port 0 asks the system for a free port; getsockname then overwrites a with the address
    // really bound, which is where the returned port comes from.
    sockaddr_in a = loopbackAt(0);
    socklen_t length = sizeof(a);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return detail::failed(s);
    port = ntohs(a.sin_port);
    return s;
}

Socket listenTcp(unsigned short& port, int backlog)
{
    Socket s = bindTcp(port);
    // The noSocket test comes first so that a bindTcp failure keeps its own error code.
    if (s != noSocket && ::listen(s, backlog) != 0)
        return detail::failed(s);
    return s;
}

} // namespace loopback
} // namespace tarvo
