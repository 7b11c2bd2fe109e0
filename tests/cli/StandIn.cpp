#include "StandIn.h"

#include "support/PeerTransport.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace tarvo {
namespace test {

namespace {

std::string uniqueName(const char* what)
{
    static std::atomic<int> counter{0};
    return std::string("tarvo-cli-") + what + "-" + std::to_string(detail::processId()) + "-" + std::to_string(counter++);
}

} // namespace

StandIn::StandIn(const std::string& datarefFile, const std::string& situationsDir)
{
    tarvo::sim::Options o;
    o.port = 0;
    o.channel = uniqueName("sim");
    o.datarefsFile = datarefFile;
    o.situationsDir = situationsDir;
    simulator.start(o);
}

StandIn::~StandIn() { simulator.stop(); }

RunResult tool(const std::vector<std::string>& endpoint, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{TARVO_TOOL_PATH};
    argv.insert(argv.end(), endpoint.begin(), endpoint.end());
    // A saturated machine has held Wine's pipes for over the tool's default
    // 5 s; a test that checks a limit sets its own, and run() still ends
    // the tool at 20 s.
    if (!endpoint.empty() && std::find(args.begin(), args.end(), "--timeout-ms") == args.end())
        argv.insert(argv.end(), {"--timeout-ms", "15000"});
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::string unservedChannel() { return uniqueName("nobody"); }

unsigned short refusingPort()
{
    // Bound but never listening: connections to it are refused, and no other
    // test can take the port while the socket lives.
#ifdef _WIN32
    using Socket = SOCKET;
    using Length = int;
#else
    using Socket = int;
    using Length = socklen_t;
#endif
    static Socket fd = [] {
        detail::useSockets();
#ifdef _WIN32
        Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#else
        Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return s;
    }();
    sockaddr_in a{};
    Length len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace test
} // namespace tarvo
