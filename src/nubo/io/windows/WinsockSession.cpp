#include "nubo/io/windows/WinsockSession.h"
#include "nubo/io/windows/SysCalls.h"

#include <atomic>

namespace nubo {
namespace io {
namespace windows {

namespace {

std::atomic<bool> started{false};

class Session {
public:
    Session()
    {
        WSADATA data;
        error = static_cast<unsigned long>(sysCalls().wsaStartup(MAKEWORD(2, 2), &data));
        if (error == 0)
            started = true;
    }
    ~Session()
    {
        if (error == 0) {
            started = false;
            ::WSACleanup();
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    unsigned long error = 0;
};

} // namespace

unsigned long startWinsock()
{
    static const Session session;
    return session.error;
}

bool winsockStarted() { return started; }

} // namespace windows
} // namespace io
} // namespace nubo
