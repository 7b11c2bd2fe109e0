// Requests to the stand-in that announce far more than they carry: a name,
// message, entry, element or hotkey count with only a few bytes behind it.
// The decoder must ask for the missing bytes, or refuse the request, without
// allocating for what was only announced.

#include "AllocationProbe.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <tarvo/Protocol.h>

#include "sim/DatarefStore.h"
#include "sim/DefaultDatarefs.h"
#include "sim/Session.h"
#include "sim/StandInBackend.h"

#include <string>
#include <vector>

using namespace tarvo;
using namespace tarvo::test;
using tarvo::sim::Session;
using tarvo::sim::Verdict;

namespace {

using W = ByteWriter;

// A complete name for the cases below, so that what falls short is the count or the data after it,
// not the name.
const char* const n1 = "sim/flightmodel/engine/ENGN_N1_";

struct Announced {
    // Doubles as the test name suffix, so it has to be unique and made of characters GoogleTest
    // accepts there.
    const char* name;
    Bytes request;
    Verdict::Kind verdict;
};

const std::vector<Announced>& cases()
{
    // Built on first call, so the list is ready when the suite registration below asks for its
    // size. Example: ElementCountOfABatchSet announces 1 << 20 floats, which is 4 MiB of data, and
    // carries a single float of 4 bytes.
    static const std::vector<Announced> all = {
        {"NameLengthBeyondAnyLimit", W().u8(COMMAND_GET_SINGLE).length(1ull << 40).raw("sim", 3), Verdict::Close},
        {"NameLengthWithinLimit", W().u8(COMMAND_GET_SINGLE).length(4000).raw("sim", 3), Verdict::NeedMore},
        {"MessageLength", W().u8(COMMAND_SHOW_MESSAGE).length(60000).raw("hi", 2), Verdict::NeedMore},
        {"EntryCountBeyondAnyLimit", W().u8(COMMAND_GET_MULTI).i32(0x7FFFFFFF).text(n1), Verdict::Close},
        {"EntryCountWithinLimit", W().u8(COMMAND_REGISTER_GET_MULTI).i32(65536).text(n1).u8(TYPE_FLOAT_ARRAY),
         Verdict::NeedMore},
        {"ElementCountOfASet",
         W().u8(COMMAND_SET_SINGLE).text(n1).u8(TYPE_FLOAT_ARRAY).i32(0x7FFFFFFF).i32(0).f32(1), Verdict::Close},
        {"ElementCountOfABatchSet",
         W().u8(COMMAND_SET_MULTI).i32(1).text(n1).u8(TYPE_FLOAT_ARRAY).i32(1 << 20).i32(0).f32(1),
         Verdict::NeedMore},
        {"HotkeyCount", W().u8(COMMAND_REGISTER_HOTKEYS).i32(4096).u16(1), Verdict::NeedMore},
        {"HotkeyCountBeyondAnyLimit", W().u8(COMMAND_REGISTER_HOTKEYS).i32(0x7FFFFFFF).u16(1), Verdict::Close},
    };
    return all;
}

// The parameter is an index into cases(), from which both the test body and the name generator
// look up their entry.
class AnnouncedSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AnnouncedSizes, NoAllocationForWhatIsOnlyAnnounced)
{
    const Announced& c = cases()[GetParam()];
    tarvo::sim::DatarefStore store;
    for (const auto& d : tarvo::sim::defaultDatarefs())
        store.add(d);
    tarvo::sim::StandInBackend backend(store, tarvo::sim::SituationDir(), {});
    Session session(backend);
    std::vector<unsigned char> reply;
    reply.reserve(64);

    // The store, backend, session and reply buffer have allocated by now; resetting here leaves
    // only process() to be measured.
    resetLargestAllocation();
    Verdict v = session.process(c.request.data(), c.request.size(), reply);
    EXPECT_LT(largestAllocation(), std::size_t(64) << 10);

    EXPECT_EQ(v.kind, c.verdict);
    // The size asked for must exceed what was passed in, or waiting for it would bring no
    // progress, and must stay within the request limit. An unfinished request gets no reply yet.
    if (v.kind == Verdict::NeedMore) {
        EXPECT_GT(v.needed, c.request.size());
        EXPECT_LE(v.needed, Session::maxRequestBytes);
        EXPECT_TRUE(reply.empty());
    } else {
        // A refusal still has to answer; the assertion also guards the access to reply[0].
        ASSERT_FALSE(reply.empty());
        EXPECT_NE(reply[0], RESULT_OK);
    }
}

// The range excludes its end, so an entry added to cases() becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(Hostile, AnnouncedSizes, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(cases()[info.param].name);
                         });

} // namespace
