// What tarvo-sim --list prints, as text and as JSON.

#include "sim/Listing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tarvo/Protocol.h>

using namespace tarvo;
using namespace tarvo::sim;

namespace {

// Renders one small set of datarefs as text and as JSON and checks both against fixed
// expectations. The set varies name length, type, access and units, so that alignment, the type
// words and missing units show up in a single pass.
std::vector<DatarefDefinition> someDatarefs()
{
    auto def = [](const char* name, unsigned char type, std::int32_t size, bool writable, const char* units = "") {
        DatarefDefinition d;
        d.name = name;
        d.type = type;
        d.size = size;
        d.writable = writable;
        d.units = units;
        return d;
    };
    return {def("a/int", TYPE_INT, 1, true, "boolean"), def("a/longer/float", TYPE_FLOAT, 1, false),
            def("d", TYPE_DOUBLE, 1, false, "degrees"), def("fa", TYPE_FLOAT_ARRAY, 8, true),
            def("ia", TYPE_INT_ARRAY, 3, false), def("ba", TYPE_BYTE_ARRAY, 260, true, "string"),
            def("raw", TYPE_BYTE_ARRAY, 24, false, "bitfield")};
}

TEST(Listing, TextHasOneAlignedLinePerDataref)
{
    // The name column is 16 wide here: the longest name, a/longer/float, has 14 characters and two
    // blanks follow. A row without units ends right after its access word, with no trailing
    // blanks.
    EXPECT_EQ(listText(someDatarefs()), "a/int           int          1        writable   boolean\n"
                                        "a/longer/float  float        1        read-only\n"
                                        "d               double       1        read-only  degrees\n"
                                        "fa              float-array  8        writable\n"
                                        "ia              int-array    3        read-only\n"
                                        "ba              string       260      writable   string\n"
                                        "raw             byte-array   24       read-only  bitfield\n");
}

TEST(Listing, JsonHoldsTheSameAsText)
{
    nlohmann::json list = nlohmann::json::parse(listJson(someDatarefs()));
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0], (nlohmann::json{
                           {"name", "a/int"}, {"type", "int"}, {"size", 1}, {"writable", true}, {"units", "boolean"}}));
    EXPECT_EQ(list[1]["units"], "");
    // A byte array is called a string when its units say "string", as in the text; raw, with units
    // "bitfield", stays a byte-array there.
    EXPECT_EQ(list[5], (nlohmann::json{
                           {"name", "ba"}, {"type", "string"}, {"size", 260}, {"writable", true}, {"units", "string"}}));
    // An empty set must still print a JSON document, since parse throws on empty input.
    EXPECT_EQ(nlohmann::json::parse(listJson({})), nlohmann::json::array());
}

} // namespace
