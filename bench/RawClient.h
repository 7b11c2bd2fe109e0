#pragma once

// The limit: plain blocking send and recv, one send per request and recv
// until the reply is complete, with nothing in between.

#include "Bytes.h"
#include "Link.h"

#include <string>

namespace bench {

class RawClient {
public:
    static RawClient tcp(unsigned short port);
    static RawClient local(const std::string& channel);
    RawClient(RawClient&&) noexcept = default;

    // Sends request and receives exactly replyLength bytes.
    void exchange(const Bytes& request, std::size_t replyLength);
    const std::uint8_t* lastReply() const { return scratch.data(); }

private:
    explicit RawClient(Link l) : link(std::move(l)) { link.countCalls(); }
    Link link;
    Bytes scratch;
};

} // namespace bench
