// The stand-in's request decoding against arbitrary client bytes.
//
// Input: a fragment pattern, then the bytes a client sends. The bytes are fed
// to a session twice, over the default datarefs each time: once all at once and
// once in the fragments the pattern chooses, taking them in the way the
// server does (call again only when the announced need is met). Both runs
// must give the same replies, and every verdict must make sense: progress on
// every reply, a need beyond what is at hand, nothing beyond the bounds the
// session declares.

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
#include <memory>
#include <string>
#include <vector>

namespace {

using tarvo::sim::Session;
using tarvo::sim::Verdict;

// The stand-in's backend over one store built once, keeping what every write
// overwrote so that the store can be put back after each run: building the
// default store costs far more than a run.
class RestoringBackend : public tarvo::sim::Backend {
public:
    explicit RestoringBackend(tarvo::sim::DatarefStore& s) : store(s), inner(s, tarvo::sim::SituationDir(), {}) {}
    ~RestoringBackend() override
    {
        for (auto u = undo.rbegin(); u != undo.rend(); ++u)
            store.write(u->ref, u->offset, u->count, u->bytes.data());
    }

    using Handle = tarvo::sim::DatarefHandle;
    Handle find(const std::string& name) override { return inner.find(name); }
    tarvo::sim::DatarefInfo info(Handle ref) override { return inner.info(ref); }
    void read(Handle ref, std::int32_t offset, std::int32_t count, unsigned char* out) override
    {
        inner.read(ref, offset, count, out);
    }
    void write(Handle ref, std::int32_t offset, std::int32_t count, const unsigned char* in) override
    {
        Undo u{ref, offset, count, {}};
        u.bytes.resize(static_cast<std::size_t>(count) * tarvo::elementSize(store.info(ref).type));
        store.read(ref, offset, count, u.bytes.data());
        undo.push_back(std::move(u));
        inner.write(ref, offset, count, in);
    }
    void lock() override { inner.lock(); }
    void unlock() override { inner.unlock(); }
    void versions(std::int32_t out[3]) override { inner.versions(out); }
    void reloadPlugins() override { inner.reloadPlugins(); }
    void showMessage(const std::string& text, float duration) override { inner.showMessage(text, duration); }
    bool saveSituation(const std::string& path) override { return inner.saveSituation(path); }
    std::uint64_t hotkeyPresses(std::uint16_t code) override { return inner.hotkeyPresses(code); }

private:
    struct Undo {
        Handle ref;
        std::int32_t offset, count;
        std::vector<unsigned char> bytes;
    };
    tarvo::sim::DatarefStore& store;
    tarvo::sim::StandInBackend inner;
    std::vector<Undo> undo;
};

struct Run {
    std::vector<unsigned char> replies;
    std::vector<std::size_t> boundaries; // input consumed after each reply
    bool closed = false;
};

// Feeds data in pieces of the given sizes (cycled; empty: all at once).
Run feed(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& pieces)
{
    RestoringBackend backend(defaultStore());
    // A logger that drops its lines, so that composing them is fuzzed too.
    Session session(backend, 1, [](const std::string& line) {
        if (line.empty())
            violated("an empty log line");
    });

    Run run;
    std::vector<unsigned char> in, reply;
    std::size_t arrived = 0, consumedTotal = 0, needed = 1, piece = 0;
    while (arrived < size && !run.closed) {
        std::size_t n = pieces.empty() ? size : pieces[piece++ % pieces.size()];
        n = std::min(n, size - arrived);
        in.insert(in.end(), data + arrived, data + arrived + n);
        arrived += n;
        std::size_t used = 0;
        while (!run.closed && in.size() - used >= needed) {
            reply.clear();
            std::size_t available = in.size() - used;
            Verdict v = session.process(in.data() + used, available, reply);
            if (v.kind == Verdict::NeedMore) {
                if (v.needed <= available)
                    violated("asked for more bytes than it needs");
                if (v.needed > Session::maxRequestBytes)
                    violated("asked for more than a request may hold");
                if (!reply.empty())
                    violated("replied to an incomplete request");
                needed = v.needed;
                break;
            }
            if (v.consumed == 0 || v.consumed > available)
                violated("a reply without progress, or past the input");
            if (reply.empty())
                violated("a request without a reply");
            if (reply.size() > Session::maxReplyBytes)
                violated("a reply beyond the declared bound");
            needed = 1;
            used += v.consumed;
            consumedTotal += v.consumed;
            run.replies.insert(run.replies.end(), reply.begin(), reply.end());
            run.closed = v.kind == Verdict::Close;
            // What a closing verdict says it consumed does not matter.
            if (!run.closed)
                run.boundaries.push_back(consumedTotal);
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::vector<std::size_t> pieces;
    unsigned count = data[0] % 4;
    std::size_t at = 1;
    for (unsigned i = 0; i < count && at < size; ++i, ++at)
        pieces.push_back(data[at] % 23 + 1);
    if (pieces.empty())
        pieces.push_back(1);

    Run whole = feed(data + at, size - at, {});
    Run fragmented = feed(data + at, size - at, pieces);
#if defined(TARVO_FUZZ_TRACE)
    std::size_t from = 0;
    for (std::size_t i = 0; i < whole.boundaries.size(); ++i)
        std::fprintf(stderr, "  request ends at %zu\n", whole.boundaries[i]);
    for (unsigned char c : whole.replies)
        std::fprintf(stderr, "%02X ", c);
    std::fprintf(stderr, "%s\n", whole.closed ? "(closed)" : "");
    (void)from;
#endif
    if (whole.replies != fragmented.replies || whole.boundaries != fragmented.boundaries ||
        whole.closed != fragmented.closed)
        violated("the replies depend on how the request bytes arrived");
    return 0;
}
