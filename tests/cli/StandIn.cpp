#include "StandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace tarvo {
namespace test {

namespace {

std::string uniqueName(const char* what)
{
    static std::atomic<int> counter{0};
    return std::string("tarvo-cli-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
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
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::string unservedChannel() { return uniqueName("nobody"); }

unsigned short refusingPort()
{
    // Bound but never listening: connections to it are refused, and no other
    // test can take the port while the socket lives.
    static int fd = [] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return s;
    }();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace test
} // namespace tarvo
