#include "nubo/io/windows/WinsockSession.h"
#include "nubo/io/windows/SysCalls.h"

namespace nubo {
namespace io {
namespace windows {

// Winsock is started once and never released: WSACleanup from a static
// destructor would run during DLL detach, where Winsock may not be called,
// and a reference per connection would not cover name resolution, which
// needs Winsock too. The system frees it with the process; a library that is
// unloaded and loaded again only adds to the count WSAStartup keeps.
unsigned long startWinsock()
{
    static const unsigned long error = [] {
        WSADATA data;
        return static_cast<unsigned long>(sysCalls().wsaStartup(MAKEWORD(2, 2), &data));
    }();
    return error;
}

} // namespace windows
} // namespace io
} // namespace nubo
