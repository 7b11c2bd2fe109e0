// The catalogue as built in, and the parser for a user's own list.

#include "catalog/Catalog.h"

#include <tarvo/Protocol.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace tarvo;
using namespace tarvo::catalog;

namespace {

// Keeps the order of the entries, so that a ranked result can be checked by position.
std::vector<std::string> namesOf(const std::vector<const Entry*>& entries)
{
    std::vector<std::string> names;
    for (const Entry* e : entries)
        names.push_back(e->name);
    return names;
}

// The counts the simulator's list states of itself.
TEST(BuiltinCatalog, HoldsTheSimulatorsWholeList)
{
    const Catalog& c = Catalog::builtin();
    // The header starts with the format, 2, and then the simulator's version, 1210.
    EXPECT_EQ(c.header().substr(0, 7), "2 1210 ");
    ASSERT_EQ(c.entries().size(), 5637u);
    std::map<std::string, int> kinds;
    int writable = 0, multi = 0;
    for (const Entry& e : c.entries()) {
        writable += e.writable;
        // More than one bracket means more than one dimension: "int[56][10]" counts, "byte[40]"
        // does not.
        multi += std::count(e.declared.begin(), e.declared.end(), '[') > 1;
        // For a type without a bracket find() gives npos, and substr() then keeps the whole text.
        // "float[16]" becomes the base "float" and is counted under "float[N]", while "byte[]"
        // stays "byte[]".
        std::string base = e.declared.substr(0, e.declared.find('['));
        kinds[isArrayType(e.type) ? base + (e.sized ? "[N]" : "[]") : base]++;
        // Comparing addresses also shows that no name occurs twice, since find() could return only
        // one of the two entries. The ASSERT stops at the first mismatch instead of reporting
        // thousands.
        ASSERT_EQ(c.find(e.name), &e);
    }
    EXPECT_EQ(writable, 4073);
    EXPECT_EQ(multi, 62);
    // The seven counts add up to the 5637 entries. Comparing whole maps also fails on a kind that
    // is not listed here, such as "float[]".
    std::map<std::string, int> expected = {{"float", 2172},   {"int", 2044},   {"double", 320},
                                           {"float[N]", 726}, {"int[N]", 226}, {"byte[N]", 98},
                                           {"byte[]", 51}};
    EXPECT_EQ(kinds, expected);
}

TEST(BuiltinCatalog, EntriesCarryTypeSizeWritabilityAndUnits)
{
    const Catalog& c = Catalog::builtin();
    struct Case {
        const char* name;
        unsigned char type;
        std::int32_t size;
        bool sized, writable;
        const char* declared;
        const char* units;
    } cases[] = {
        {"sim/flightmodel/position/latitude", TYPE_DOUBLE, 1, true, false, "double", "degrees"},
        {"sim/cockpit2/engine/indicators/N1_percent", TYPE_FLOAT_ARRAY, 16, true, true, "float[16]", "percent"},
        {"sim/airfoils/afl_cl", TYPE_FLOAT_ARRAY, 56 * 2 * 2 * 721, true, true, "float[56][2][2][721]",
         "DEPRECATED - DO NOT USE!!!"},
        {"sim/aircraft/parts/acf_ail1", TYPE_INT_ARRAY, 560, true, true, "int[56][10]", ""},
        {"sim/aircraft/view/acf_tailnum", TYPE_BYTE_ARRAY, 40, true, true, "byte[40]", "string"},
        {"sim/aircraft/view/acf_relative_path", TYPE_BYTE_ARRAY, unsizedBytes, false, false, "byte[]", "string"},
        {"sim/aircraft/view/acf_size_x", TYPE_FLOAT, 1, true, true, "float", ""},
        {"sim/time/paused", TYPE_INT, 1, true, false, "int", "boolean"},
    };
    for (const Case& k : cases) {
        const Entry* e = c.find(k.name);
        // Has to stop the test, because e is dereferenced below.
        ASSERT_NE(e, nullptr) << k.name;
        EXPECT_EQ(e->type, k.type) << k.name;
        EXPECT_EQ(e->size, k.size) << k.name;
        EXPECT_EQ(e->sized, k.sized) << k.name;
        EXPECT_EQ(e->writable, k.writable) << k.name;
        EXPECT_EQ(e->declared, k.declared) << k.name;
        EXPECT_EQ(e->units, k.units) << k.name;
    }
    // find() takes whole names only. A name one letter short, a folder and the empty string all
    // give null.
    EXPECT_EQ(c.find("sim/flightmodel/position/latitud"), nullptr);
    EXPECT_EQ(c.find("sim/flightmodel/position/"), nullptr);
    EXPECT_EQ(c.find(""), nullptr);
}

TEST(CatalogList, ReadsTheSimulatorsFormat)
{
    // Descriptions (with tabs of their own), missing units, Windows line
    // ends, blank lines and a last line without its end are all fine.
    Catalog c = Catalog::parse("2 1150 Mon Jan 1 00:00:00 2024\r\n"
                               "\r\n"
                               "my/a\tint\ty\tboolean\tWhether\tit is\r\n"
                               "my/b\tfloat[3][4]\tn\r\n"
                               "\n"
                               "my/c\tbyte[]\tn\tstring\t\n"
                               "my/d\tdouble\ty\t",
                               "mine.txt");
    // The header and the two blank lines do not become entries, and the last line counts although
    // no newline ends it.
    ASSERT_EQ(c.entries().size(), 4u);
    // The carriage return of the Windows line end is not part of the header.
    EXPECT_EQ(c.header(), "2 1150 Mon Jan 1 00:00:00 2024");
    const Entry& a = c.entries()[0];
    EXPECT_EQ(a.name, "my/a");
    EXPECT_EQ(a.type, TYPE_INT);
    EXPECT_TRUE(a.writable);
    // Units are the fourth field alone. The tabs after it belong to the description and do not
    // shift anything.
    EXPECT_EQ(a.units, "boolean");
    // float[3][4] holds 3 * 4 = 12 elements.
    EXPECT_EQ(c.entries()[1].size, 12);
    // This line ends after its third field, which gives empty units and not an error.
    EXPECT_EQ(c.entries()[1].units, "");
    EXPECT_FALSE(c.entries()[2].sized);
    EXPECT_EQ(c.entries()[3].type, TYPE_DOUBLE);
    EXPECT_EQ(c.find("my/d"), &c.entries()[3]);
}

TEST(CatalogList, FormatErrorsNameTheLineAndTheReason)
{
    const std::string head = "2 1210 Fri Apr 17 17:19:01 2026\n\n";
    // Lines count from 1. The table also fixes some limits: of the unsized arrays only byte[]
    // exists, a dimension has no leading zero, and float[1024][1024][2] has 2097152 elements,
    // twice the allowed 1048576. A duplicate is reported at its second place and names the first.
    struct Case {
        std::string text;
        std::size_t line;
        const char* reason;
    } cases[] = {
        {"", 1, "the list is empty"},
        {"sim/a\tint\ty\n", 1, "expected the format and the simulator's version"},
        {"3 1300 Thu Jan 1 2027\n\nsim/a\tint\ty\n", 1, "format 3 is not known"},
        {head, 2, "no datarefs in the list"},
        {head + "sim/a int y\n", 3, "expected NAME, TYPE and y or n"},
        {head + "sim/a\tint\n", 3, "expected NAME, TYPE and y or n"},
        {head + "sim/a\tint\ty\nsim/b\tinteger\ty\n", 4, "unknown type 'integer'"},
        {head + "sim/a\tfloat[0]\ty\n", 3, "unknown type 'float[0]'"},
        {head + "sim/a\tfloat[]\ty\n", 3, "unknown type 'float[]'"},
        {head + "sim/a\tfloat[08]\ty\n", 3, "unknown type 'float[08]'"},
        {head + "sim/a\tdouble[2]\ty\n", 3, "unknown type 'double[2]'"},
        {head + "sim/a\tint[2\ty\n", 3, "unknown type 'int[2'"},
        {head + "sim/a\tint[2]x\ty\n", 3, "unknown type 'int[2]x'"},
        {head + "sim/a\tbyte[4][]\ty\n", 3, "unknown type 'byte[4][]'"},
        {head + "sim/a\tfloat[1024][1024][2]\ty\n", 3, "holds more than 1048576 elements"},
        {head + "sim/a\tint\tyes\n", 3, "writable must be y or n, not 'yes'"},
        {head + "sim/a b\tint\ty\n", 3, "a name is 1 to 4096 characters without blanks"},
        {head + "\tint\ty\n", 3, "a name is 1 to 4096 characters without blanks"},
        {head + "sim/a/\tint\ty\n", 3, "ends in '/'"},
        {head + "sim/a\tint\ty\tdeg\x01\n", 3, "units hold a control character"},
        {head + "sim/a\tint\ty\nsim/b\tint\ty\nsim/a\tfloat\tn\n", 5, "sim/a is listed twice (first on line 3)"},
    };
    for (const Case& k : cases) {
        try {
            Catalog::parse(k.text, "mine.txt");
            // Does not end the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << k.text;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.line, k.line) << k.text;
            // The table holds only the telling part of each reason, so a substring is enough.
            EXPECT_NE(e.reason.find(k.reason), std::string::npos) << e.what();
            // rfind() with position 0 can match only at the very start, so this checks the prefix,
            // for example "mine.txt:3: ".
            EXPECT_EQ(std::string(e.what()).rfind("mine.txt:" + std::to_string(k.line) + ": ", 0), 0u) << e.what();
        }
    }
}

TEST(CatalogList, LoadsAFileAndNamesOneItCannotOpen)
{
    std::string path = ::testing::TempDir() + "catalog_test_list.txt";
    // Binary mode keeps the newlines as written on every platform.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("2 1210 x\n\nmy/only\tfloat[8]\ty\tpercent\tsomething\n", f);
    // Closing writes out the buffered text; before that, load() could find an empty file.
    std::fclose(f);
    Catalog c = Catalog::load(path);
    ASSERT_EQ(c.entries().size(), 1u);
    EXPECT_EQ(c.entries()[0].size, 8);
    // The same path is used again below, now as a file that cannot be opened.
    std::remove(path.c_str());
    try {
        Catalog::load(path);
        ADD_FAILURE() << "loaded a file that is gone";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path + ": cannot open");
    }
}

TEST(CatalogSearch, EveryWordInTheNameIgnoringCase)
{
    const Catalog& c = Catalog::builtin();
    // A name must contain all the words, in any order and in either case.
    std::vector<std::string> n1 = namesOf(c.search({"N1_PERCENT", "indicators"}));
    EXPECT_NE(std::find(n1.begin(), n1.end(), "sim/cockpit2/engine/indicators/N1_percent"), n1.end());
    for (const std::string& name : n1) {
        EXPECT_NE(name.find("indicators"), std::string::npos) << name;
        // Stricter than the search, which ignores case: this holds as long as the matching names
        // in the list spell it "N1_percent".
        EXPECT_NE(name.find("N1_percent"), std::string::npos) << name;
    }
    // A word may contain a slash and so reach across a folder and the name in it.
    EXPECT_EQ(namesOf(c.search({"position/latitude"})),
              std::vector<std::string>{"sim/flightmodel/position/latitude"});
    EXPECT_TRUE(c.search({"latitude", "no-such-word"}).empty());
    // The empty word is part of every name, so it filters nothing out.
    EXPECT_EQ(c.search({""}).size(), c.entries().size());
}

TEST(CatalogSuggest, ClosestNamesFirst)
{
    const Catalog& c = Catalog::builtin();
    // The cases are a missing last letter, a difference in case only, two swapped letters and a
    // missing ending. What counts is the first suggestion; the others are free to change.
    struct Case {
        const char* typed;
        const char* first;
    } cases[] = {
        {"sim/flightmodel/position/latitud", "sim/flightmodel/position/latitude"},
        {"SIM/FLIGHTMODEL/POSITION/LATITUDE", "sim/flightmodel/position/latitude"},
        {"sim/flightmodel/postiion/longitude", "sim/flightmodel/position/longitude"},
        {"sim/cockpit/radios/com1_freq", "sim/cockpit/radios/com1_freq_hz"},
        // The right last part in the wrong folder.
        {"sim/cockpit/engine/N1_percent", "sim/cockpit2/engine/indicators/N1_percent"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> s = namesOf(c.suggest(k.typed));
        // Has to stop the test, because s[0] is read below.
        ASSERT_FALSE(s.empty()) << k.typed;
        EXPECT_LE(s.size(), 3u);
        EXPECT_EQ(s[0], k.first) << k.typed;
    }
    // With nothing close enough the result is empty, not the least bad match. The last input is
    // longer than the 4096 characters a name may have.
    EXPECT_TRUE(c.suggest("xyz").empty());
    EXPECT_TRUE(c.suggest("").empty());
    EXPECT_TRUE(c.suggest("myplugin/some/value/of/its/own").empty());
    EXPECT_TRUE(c.suggest(std::string(5000, 'a')).empty());
}

} // namespace
