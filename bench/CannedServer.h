#pragma once

// The peer of every measurement: a process of its own (forked on POSIX, the
// benchmark started again on Windows) that listens on loopback TCP and on a
// local channel of its own, reads each request and answers with the reply
// given for exactly those bytes. A request it was not given closes the
// connection, so a client that sends other bytes than expected fails loudly
// instead of being timed.

#include "Bytes.h"
#include "Link.h"

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace bench {

struct Rule {
    Bytes request;
    Bytes reply;
};

// Pins the calling process to one processor; does nothing for cpu < 0.
void pinTo(int cpu);

class CannedServer {
public:
    // cpu >= 0 pins the server process to that processor.
    explicit CannedServer(int cpu = -1);
    ~CannedServer();
    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;

    unsigned short port() const { return tcpPort; }
    const std::string& channel() const { return channelName; }

    // Replaces the requests the server knows; returns once it serves them.
    void setRules(const std::vector<Rule>& rules);

private:
#ifdef _WIN32
    HANDLE child = nullptr;
#else
    pid_t child = -1;
#endif
    Link control;
    unsigned short tcpPort = 0;
    std::string channelName;
};

#ifdef _WIN32
// The first argument that makes the benchmark the server process instead.
extern const char* const cannedServerArgument;
// The server process's main: argv holds the argument above, the channel name
// and the processor to pin to.
int runCannedServer(int argc, char** argv);
#endif

} // namespace bench
