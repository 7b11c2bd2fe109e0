// The value kinds and numbers the tool, the stand-in and the recording
// format share: a name one of them writes is one the others read.

#include "values/Kind.h"
#include "values/NumberText.h"

#include <gtest/gtest.h>
#include <tarvo/Protocol.h>

#include <limits>
#include <string>

using tarvo::values::Kind;
namespace values = tarvo::values;

TEST(ValueKinds, EveryKindReadsBackFromItsName)
{
    // The loop casts each index to a Kind, so the enum values must run from 0 to 6 in the order of
    // kindNames(). A new kind has to be added to both, and to this count.
    ASSERT_EQ(values::kindNames().size(), 7u);
    for (std::size_t i = 0; i < values::kindNames().size(); ++i) {
        Kind kind = static_cast<Kind>(i);
        EXPECT_EQ(values::kindNames()[i], values::kindName(kind));
        Kind read = Kind::Int;
        ASSERT_TRUE(values::parseKind(values::kindName(kind), read)) << values::kindName(kind);
        EXPECT_EQ(read, kind);
    }
    // A failed parse must leave the caller's value as it was. Names match exactly: a capital
    // letter, a trailing space or another spelling is refused.
    Kind untouched = Kind::Double;
    for (const char* name : {"", "Int", "float[]", "bytes", "int "})
        EXPECT_FALSE(values::parseKind(name, untouched)) << name;
    EXPECT_EQ(untouched, Kind::Double);
}

TEST(ValueKinds, ProtocolCodesNameTheKindsTheToolTakes)
{
    struct Case {
        unsigned char type;
        const char* units;
        const char* name;
        bool array;
        bool sized;
    };
    // Units matter only for byte arrays here: "string" turns one into a string, which is sized but
    // not an array, while a float with the same units stays a float.
    const Case cases[] = {
        {tarvo::TYPE_INT, "", "int", false, false},
        {tarvo::TYPE_FLOAT, "string", "float", false, false},
        {tarvo::TYPE_DOUBLE, "", "double", false, false},
        {tarvo::TYPE_FLOAT_ARRAY, "", "float-array", true, true},
        {tarvo::TYPE_INT_ARRAY, "", "int-array", true, true},
        {tarvo::TYPE_BYTE_ARRAY, "", "byte-array", true, true},
        {tarvo::TYPE_BYTE_ARRAY, "string", "string", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Kind> kind = values::kindOf(c.type, c.units);
        ASSERT_TRUE(kind);
        EXPECT_STREQ(values::kindName(*kind), c.name);
        EXPECT_STREQ(values::typeName(c.type, c.units), c.name);
        EXPECT_EQ(values::isArray(*kind), c.array);
        EXPECT_EQ(values::isSized(*kind), c.sized);
    }
    EXPECT_FALSE(values::kindOf(0x00));
    // The units "string" do not give an unknown type code a kind.
    EXPECT_FALSE(values::kindOf(0x14, "string"));
    // An unknown code still gives printable text instead of a null pointer.
    EXPECT_STREQ(values::typeName(0x04), "?");
}

TEST(NumberText, WholeTextsOnly)
{
    long long i = 7;
    // The sign comes before the hex prefix, so "-0x10" reads as -16.
    EXPECT_TRUE(values::parseInteger("-0x10", i));
    EXPECT_EQ(i, -16);
    // The digits without the minus are one more than a long long can hold, so the same number is
    // accepted here and refused unsigned in the list below.
    EXPECT_TRUE(values::parseInteger("-9223372036854775808", i));
    EXPECT_EQ(i, std::numeric_limits<long long>::min());
    for (const char* text : {"", "1.5", "0x", "--1", "+-1", "9223372036854775808", "12 "})
        EXPECT_FALSE(values::parseInteger(text, i)) << text;

    double d = 0;
    EXPECT_TRUE(values::parseReal("-2e3", d));
    EXPECT_EQ(d, -2000.0);
    // 1e400 has the form of a number but exceeds the double range, and is refused rather than read
    // as infinity.
    for (const char* text : {"", "inf", "nan", "1e400", "1.5x"})
        EXPECT_FALSE(values::parseReal(text, d)) << text;
    // The largest float is about 3.4028e38, which lies between these two values.
    EXPECT_TRUE(values::fitsFloat(3.4e38));
    EXPECT_FALSE(values::fitsFloat(3.5e38));
}
