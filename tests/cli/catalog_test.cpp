// The tool with the dataref catalogue: names without a type, search, and
// suggestions for names nobody serves.

#include "StandIn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

using namespace tarvo::test;
using nlohmann::json;

namespace {

// Joins n zeros with single spaces and no trailing one, the way the tool prints an array: zeros(3)
// is "0 0 0" and zeros(0) is empty.
std::string zeros(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += i ? " 0" : "0";
    return s;
}

class CatalogTool : public ::testing::Test {
protected:
    // The catalogue, with the test's own datarefs from the file laid over it.
    CatalogTool() : sim(TARVO_CLI_DATAREFS) {}

    // Hides tarvo::test::run inside the tests, so a bare run() here goes through tool() with the
    // fixture's channel already added. The arguments start at the command word.
    RunResult run(const std::vector<std::string>& args) const { return tool({"--channel", sim.channel()}, args); }

    // Lives for the whole test body, so a set made by one tool process can be read back by the
    // next.
    StandIn sim;
};

TEST_F(CatalogTool, NamesWithoutTypeReadAsCataloged)
{
    // text is a std::string, unlike its neighbours, because zeros() returns a temporary that a
    // const char* would outlive.
    struct Case {
        const char* name;
        const char* type;
        std::string text;
    } cases[] = {
        {"sim/time/paused", "int", "0"},
        {"sim/cockpit/radios/com1_freq_hz", "int", "12345"},
        // Arrays whole, multi-dimensional ones flattened.
        {"sim/flightmodel/engine/ENGN_running", "int-array", "1 " + zeros(15)},
        {"sim/aircraft/parts/acf_ail1", "int-array", zeros(56 * 10)},
        {"sim/cockpit2/radios/indicators/fms_cdu1_style_line0", "byte-array", zeros(24)},
        // Byte arrays whose units say string read as text.
        {"sim/aircraft/view/acf_tailnum", "string", "N172SP"},
        {"sim/aircraft/view/acf_relative_path", "string", ""},
    };
    for (const Case& c : cases) {
        RunResult text = run({"get", c.name});
        // ASSERT rather than EXPECT: after a failed run there is no value to compare and, in the
        // JSON half, nothing that json::parse could read.
        ASSERT_EQ(text.code, 0) << c.name << ": " << text.err;
        // The newline is printed even for an empty string, so the acf_relative_path row expects a
        // lone "\n".
        EXPECT_EQ(text.out, c.text + "\n") << c.name;
        // The text form does not show the type: an int array and a byte array of zeros print
        // alike. The second run asks for JSON to see which type the catalogue supplied.
        RunResult j = run({"get", c.name, "--json"});
        ASSERT_EQ(j.code, 0) << c.name << ": " << j.err;
        EXPECT_EQ(json::parse(j.out)["type"], c.type) << c.name;
    }
}

TEST_F(CatalogTool, NamesWithoutTypeWriteAndWatchAsCataloged)
{
    struct Case {
        // set holds the words after the command, and name is what the following get asks for. They
        // differ in the last row: it writes elements 14 and 15, then reads 3 elements from 13 on,
        // so the leading 0 shows that element 13 was left alone.
        std::vector<std::string> set;
        const char* name;
        const char* text;
    } cases[] = {
        {{"sim/cockpit/autopilot/altitude", "12000.5"}, "sim/cockpit/autopilot/altitude", "12000.5"},
        {{"sim/cockpit/radios/transponder_code", "7000"}, "sim/cockpit/radios/transponder_code", "7000"},
        {{"sim/aircraft/view/acf_ICAO", "B738"}, "sim/aircraft/view/acf_ICAO", "B738"},
        // An array takes as many elements as are given, from the offset on.
        {{"sim/cockpit2/engine/actuators/mixture_ratio", "0.5", "0.25", "--offset", "14"},
         "sim/cockpit2/engine/actuators/mixture_ratio:float-array:3:13", "0 0.5 0.25"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"set"};
        args.insert(args.end(), c.set.begin(), c.set.end());
        RunResult set = run(args);
        ASSERT_EQ(set.code, 0) << set.err;
        RunResult get = run({"get", c.name});
        ASSERT_EQ(get.code, 0) << get.err;
        EXPECT_EQ(get.out, std::string(c.text) + "\n") << c.name;
    }
    // This name is catalogued, so the missing type is not what stops it. The exit code is 4, not
    // the 2 given for a name the tool cannot type.
    RunResult refused = run({"set", "sim/flightmodel/position/latitude", "1"});
    EXPECT_EQ(refused.code, 4) << refused.err;

    // --count 1 ends the watch after one tick. Both datarefs share one line, two spaces apart, and
    // the text value is quoted here although get prints it bare.
    RunResult watch = run({"watch", "sim/time/paused", "sim/aircraft/view/acf_tailnum", "--count", "1"});
    ASSERT_EQ(watch.code, 0) << watch.err;
    EXPECT_EQ(watch.out, "sim/time/paused=0  sim/aircraft/view/acf_tailnum=\"N172SP\"\n");
}

TEST_F(CatalogTool, NamesOutsideTheCatalogNeedTheirType)
{
    RunResult typed = run({"get", "test/int:int"});
    ASSERT_EQ(typed.code, 0) << typed.err;
    EXPECT_EQ(typed.out, "7\n");
    // Writes two of the four elements, with the type given as an option instead of a suffix. The
    // read below shows 1.5 and 2 still in place behind the new 4 and 5.
    EXPECT_EQ(run({"set", "test/floats", "--type", "float-array", "4", "5"}).code, 0);
    EXPECT_EQ(run({"get", "test/floats:float-array"}).out, "4 5 1.5 2\n");

    // The same dataref that was just read with its type. Without one the tool gives up with code 2
    // and prints nothing on stdout.
    RunResult untyped = run({"get", "test/int"});
    EXPECT_EQ(untyped.code, 2);
    EXPECT_NE(untyped.err.find("test/int is not in the dataref catalogue; name its type, as test/int:TYPE"),
              std::string::npos)
        << untyped.err;
    EXPECT_NE(untyped.err.find("hint: 'tarvo search WORDS'"), std::string::npos) << untyped.err;
    EXPECT_EQ(untyped.out, "");
}

TEST_F(CatalogTool, UnknownNamesGetSuggestions)
{
    // Matched as a substring, so more suggestions may follow this one. The rows below misspell the
    // name by dropping its last letter.
    const std::string suggestion = "hint: did you mean sim/flightmodel/position/latitude";
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    } cases[] = {
        // Not catalogued, so the tool cannot type it.
        {{"get", "sim/flightmodel/position/latitud"}, 2, "sim/flightmodel/position/latitud is not in the dataref"},
        {{"set", "sim/flightmodel/position/latitud", "1"}, 2, "is not in the dataref catalogue"},
        // Typed, and refused by the simulator.
        {{"get", "sim/flightmodel/position/latitud:double"}, 4,
         "refused by the simulator: tarvo::ProtocolException: unknown dataref: sim/flightmodel/position/latitud"},
        {{"set", "sim/flightmodel/position/latitud:double", "1"}, 4, "unknown dataref"},
        {{"watch", "sim/time/paused", "sim/flightmodel/position/latitud:double", "--count", "1"}, 4,
         "unknown dataref"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.args);
        // args[1] only labels a failure. In the watch row it is the valid first name, not the
        // misspelled one.
        EXPECT_EQ(r.code, c.code) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(suggestion), std::string::npos) << r.err;
    }
    // Nothing close: the usual hint.
    RunResult far = run({"get", "zz/qq:int"});
    EXPECT_EQ(far.code, 4);
    EXPECT_EQ(far.err.find("did you mean"), std::string::npos) << far.err;
    EXPECT_NE(far.err.find("hint: the simulator knows no dataref of that name"), std::string::npos) << far.err;
}

// Search reads only the catalogue: no simulator is needed.
TEST(CatalogSearch, ListsNameTypeSizeWritabilityAndUnits)
{
    // Nothing serves this channel, so a search that tried to connect would fail instead of
    // returning 0.
    const std::vector<std::string> nowhere{"--channel", unservedChannel()};
    // Case does not matter, as N1_PERCENT finds N1_percent, and a word may match part of a longer
    // one, as engine does in engines. Columns are padded to their widest entry and stand two
    // spaces apart.
    RunResult text = tool(nowhere, {"search", "N1_PERCENT", "engine"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, "sim/cockpit2/engine/indicators/N1_percent  float-array  16  writable   percent\n"
                        "sim/flightmodel2/engines/N1_percent        float-array  16  read-only  percent\n");

    RunResult j = tool(nowhere, {"search", "acf_tailnum", "--json"});
    ASSERT_EQ(j.code, 0) << j.err;
    // Comparing parsed values ignores key order and spacing, but an added or missing field still
    // fails the test.
    EXPECT_EQ(json::parse(j.out), json::parse(R"([{"name": "sim/aircraft/view/acf_tailnum", "type": "string",
        "declared": "byte[40]", "size": 40, "writable": true, "units": "string"}])"));

    RunResult unsized = tool(nowhere, {"search", "view/acf_relative_path", "--json"});
    ASSERT_EQ(unsized.code, 0) << unsized.err;
    EXPECT_TRUE(json::parse(unsized.out)[0]["size"].is_null());
    RunResult multi = tool(nowhere, {"search", "airfoils/afl_cl", "--json"});
    ASSERT_EQ(multi.code, 0) << multi.err;
    EXPECT_EQ(json::parse(multi.out).back()["declared"], "float[56][2][2][721]");
    // The size is the product of the declared dimensions: 56 * 2 * 2 * 721 = 161504.
    EXPECT_EQ(json::parse(multi.out).back()["size"], 161504);

    // Every word has to match: latitude alone would find entries, but together with qqqq nothing
    // is left, and the exit code is 1.
    RunResult none = tool(nowhere, {"search", "latitude", "qqqq"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no catalogued dataref holds latitude qqqq"), std::string::npos) << none.err;
    // With --json an empty result is still a valid document, while the exit code stays 1 as in the
    // text form.
    RunResult noneJson = tool(nowhere, {"search", "qqqq", "--json"});
    EXPECT_EQ(noneJson.code, 1);
    EXPECT_EQ(noneJson.out, "[]\n");
}

// --catalog puts a user's own list in place of the built-in one; a broken
// one is refused with its line and reason.
TEST(CatalogSearch, UsesTheUsersOwnList)
{
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    // unservedChannel() serves here only as a source of unique names, made from the process id and
    // a counter, so test processes running side by side do not share a file.
    std::string good = (dir / ("tarvo-cli-catalog-good-" + unservedChannel() + ".txt")).string();
    std::string bad = (dir / ("tarvo-cli-catalog-bad-" + unservedChannel() + ".txt")).string();
    auto write = [](const std::string& path, const char* text) {
        // Binary mode keeps the line ends exactly as given. Text mode on Windows would turn each
        // LF into CR LF and blur the difference between the two files.
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    };
    // This list has CR LF line ends and a units column, and the other has bare LF and neither
    // units nor description. Fields are separated by tabs.
    write(good, "2 1100 Sun Jan 1 2023\r\n\r\nsim/old/only\tfloat[3]\ty\tknots\tMine\r\n");
    write(bad, "2 1100 Sun Jan 1 2023\n\nsim/old/only\tfloat[3]\ty\nsim/old/two\tfloat[3]\tmaybe\n");
    const std::vector<std::string> nowhere{"--channel", unservedChannel()};

    // The search word matches every sim/ name, so a single row of output shows that the built-in
    // entries are replaced, not merged with the file.
    RunResult own = tool(nowhere, {"--catalog", good, "search", "sim/"});
    ASSERT_EQ(own.code, 0) << own.err;
    EXPECT_EQ(own.out, "sim/old/only  float-array  3  writable   knots\n");
    // sim/time/paused is in the built-in list, so code 2 shows that the tool does not fall back to
    // it.
    RunResult lacking = tool(nowhere, {"--catalog", good, "get", "sim/time/paused"});
    EXPECT_EQ(lacking.code, 2);
    EXPECT_NE(lacking.err.find("not in the dataref catalogue"), std::string::npos) << lacking.err;

    RunResult broken = tool(nowhere, {"--catalog", bad, "search", "sim/"});
    EXPECT_EQ(broken.code, 2);
    EXPECT_NE(broken.err.find(bad + ":4: writable must be y or n, not 'maybe'"), std::string::npos) << broken.err;
    std::filesystem::remove(good);
    std::filesystem::remove(bad);
}

} // namespace
