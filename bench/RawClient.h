#pragma once

// The limit: plain blocking send and recv, one send per request and recv
// until the reply is complete, with nothing in between.

#include "Bytes.h"

#include <string>

namespace bench {

class RawClient {
public:
    static RawClient tcp(unsigned short port);
    static RawClient local(const std::string& channel);
    RawClient(RawClient&& o) noexcept : fd(o.fd), scratch(std::move(o.scratch)) { o.fd = -1; }
    ~RawClient();

    // Sends request and receives exactly replyLength bytes.
    void exchange(const Bytes& request, std::size_t replyLength);
    const std::uint8_t* lastReply() const { return scratch.data(); }

private:
    explicit RawClient(int f) : fd(f) {}
    int fd;
    Bytes scratch;
};

} // namespace bench
