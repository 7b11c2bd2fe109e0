// What tarvo-sim --list prints, as text and as JSON.

#include "sim/Listing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tarvo/Protocol.h>

using namespace tarvo;
using namespace tarvo::sim;

namespace {

std::vector<DatarefDefinition> someDatarefs()
{
    auto def = [](const char* name, unsigned char type, std::int32_t size, bool writable) {
        DatarefDefinition d;
        d.name = name;
        d.type = type;
        d.size = size;
        d.writable = writable;
        return d;
    };
    return {def("a/int", TYPE_INT, 1, true), def("a/longer/float", TYPE_FLOAT, 1, false),
            def("d", TYPE_DOUBLE, 1, false), def("fa", TYPE_FLOAT_ARRAY, 8, true),
            def("ia", TYPE_INT_ARRAY, 3, false), def("ba", TYPE_BYTE_ARRAY, 260, true)};
}

TEST(Listing, TextHasOneAlignedLinePerDataref)
{
    EXPECT_EQ(listText(someDatarefs()), "a/int           int          1        writable\n"
                                        "a/longer/float  float        1        read-only\n"
                                        "d               double       1        read-only\n"
                                        "fa              float-array  8        writable\n"
                                        "ia              int-array    3        read-only\n"
                                        "ba              byte-array   260      writable\n");
}

TEST(Listing, JsonHoldsTheSameAsText)
{
    nlohmann::json list = nlohmann::json::parse(listJson(someDatarefs()));
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0], (nlohmann::json{{"name", "a/int"}, {"type", "int"}, {"size", 1}, {"writable", true}}));
    EXPECT_EQ(list[5], (nlohmann::json{{"name", "ba"}, {"type", "byte-array"}, {"size", 260}, {"writable", true}}));
    EXPECT_EQ(nlohmann::json::parse(listJson({})), nlohmann::json::array());
}

} // namespace
