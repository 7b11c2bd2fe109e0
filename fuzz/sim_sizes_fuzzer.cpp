// The stand-in's bounds on what one request may make it hold, reached by
// inputs that describe sizes instead of spelling them out: a short input
// becomes a request of up to 20 MiB whose counts, lengths and element counts
// lie at, around or far past each bound (name and text lengths, entries,
// elements, hotkeys, the whole request). The request is fed in the way the
// server feeds it, in growing pieces whenever the announced need is met.
// Every verdict must make sense: a need beyond what is at hand and within
// the request bound, a reply of bounded size, and a refusal of anything past
// the bound before the stand-in holds it.
//
// Input: the command, then size descriptors (three bytes each: which bound,
// how far from it, and how much of the announced bytes are really sent).

#include "DefaultStore.h"
#include "Invariant.h"

#include "sim/DatarefStore.h"
#include "sim/DefaultDatarefs.h"
#include "sim/Session.h"
#include "sim/StandInBackend.h"

#include <tarvo/Protocol.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using tarvo::sim::Session;
using tarvo::sim::Verdict;

// What is generated in all; a little past the request bound.
constexpr std::size_t most = Session::maxRequestBytes + (4u << 20);

class Sizes {
public:
    Sizes(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    std::uint8_t u8() { return at < size ? data[at++] : 0; }
    // A count at, near or far past one of the bounds, or a small one.
    std::uint64_t next()
    {
        static const std::uint64_t bounds[] = {0,
                                               1,
                                               Session::maxNameLength,
                                               Session::maxTextLength,
                                               static_cast<std::uint64_t>(Session::maxEntries),
                                               static_cast<std::uint64_t>(Session::maxElements),
                                               static_cast<std::uint64_t>(Session::maxHotkeys),
                                               Session::maxRegistrations,
                                               Session::maxRequestBytes,
                                               Session::maxRequestBytes / 4,
                                               0x7FFFFFFFull,
                                               0xFFFFFFFFull,
                                               1ull << 40};
        std::uint64_t base = bounds[u8() % (sizeof bounds / sizeof bounds[0])];
        int delta = static_cast<std::int8_t>(u8()) / 8; // -16..15
        return delta < 0 && base < static_cast<std::uint64_t>(-delta) ? 0 : base + static_cast<std::uint64_t>(delta);
    }
    // How many of n announced bytes are really sent: all, none, or a part.
    std::uint64_t sent(std::uint64_t n)
    {
        std::uint8_t f = u8();
        return f >= 128 ? n : n * f / 128;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

class Request {
public:
    bool full() const { return bytes.size() >= most; }
    void u8(std::uint8_t v)
    {
        if (!full())
            bytes.push_back(v);
    }
    void i32(std::uint64_t v)
    {
        std::uint32_t w = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i)
            u8(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    void leb(std::uint64_t v)
    {
        do {
            u8(static_cast<std::uint8_t>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
            v >>= 7;
        } while (v != 0);
    }
    void fill(std::uint64_t n, std::uint8_t value)
    {
        std::size_t room = most - std::min(most, bytes.size());
        bytes.insert(bytes.end(), static_cast<std::size_t>(std::min<std::uint64_t>(n, room)), value);
    }
    // A name of the default set when short, else as long as described.
    void text(std::uint64_t length, std::uint64_t sent)
    {
        static const char known[] = "sim/flightmodel/engine/ENGN_N1_";
        if (length == sizeof known - 1) {
            leb(length);
            for (std::size_t i = 0; i < sent && i < length; ++i)
                u8(static_cast<std::uint8_t>(known[i]));
            return;
        }
        leb(length);
        fill(sent, 'a');
    }
    std::vector<unsigned char> bytes;
};

void entries(Request& r, Sizes& in, bool withValues, bool withTypes)
{
    std::uint64_t count = in.next();
    r.i32(count);
    for (std::uint64_t i = 0; i < count && !r.full(); ++i) {
        std::uint64_t name = in.next();
        r.text(name, in.sent(name));
        if (!withTypes)
            continue;
        std::uint8_t type = in.u8() % 2 == 0 ? tarvo::TYPE_FLOAT_ARRAY : tarvo::TYPE_BYTE_ARRAY;
        r.u8(type);
        std::uint64_t elements = in.next();
        r.i32(elements);
        r.i32(in.u8() % 4);
        if (withValues) {
            std::uint64_t n = elements * (type == tarvo::TYPE_BYTE_ARRAY ? 1 : 4);
            r.fill(in.sent(n), 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tarvo::sim::DatarefStore& store = defaultStore();
    Sizes in(data, size);
    Request r;
    static const unsigned char commands[] = {
        tarvo::COMMAND_GET_SINGLE,         tarvo::COMMAND_SET_SINGLE,          tarvo::COMMAND_GET_MULTI,
        tarvo::COMMAND_SET_MULTI,          tarvo::COMMAND_REGISTER_GET_MULTI, tarvo::COMMAND_REGISTER_SET_MULTI,
        tarvo::COMMAND_SHOW_MESSAGE,       tarvo::COMMAND_SAVE_SITUATION,     tarvo::COMMAND_REGISTER_HOTKEYS};
    unsigned char command = commands[in.u8() % sizeof commands];
    r.u8(command);
    switch (command) {
    case tarvo::COMMAND_GET_SINGLE:
    case tarvo::COMMAND_SET_SINGLE: {
        std::uint64_t name = in.next();
        r.text(name, in.sent(name));
        r.u8(tarvo::TYPE_FLOAT_ARRAY);
        std::uint64_t elements = in.next();
        r.i32(elements);
        r.i32(in.u8() % 4);
        if (command == tarvo::COMMAND_SET_SINGLE)
            r.fill(in.sent(elements * 4), 0);
        break;
    }
    case tarvo::COMMAND_GET_MULTI:
    case tarvo::COMMAND_REGISTER_GET_MULTI:
    case tarvo::COMMAND_REGISTER_SET_MULTI:
        entries(r, in, false, true);
        break;
    case tarvo::COMMAND_SET_MULTI:
        entries(r, in, true, true);
        break;
    case tarvo::COMMAND_SHOW_MESSAGE:
    case tarvo::COMMAND_SAVE_SITUATION: {
        std::uint64_t length = in.next();
        r.text(length, in.sent(length));
        if (command == tarvo::COMMAND_SHOW_MESSAGE)
            r.i32(0x3F800000); // 1.0f
        break;
    }
    default: {
        std::uint64_t count = in.next();
        r.i32(count);
        r.fill(in.sent(count * 2), 1);
        break;
    }
    }

    tarvo::sim::StandInBackend backend(store, tarvo::sim::SituationDir(), {});
    Session session(backend);
    std::vector<unsigned char> reply;
    const std::vector<unsigned char>& all = r.bytes;
    std::size_t have = std::min<std::size_t>(all.size(), 64);
    for (;;) {
        reply.clear();
        Verdict v = session.process(all.data(), have, reply);
        if (reply.size() > Session::maxReplyBytes + 64)
            violated("a reply past the reply bound");
        if (v.kind != Verdict::NeedMore) {
            if (reply.empty())
                violated("an answer without reply bytes");
            if (v.consumed == 0 || v.consumed > have)
                violated("an answer that took no bytes or more than there were");
            break;
        }
        if (v.needed <= have)
            violated("a need that is already met");
        if (v.needed > Session::maxRequestBytes)
            violated("a need past the request bound");
        if (have == all.size())
            break; // the client sent no more
        // As the server reads: all that arrived, at least what is needed.
        have = std::min(all.size(), std::max(v.needed, 2 * have));
    }
    return 0;
}
