// Dataref files and where situations may be written.

#include "SessionFixture.h"
#include "sim/DatarefFile.h"
#include "sim/DefaultDatarefs.h"
#include "sim/SituationDir.h"

#include "TempDir.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace tarvo;
using namespace tarvo::sim;
using namespace tarvo::sim::test;

namespace {

// Checks how datarefs move between JSON text, definitions and the store, and where saved
// situations may land on disk. Parsing turns text into definitions, which a DatarefStore takes one
// by one; a snapshot turned back into JSON closes the circle, and a session's save command writes
// such a file through the situation directory. Both the parser and the store refuse values that an
// element type cannot hold. The tests compare file contents by reading them whole, where a file
// that cannot be opened reads as empty text.
std::string slurp(const std::string& p)
{
    std::ifstream in(p);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Symbolic links: situation_links_test.cpp (Linux).
TEST(SituationDir, WritesOnlyInsideItsDirectory)
{
    TempDir root, outside;
    ASSERT_TRUE(std::filesystem::create_directory(root.path + "/plain"));
    SituationDir dir(root.path);
    std::string why;

    // On success the reason is of no interest; it is streamed so that an unexpected refusal
    // explains itself.
    EXPECT_TRUE(dir.write("a.sit", "A", why)) << why;
    EXPECT_EQ(slurp(root.path + "/a.sit"), "A");
    EXPECT_TRUE(dir.write("plain/./b.sit", "B", why)) << why;
    EXPECT_EQ(slurp(root.path + "/plain/b.sit"), "B");
    // Neither new nor new/deeper exists yet, so write has to create the missing directories on the
    // way.
    EXPECT_TRUE(dir.write("new/deeper/c.sit", "C", why)) << why;
    EXPECT_EQ(slurp(root.path + "/new/deeper/c.sit"), "C");
    // Writing to an existing name replaces the old content instead of adding to it.
    EXPECT_TRUE(dir.write("a.sit", "again", why)) << why;
    EXPECT_EQ(slurp(root.path + "/a.sit"), "again");

    // The list covers an empty name, an absolute path, climbing out directly and by way of plain,
    // and names that end at a directory. In plain/../../x.sit the first .. returns to the root and
    // the second leaves it.
    for (const char* refused : {"", "/tmp/x.sit", "../x.sit", "plain/../../x.sit", "plain/..", "plain/", ".",
                                "plain"}) {
        EXPECT_FALSE(dir.write(refused, "X", why)) << refused;
        EXPECT_FALSE(why.empty());
    }
    EXPECT_FALSE(exists(outside.path + "/x.sit"));
    EXPECT_FALSE(exists(root.path + "/../x.sit"));
    // The refused names plain and plain/ must not have replaced the directory with a file.
    EXPECT_TRUE(std::filesystem::is_directory(root.path + "/plain"));

    // Without a directory even a.sit, accepted above, is refused.
    EXPECT_FALSE(SituationDir().write("a.sit", "A", why));
}

class SavingSession : public SessionFixture {
protected:
    SavingSession() : SessionFixture(dir.path) {}
    // Static because the base class constructor receives its path: base classes are constructed
    // before ordinary members, so a plain member would be used before it existed.
    static TempDir dir;
};
TempDir SavingSession::dir;

TEST_F(SavingSession, SavesTheCurrentValuesAsADatarefFile)
{
    store.setNumber("i", 123);
    // The answer is a single result byte, 0 for success and 255 for the refused path. Both sides
    // go through hex so that a mismatch prints readably.
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_SAVE_SITUATION).text("flight.sit"))), hex(ByteWriter().u8(0)));
    EXPECT_EQ(hex(run(ByteWriter().u8(COMMAND_SAVE_SITUATION).text("../flight.sit"))), hex(ByteWriter().u8(255)));
    auto saved = loadDatarefFile(dir.path + "/flight.sit");
    ASSERT_EQ(saved.size(), store.count());
    // Loading into a second store checks the file by its meaning, not its exact text: the changed
    // 123, the text, an array element and the read-only flag all have to come back.
    DatarefStore again;
    for (const auto& d : saved)
        again.add(d);
    EXPECT_EQ(again.number("i"), 123);
    EXPECT_EQ(again.text("ba"), "abc");
    EXPECT_EQ(again.number("fa", 3), 4);
    EXPECT_EQ(again.info(again.find("ia")).writable, false);
}

TEST(DatarefFile, ReadsEveryTypeAndItsDefaults)
{
    // The list sits under a "datarefs" key here, while other tests pass a bare array; the parser
    // takes both forms.
    auto set = parseDatarefs(R"({"datarefs": [
        {"name": "a", "type": "int", "writable": true, "value": 3},
        {"name": "b", "type": "float[3]", "value": [1.5]},
        {"name": "c", "type": "byte[8]", "value": "hey"},
        {"name": "d", "type": "double"}]})", "test");
    ASSERT_EQ(set.size(), 4u);
    DatarefStore store;
    for (const auto& d : set)
        store.add(d);
    EXPECT_EQ(store.number("a"), 3);
    EXPECT_TRUE(store.info(store.find("a")).writable);
    EXPECT_EQ(store.info(store.find("b")).size, 3);
    EXPECT_EQ(store.number("b", 0), 1.5);
    // The file gives one value for three elements, and the remaining ones become zero.
    EXPECT_EQ(store.number("b", 2), 0);
    // Leaving out "writable" means read-only.
    EXPECT_FALSE(store.info(store.find("b")).writable);
    EXPECT_EQ(store.text("c"), "hey");
    EXPECT_EQ(store.info(store.find("d")).type, TYPE_DOUBLE);
}

TEST(DatarefFile, RefusesBrokenFilesWithAReason)
{
    struct {
        const char* json;
        // Compared as a prefix, so an entry may stop early. The empty one accepts any wording
        // after the file name, since it concerns text that is not JSON at all.
        const char* why; // after "bad.json: "
    } cases[] = {
        {"not json", ""},
        {"{}", "expected an array"},
        {R"([{"type": "int"}])", "every dataref needs"},
        {R"([{"name": "a", "type": "long"}])", "a: unknown type \"long\""},
        {R"([{"name": "a", "type": "int[0]"}])", "a: array size 0 is out of range (1 to 1048576)"},
        {R"([{"name": "a", "type": "float[2000000]"}])", "a: array size 2000000 is out of range"},
        {R"([{"name": "a", "type": "int[99999999]"}])", "a: array size 99999999 is out of range"},
        {R"([{"name": "a", "type": "int", "value": [1, 2]}])", "a: a scalar takes one number"},
        {R"([{"name": "a", "type": "byte[2]", "value": "long"}])", "a: more values than elements"},
        {R"([{"name": "a", "type": "int", "writable": 1}])", "a: \"writable\" must be true or false"},
        {R"([{"name": "a", "type": "int", "writeable": true}])", "a: unknown key \"writeable\""},
        {R"([{"name": "a", "type": "int", "value": 1e12}])", "a: 1e+12 is out of range for an int"},
        {R"([{"name": "a", "type": "int", "value": -2147483649}])", "a: -2147483649 is out of range for an int"},
        {R"([{"name": "a", "type": "int", "value": 1.5}])", "a: 1.5 is no whole number"},
        {R"([{"name": "a", "type": "byte[3]", "value": [300]}])", "a: 300 is out of range for a byte (0 to 255)"},
        {R"([{"name": "a", "type": "byte[3]", "value": [1, -1]}])", "a: -1 is out of range for a byte"},
        {R"([{"name": "a", "type": "byte[3]", "value": [2.5]}])", "a: 2.5 is no whole number"},
        {R"([{"name": "a", "type": "float", "value": 1e40}])", "a: 1e+40 is out of range for a float"},
        {R"([{"name": "a", "type": "float[2]", "value": [0, -1e39]}])", "a: -1e+39 is out of range for a float"},
    };
    // Several cases sit right at a limit: -2147483649 is one below the smallest int. The misspelt
    // "writeable" must be refused because ignoring it would quietly leave the dataref read-only.
    for (const auto& c : cases) {
        try {
            parseDatarefs(c.json, "bad.json");
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the message begins with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(std::string("bad.json: ") + c.why, 0), 0u) << e.what();
        }
    }
}

TEST(DatarefFile, TakesTheEdgesOfEachType)
{
    auto set = parseDatarefs(R"([
        {"name": "i", "type": "int[2]", "value": [-2147483648, 2147483647]},
        {"name": "b", "type": "byte[2]", "value": [0, 255]},
        {"name": "f", "type": "float", "value": 3.4e38},
        {"name": "d", "type": "double", "value": 1e300}])", "edges");
    DatarefStore store;
    for (const auto& d : set)
        store.add(d);
    // number returns a double, which holds any 32-bit int exactly, so both ends of the range can
    // be compared directly.
    EXPECT_EQ(store.number("i", 0), -2147483648.0);
    EXPECT_EQ(store.number("i", 1), 2147483647.0);
    EXPECT_EQ(store.number("b", 1), 255);
    // The store keeps a float, so the expected value is first rounded to float and then widened;
    // the double 3.4e38 itself would not match.
    EXPECT_EQ(store.number("f"), static_cast<double>(3.4e38f));
    EXPECT_EQ(store.number("d"), 1e300);
}

TEST(DatarefStore, RefusesValuesItsElementsCannotHold)
{
    DatarefStore store;
    for (const auto& d : smallSet())
        store.add(d);
    EXPECT_THROW(store.setNumber("i", 1e12), std::invalid_argument);
    EXPECT_THROW(store.setNumber("i", 0.5), std::invalid_argument);
    // 256 is one more than a byte holds; the last argument selects element 1.
    EXPECT_THROW(store.setNumber("ba", 256, 1), std::invalid_argument);
    EXPECT_THROW(store.setNumber("f", 1e39), std::invalid_argument);
    // The refused writes must leave the earlier value in place.
    EXPECT_EQ(store.number("i"), 7);
    DatarefDefinition big = smallSet()[0];
    // A new name, so that the refusal cannot come from a clash with the definition already in the
    // store.
    big.name = "big";
    // 4294967296 is 2 to the power of 32, so cutting it down to 32 bits would silently give 0. add
    // has to check initial values just as setNumber checks later ones.
    big.values = {4294967296.0};
    EXPECT_THROW(store.add(big), std::invalid_argument);
}

TEST(DefaultDatarefs, HoldTheCommonOnesWithTheirRealShapes)
{
    DatarefStore store;
    for (const auto& d : defaultDatarefs())
        store.add(d);
    EXPECT_GE(store.count(), 40u);
    struct {
        const char* name;
        unsigned char type;
        std::int32_t size;
        bool writable;
    } expected[] = {
        {"sim/flightmodel/position/latitude", TYPE_DOUBLE, 1, false},
        {"sim/flightmodel/position/longitude", TYPE_DOUBLE, 1, false},
        {"sim/flightmodel/position/elevation", TYPE_DOUBLE, 1, false},
        {"sim/time/total_running_time_sec", TYPE_FLOAT, 1, false},
        {"sim/time/paused", TYPE_INT, 1, false},
        {"sim/cockpit/radios/com1_freq_hz", TYPE_INT, 1, true},
        {"sim/cockpit2/engine/actuators/throttle_ratio", TYPE_FLOAT_ARRAY, 8, true},
        {"sim/aircraft/view/acf_tailnum", TYPE_BYTE_ARRAY, 40, false},
        {"sim/aircraft/view/acf_ICAO", TYPE_BYTE_ARRAY, 40, false},
    };
    for (const auto& e : expected) {
        DatarefHandle ref = store.find(e.name);
        // Asserted rather than expected, because without a valid handle the lookup on the next
        // line makes no sense.
        ASSERT_NE(ref, noDataref) << e.name;
        DatarefInfo i = store.info(ref);
        EXPECT_EQ(i.type, e.type) << e.name;
        EXPECT_EQ(i.size, e.size) << e.name;
        EXPECT_EQ(i.writable, e.writable) << e.name;
    }
    // Round trip through the file format keeps everything.
    auto back = parseDatarefs(datarefsToJson(store.snapshot()), "round trip");
    DatarefStore copy;
    for (const auto& d : back)
        copy.add(d);
    EXPECT_EQ(copy.text("sim/aircraft/view/acf_ICAO"), store.text("sim/aircraft/view/acf_ICAO"));
    // Exact equality on a double means that the JSON text must carry enough digits to restore the
    // same value.
    EXPECT_EQ(copy.number("sim/flightmodel/position/latitude"), store.number("sim/flightmodel/position/latitude"));
}

} // namespace
