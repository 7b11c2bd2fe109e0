#pragma once

// The peer of every measurement: a forked process that listens on loopback
// TCP and on a local channel of its own, reads each request and answers with
// the reply given for exactly those bytes. A request it was not given closes
// the connection, so a client that sends other bytes than expected fails
// loudly instead of being timed.

#include "Bytes.h"

#include <string>
#include <sys/types.h>
#include <vector>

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
    pid_t child = -1;
    int control = -1;
    unsigned short tcpPort = 0;
    std::string channelName;
};

} // namespace bench
