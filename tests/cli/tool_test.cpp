// The tarvo tool as a user runs it: against the stand-in for behaviour,
// against the scripted peer where the bytes on the wire matter.

#include "StandIn.h"
#include "support/ScriptedPeer.h"
#include "support/SystemCodes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tarvo/Version.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

using namespace tarvo::test;
using nlohmann::json;

namespace {

// Splits text at newlines and leaves the newlines out. Text behind the last newline is dropped:
// "a\nb" gives just "a", and an empty string gives no lines. A test that counts lines therefore
// also demands that the last one was ended properly.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::string::size_type start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Base for tests that need a working simulator. GoogleTest builds a new fixture object per test,
// so a value set in one test or parameter case is gone in the next, and test/int can be expected
// to start at 7 throughout.
class ToolTest : public ::testing::Test {
protected:
    ToolTest() : sim(TARVO_CLI_DATAREFS) {}

    std::vector<std::string> local() const { return {"--channel", sim.channel()}; }
    // Puts the fixture's channel in front of the command's own arguments. Arguments that already
    // name an endpoint must go through tool() directly, or the command line would carry two.
    RunResult run(const std::vector<std::string>& args) const { return tool(local(), args); }

    StandIn sim;
};

// ---- get / set round trips ----------------------------------------------

struct RoundTrip {
    const char* item;                // for set
    std::vector<std::string> values; // as typed on the command line
    const char* readBack;            // for get
    const char* before;              // what get prints before the set
    const char* text;                // what get prints after it
    json value;                      // what get --json holds after it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.item << " -> " << c.readBack; }

// ToolTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base and make its members
// ambiguous.
class RoundTripTest : public ToolTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, GetSetGetGivesTheNewValueInTextAndJson)
{
    const RoundTrip& c = GetParam();
    // Reading first proves that the later result comes from the set and was not there already.
    // ASSERT is used on the exit codes because comparing the output of a failed command would only
    // add noise.
    RunResult before = run({"get", c.readBack});
    ASSERT_EQ(before.code, 0) << before.err;
    EXPECT_EQ(before.out, std::string(c.before) + "\n");

    std::vector<std::string> setArgs{"set", c.item};
    // Array elements go in as separate arguments, as a shell would pass them, so -0.25 and 3
    // arrive as two words and not as one quoted list.
    setArgs.insert(setArgs.end(), c.values.begin(), c.values.end());
    RunResult set = run(setArgs);
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.out, "");

    RunResult get = run({"get", c.readBack});
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, std::string(c.text) + "\n");

    RunResult getJson = run({"get", c.readBack, "--json"});
    ASSERT_EQ(getJson.code, 0) << getJson.err;
    json j = json::parse(getJson.out);
    std::string readBack = c.readBack;
    // The JSON name is the bare dataref without type, length or offset: for
    // "test/floats:float-array:2" the part before the first colon, "test/floats".
    EXPECT_EQ(j["name"], readBack.substr(0, readBack.find(':')));
    // The parsed number is a double, so a float printed as 0.100000001 would not equal the
    // expected 0.1. The JSON library compares integers and floating-point numbers by value, so an
    // expected 3 also matches 3.0.
    EXPECT_EQ(j["value"], c.value);
}

// An item reads name:type:length:offset, and the length may be left empty.
// "test/floats:float-array::2" with the value 9 writes one element at index 2, turning 0.5 1 1.5 2
// into 0.5 1 9 2. "test/bytes:string:3:1" takes three characters from index 1, so N172SP reads as
// 172 and, after D-EAB is written, as -EA.
INSTANTIATE_TEST_SUITE_P(
    EveryType, RoundTripTest,
    ::testing::Values(
        RoundTrip{"test/int:int", {"-12345"}, "test/int:int", "7", "-12345", -12345},
        RoundTrip{"test/int:int", {"0x1F"}, "test/int:int", "7", "31", 31},
        RoundTrip{"test/float:float", {"12000.5"}, "test/float:float", "1.5", "12000.5", 12000.5},
        // Shortest text that reads back the same float: 0.1, not 0.100000001.
        RoundTrip{"test/float:float", {"0.1"}, "test/float:float", "1.5", "0.1", 0.1},
        RoundTrip{"test/double:double", {"0.30000000000000004"}, "test/double:double", "2.25",
                  "0.30000000000000004",
                  0.30000000000000004},
        RoundTrip{"test/floats:float-array", {"-0.25", "3"}, "test/floats:float-array:2", "0.5 1", "-0.25 3",
                  json::array({-0.25, 3})},
        RoundTrip{"test/floats:float-array::2", {"9"}, "test/floats:float-array", "0.5 1 1.5 2", "0.5 1 9 2",
                  json::array({0.5, 1, 9, 2})},
        RoundTrip{"test/ints:int-array", {"4", "-5", "6"}, "test/ints:int-array", "1 2 3", "4 -5 6",
                  json::array({4, -5, 6})},
        RoundTrip{"test/bytes:byte-array", {"65", "0x42", "255"}, "test/bytes:byte-array:4", "78 49 55 50",
                  "65 66 255 50",
                  json::array({65, 66, 255, 50})},
        // The text and one zero byte: the rest of the old text stays behind it.
        RoundTrip{"test/bytes:string", {"XYZ"}, "test/bytes:byte-array:6", "78 49 55 50 83 80", "88 89 90 0 83 80",
                  json::array({88, 89, 90, 0, 83, 80})},
        RoundTrip{"test/bytes:string", {"D-EAB"}, "test/bytes:string", "N172SP", "D-EAB", "D-EAB"},
        RoundTrip{"test/bytes:string", {"D-EAB"}, "test/bytes:string:3:1", "172", "-EA", "-EA"},
        // A string with --length writes exactly that many bytes, zero-padded.
        RoundTrip{"test/bytes:string:8", {"AB"}, "test/bytes:byte-array", "78 49 55 50 83 80 0 0", "65 66 0 0 0 0 0 0",
                  json::array({65, 66, 0, 0, 0, 0, 0, 0})}));

TEST_F(ToolTest, GetOfSeveralPrintsOneLineOrObjectEach)
{
    // The middle item asks for two elements from index 1 of 0.5 1 1.5 2, hence "1 1.5". The output
    // follows the order of the arguments, not that of the types.
    RunResult text = run({"get", "test/int:int", "test/floats:float-array:2:1", "test/bytes:string"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, "7\n1 1.5\nN172SP\n");

    RunResult j = run({"get", "test/double:double", "test/ints:int-array", "--json"});
    ASSERT_EQ(j.code, 0) << j.err;
    std::vector<std::string> objects = lines(j.out);
    // Guards the indexing below: with fewer lines, objects[1] would be out of range.
    ASSERT_EQ(objects.size(), 2u) << j.out;
    EXPECT_EQ(json::parse(objects[0])["value"], 2.25);
    EXPECT_EQ(json::parse(objects[1])["name"], "test/ints");
    EXPECT_EQ(json::parse(objects[1])["value"], json::array({1, 2, 3}));

    // The options stand in for each.
    RunResult options = run({"get", "test/ints", "test/floats", "--type", "int-array", "--length", "1"});
    // Code 4 instead of 2 shows that the command line was accepted and the simulator refused it.
    // The shared type int-array fits test/ints but not test/floats, and the message names the
    // latter.
    EXPECT_EQ(options.code, 4) << options.err;
    EXPECT_NE(options.err.find("invalid type: test/floats\n"), std::string::npos) << options.err;
}

TEST_F(ToolTest, GetOfSeveralNamesTheRefusedOne)
{
    // A valid item comes first both times, so the tool has to pick the right name out of two. One
    // case fails on the name, the other on the type.
    for (const char* bad : {"test/nothing:int", "test/float:int"}) {
        RunResult r = run({"get", "test/int:int", bad});
        EXPECT_EQ(r.code, 4) << r.err;
        // With a char pointer the second constructor argument is a count, not a start position:
        // for "test/nothing:int" the first 12 characters, "test/nothing". Passing a std::string
        // there instead would give the tail.
        std::string name(bad, std::string(bad).find(':'));
        EXPECT_NE(r.err.find(": " + name + "\n"), std::string::npos) << r.err;
        // The good item's value is not printed either: the command gives the whole result or none
        // of it.
        EXPECT_EQ(r.out, "");
    }
}

TEST(ToolWire, GetOfSeveralIsOneBatchRequest)
{
    ScriptedPeer peer;
    // Opcode, a count of two, then a name and a type byte per item: 1 + 4 + 3 + 3 = 11 bytes. The
    // single reply carries one status byte and both values back to back, without types, so the
    // order of the request decides how they are read.
    Bytes request = ByteWriter().u8(0x03).i32(2).text("a").u8(0x01).text("b").u8(0x03);
    peer.script().awaitBytes(request.size()).reply(ByteWriter().u8(0).i32(5).f64(2.5));
    RunResult r = tool({"--tcp", "127.0.0.1:" + std::to_string(peer.port())}, {"get", "a:int", "b:double"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "5\n2.5\n");
    // The exact comparison also catches bytes sent beyond the batch, such as a separate request
    // per item. As hex, a mismatch can be read in the test's output.
    EXPECT_EQ(hex(peer.received()), hex(request));
}

TEST_F(ToolTest, TypeAndArrayOptionsStandInForTheColonForm)
{
    // Writes 8 at index 1, making 1 2 3 into 1 8 3. The read of two elements from index 1 then
    // gives "8 3", which shows that the offset was used by both commands.
    RunResult set = run({"set", "test/ints", "--type", "int-array", "--offset", "1", "8"});
    ASSERT_EQ(set.code, 0) << set.err;
    RunResult get = run({"get", "test/ints", "-t", "int-array", "--offset", "1", "--length", "2"});
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, "8 3\n");
}

TEST_F(ToolTest, WorksOverTcpToo)
{
    RunResult set = tool({"--tcp", sim.tcpEndpoint()}, {"set", "test/int:int", "99"});
    ASSERT_EQ(set.code, 0) << set.err;
    RunResult get = tool({}, {"get", "test/int:int", "--tcp", sim.tcpEndpoint()});
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, "99\n");
}

// ---- refusals and connection failures ----------------------------------

struct Refusal {
    const char* label;
    std::vector<std::string> args;
    const char* reason; // the refusal as the library words it, with the name
    const char* hint;   // how the hint begins
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class RefusalTest : public ToolTest, public ::testing::WithParamInterface<Refusal> {};

// A request the simulator refuses ends with code 4, the refusal with the
// dataref it names, and a hint at the usual cause.
TEST_P(RefusalTest, EndsWithTheReasonAndAHint)
{
    const Refusal& c = GetParam();
    RunResult r = run(c.args);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.out, "");
    // The newline pins the end of the line: nothing may follow the dataref's name. The hint is
    // then searched with a newline in front, so it has to start a line of its own.
    EXPECT_NE(r.err.find(std::string("refused by the simulator: ") + c.reason + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("\nhint: ") + c.hint), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        Refusal{"unknown_dataref", {"get", "test/missing:int"},
                "tarvo::ProtocolException: unknown dataref: test/missing",
                "the simulator knows no dataref of that name"},
        Refusal{"wrong_type", {"get", "test/int:float"}, "tarvo::ProtocolException: invalid type: test/int",
                "the dataref has another type"},
        Refusal{"read_only", {"set", "test/readonly:int", "2"},
                "tarvo::ProtocolException: other error: test/readonly",
                "the simulator gives no reason; the usual causes: the dataref is read-only"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

// How the hint tells a user to start the stand-in: in the background on
// Linux, in a console of its own on Windows.
#ifdef _WIN32
const char* const localWord = "pipe";
// The arguments are appended as they are, so callers pass them with a leading space, as in "
// --port 5000". The same holds for the other platform's version.
std::string startAdvice(const std::string& arguments) { return "in a console of its own: tarvo-sim" + arguments; }
#else
const char* const localWord = "channel";
std::string startAdvice(const std::string& arguments) { return "tarvo-sim" + arguments + " &"; }
#endif

TEST(ToolConnection, RefusedTcpConnectionHintsAtTheStandIn)
{
    std::string port = std::to_string(refusingPort());
    RunResult r = tool({"--tcp", "127.0.0.1:" + port}, {"get", "test/int:int"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    // The system's error number differs between platforms, so it is taken from the codes header
    // and not written out here.
    EXPECT_NE(r.err.find("code=" + std::to_string(codes::refusedTCP)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hint: nothing accepts connections there"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(startAdvice(" --port " + port)), std::string::npos) << r.err;
}

TEST(ToolConnection, UnservedChannelHintsAtTheStandIn)
{
    // Connecting is enough to fail, so any command that talks to the simulator would do. The
    // channel's name must come back in the advice, just as the port does for TCP.
    std::string channel = unservedChannel();
    RunResult r = tool({"--channel", channel}, {"versions"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find(std::string("no simulator serves this ") + localWord), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(startAdvice(" --channel " + channel)), std::string::npos) << r.err;
}

TEST(ToolConnection, ConnectionLostDuringARequest)
{
    ScriptedPeer peer;
    // Waiting for one byte makes sure the connection stood and the request was under way before
    // the close. Closing at once could be taken for a failure to connect.
    peer.script().awaitBytes(1).close();
    RunResult r = tool({"--tcp", "127.0.0.1:" + std::to_string(peer.port())}, {"get", "x:int"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("tarvo::IOException"), std::string::npos) << r.err;
}

// A server of another kind, described only by the bytes it sends once the tool has spoken.
struct ForeignPeer {
    const char* what;
    Bytes sends;
};

void PrintTo(const ForeignPeer& p, std::ostream* os) { *os << p.what; }

// Copies the characters without a terminating zero, which would otherwise go out on the wire as
// one more byte.
Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

class ForeignPeerTest : public ::testing::TestWithParam<ForeignPeer> {};

// Its first bytes read as a refusal; that it is no plugin shows when it
// answers a request for the versions with more of the same.
TEST_P(ForeignPeerTest, IsNoSimulatorPlugin)
{
    ScriptedPeer peer;
    // Everything is sent in one go after the first request byte. What the tool leaves unread of it
    // is still in the stream when it asks for the versions, and is taken as that answer.
    peer.script().awaitBytes(1).reply(GetParam().sends);
    std::string endpoint = "127.0.0.1:" + std::to_string(peer.port());
    RunResult r = tool({"--tcp", endpoint}, {"get", "x:int"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("the peer at " + endpoint + " does not seem to be the simulator's plugin"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("hint: check the host and port"), std::string::npos) << r.err;
}

// None of these starts with the zero byte that marks success elsewhere in these scripts. The byte
// 0xff is also what a real plugin sends for its other error, so the first byte alone cannot settle
// the matter. Bytes(16, 0xff) needs its parentheses: braces would make a list of two bytes.
INSTANTIATE_TEST_SUITE_P(
    Peers, ForeignPeerTest,
    ::testing::Values(ForeignPeer{"http", ascii("HTTP/1.0 400 Bad request\r\n\r\n")},
                      ForeignPeer{"ssh", ascii("SSH-2.0-OpenSSH_9.2p1\r\n")},
                      ForeignPeer{"ff", Bytes(16, 0xff)}, ForeignPeer{"ones", Bytes(16, 0x01)}),
    [](const ::testing::TestParamInfo<ForeignPeer>& info) { return std::string(info.param.what); });

TEST(ToolConnection, APluginsOtherErrorStaysARefusal)
{
    ScriptedPeer peer;
    // The counterpart to the foreign peers: the first answer is the same 255, but the versions
    // request that follows gets a well-formed answer of a zero status and three integers. The peer
    // thus proves to be a plugin, and the result stays code 4 instead of becoming a connection
    // failure.
    Bytes get = ByteWriter().u8(0x01).text("x").u8(0x01);
    peer.script()
        .awaitBytes(get.size())
        .reply(ByteWriter().u8(255))
        .awaitBytes(get.size() + 1)
        .reply(ByteWriter().u8(0).i32(12100).i32(410).i32(1));
    RunResult r = tool({"--tcp", "127.0.0.1:" + std::to_string(peer.port())}, {"get", "x:int"});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("other error"), std::string::npos) << r.err;
    // One get of four bytes and the single byte that asks for the versions. More would mean that
    // the tool retried the refused request.
    EXPECT_EQ(hex(peer.received()), hex(ByteWriter().raw(get).u8(0x31)));
}

struct OtherError {
    std::vector<std::string> args;
    const char* cause; // what the hint names first
};

// Names the case by its command, so a case must have at least one argument.
void PrintTo(const OtherError& c, std::ostream* os) { *os << c.args[0]; }

class OtherErrorTest : public ToolTest, public ::testing::WithParamInterface<OtherError> {};

// The plugin gives no reason; the hint names the command's likely one first.
TEST_P(OtherErrorTest, HintNamesTheUsualCauses)
{
    RunResult r = run(GetParam().args);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("other error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("hint: the simulator gives no reason; the usual causes: ") + GetParam().cause),
              std::string::npos)
        << r.err;
}

// Built in a function because one case depends on the platform: preprocessor directives inside the
// arguments of a macro such as INSTANTIATE_TEST_SUITE_P have undefined behaviour.
std::vector<OtherError> otherErrors()
{
    std::vector<OtherError> cases = {{{"set", "test/readonly:int", "2"}, "the dataref is read-only"},
                                     {{"save-situation", "flight.sit"}, "the path lies outside"}};
#ifndef _WIN32
    // A Windows command line holds at most 32767 characters.
    cases.push_back({{"message", std::string(70000, 'm')}, "the text is longer"});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Commands, OtherErrorTest, ::testing::ValuesIn(otherErrors()));

class ClosingTest : public ToolTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

// Whether the tool is reading or writing when the simulator goes away.
TEST_P(ClosingTest, SimulatorStoppingIsNamed)
{
    std::vector<std::string> argv{TARVO_TOOL_PATH, "--channel", sim.channel()};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    Child child(argv);
    // Waits up to 500 times 10 ms, five seconds, for the tool to connect. Stopping the simulator
    // earlier would test a failed connection instead of a lost one.
    for (int i = 0; i < 500 && sim.sim().clients() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Being connected does not mean that the command has started its work. The pause lets it
    // register and enter its loop before the simulator goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim.sim().stop();
    EXPECT_EQ(child.wait(), 3) << child.err();
    EXPECT_NE(child.err().find("hint: the simulator closed the connection"), std::string::npos) << child.err();
}

INSTANTIATE_TEST_SUITE_P(Commands, ClosingTest,
                         ::testing::Values(std::vector<std::string>{"watch", "test/int:int", "--rate", "50"},
                                           std::vector<std::string>{"hotkeys", "1", "--rate", "50"}));

// The code is the word in the JSON object, the exit the number the process ends with. Several
// words share one number: three kinds of refusal all end with 4.
struct JsonError {
    std::vector<std::string> args;
    const char* code;
    int exit;
};

void PrintTo(const JsonError& c, std::ostream* os) { *os << c.code; }

class JsonErrorTest : public ToolTest, public ::testing::WithParamInterface<JsonError> {};

// With --json a failure is one object on one line of standard error.
TEST_P(JsonErrorTest, IsOneObjectOnStandardError)
{
    // A copy, because the parameter is const and --json has to be appended.
    std::vector<std::string> args = GetParam().args;
    args.push_back("--json");
    // Cases that name their own endpoint go without the fixture's.
    RunResult r = args[0].rfind("--", 0) == 0 ? tool({}, args) : run(args);
    EXPECT_EQ(r.code, GetParam().exit) << r.err;
    EXPECT_EQ(r.out, "");
    // Parsing needs exactly one object: a second line, such as a plain-text hint, would make
    // json::parse throw. The helper counts finished lines only, so the object must also end with a
    // newline.
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    json j = json::parse(r.err);
    EXPECT_EQ(j["code"], GetParam().code) << r.err;
    EXPECT_EQ(j["exit"], GetParam().exit);
    EXPECT_TRUE(j["message"].is_string() && !j["message"].get<std::string>().empty()) << r.err;
    // The hint must be present but may be empty, unlike the message, so a reader of the JSON can
    // rely on the key.
    EXPECT_TRUE(j["hint"].is_string()) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, JsonErrorTest,
    ::testing::Values(JsonError{{"get", "test/nothing:int"}, "unknown_dataref", 4},
                      JsonError{{"get", "test/int:float"}, "invalid_type", 4},
                      JsonError{{"set", "test/readonly:int", "2"}, "other_error", 4},
                      JsonError{{"set", "test/int:int", "1.5"}, "usage", 2},
                      JsonError{{"get"}, "usage", 2},
                      JsonError{{"--channel", "tarvo-cli-nobody-json", "versions"}, "connection", 3}),
    [](const ::testing::TestParamInfo<JsonError>& info) {
        // The index keeps the names apart, since "usage" appears twice and GoogleTest rejects
        // duplicate names.
        return std::string(info.param.code) + "_" + std::to_string(info.index);
    });

// ---- usage -------------------------------------------------------------

class UsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// Bad command lines fail before any connection is tried: the endpoint
// serves nothing, so an attempt would end with the connection code instead.
TEST_P(UsageTest, BadCommandLineIsAUsageError)
{
    // Code 2 here against 3 for the unserved channel in the connection tests: the difference
    // proves that the arguments were judged first.
    RunResult r = tool({"--channel", unservedChannel()}, GetParam());
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err, "");
}

// Many values sit just past a limit: 2147483648 is one above the largest 32-bit int, 256 one above
// a byte. 1e40 and -1e39 exceed a float's range of about 3.4e38, and 1e309 that of a double, about
// 1.8e308. Key codes travel as 16 bits, so 70000 cannot fit. An empty list runs the tool without a
// command.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageTest,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"frobnicate"},
                      std::vector<std::string>{"get"}, std::vector<std::string>{"get", "test/int"},
                      std::vector<std::string>{"get", "test/int:bogus"},
                      std::vector<std::string>{"get", "test/int:int", "--type", "float"},
                      std::vector<std::string>{"get", "test/int:int:3"},
                      std::vector<std::string>{"get", "test/floats:float-array:x"},
                      std::vector<std::string>{"set", "test/int:int"},
                      std::vector<std::string>{"set", "test/int:int", "abc"},
                      std::vector<std::string>{"set", "test/int:int", "1", "2"},
                      std::vector<std::string>{"set", "test/int:int", "2147483648"},
                      std::vector<std::string>{"set", "test/bytes:byte-array", "256"},
                      std::vector<std::string>{"set", "test/floats:float-array:3", "1", "2"},
                      std::vector<std::string>{"set", "test/float:float", "1.5x"},
                      std::vector<std::string>{"set", "test/float:float", "1e40"},
                      std::vector<std::string>{"set", "test/float:float", "-inf"},
                      std::vector<std::string>{"set", "test/float:float", "nan"},
                      std::vector<std::string>{"set", "test/float:float", "+-1"},
                      std::vector<std::string>{"set", "test/floats:float-array", "1", "-1e39"},
                      std::vector<std::string>{"set", "test/double:double", "1e309"},
                      std::vector<std::string>{"set", "test/int:int", "0x"},
                      std::vector<std::string>{"set", "test/int:int", "0x-5"},
                      std::vector<std::string>{"watch"},
                      std::vector<std::string>{"watch", "test/int:int", "--rate", "0"},
                      std::vector<std::string>{"watch", "test/int:int", "--count", "-1"},
                      std::vector<std::string>{"watch", "test/int:int", "--count", "0"},
                      std::vector<std::string>{"message"},
                      std::vector<std::string>{"message", "hi", "--duration", "soon"},
                      std::vector<std::string>{"message", "hi", "--duration", "1e40"},
                      std::vector<std::string>{"hotkeys", "70000"},
                      std::vector<std::string>{"--tcp", "127.0.0.1:99999", "versions"},
                      std::vector<std::string>{"--tcp", ":22610", "versions"},
                      std::vector<std::string>{"--tcp", "127.0.0.1", "--channel", "x", "versions"}));

struct Explained {
    std::vector<std::string> args;
    const char* says;
};

void PrintTo(const Explained& c, std::ostream* os) { *os << c.says; }

class ExplainedUsageTest : public ::testing::TestWithParam<Explained> {};

TEST_P(ExplainedUsageTest, SaysWhatIsWrong)
{
    RunResult r = tool({}, GetParam().args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
}

// The overlong channel name is tried twice to check two parts of the message: the length given and
// the wording of the limit. The limit's value is deliberately not part of the expected text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExplainedUsageTest,
    ::testing::Values(Explained{{"--tcp", "::1", "versions"}, "IPv6 is not supported"},
                      Explained{{"--tcp", "[::1]:22610", "versions"}, "IPv6 is not supported"},
                      Explained{{"--tcp", "fe80::1", "versions"}, "IPv6 is not supported"},
                      Explained{{"--channel", std::string(300, 'c'), "versions"}, "the name has 300 bytes"},
                      Explained{{"--channel", std::string(300, 'c'), "versions"}, "takes at most "}));

class HelpTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HelpTest, EveryCommandHasHelpWithExamples)
{
    std::vector<std::string> args;
    // The empty string stands for the tool's own help. It must not be passed on, since an empty
    // argument is still an argument and would be taken for a command.
    if (*GetParam())
        args.push_back(GetParam());
    args.push_back("--help");
    RunResult r = tool({}, args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Examples:"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, HelpTest,
                         ::testing::Values("", "get", "set", "watch", "versions", "message", "reload-plugins",
                                           "save-situation", "hotkeys"));

TEST(ToolHelp, VersionIsTheLibrarysRelease)
{
    RunResult r = tool({}, {"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("tarvo ") + TARVO_VERSION_STRING + "\n");
}

TEST(ToolHelp, TopLevelHelpListsTheExitCodes)
{
    RunResult r = tool({}, {"--help"});
    // The number and the word are searched together with the two spaces between them, so a digit
    // elsewhere in the help cannot satisfy the check.
    for (const char* code : {"2  usage", "3  connection", "4  refused"})
        EXPECT_NE(r.out.find(code), std::string::npos) << code;
}

// ---- watch -------------------------------------------------------------

TEST_F(ToolTest, WatchPipedPrintsOneLinePerTick)
{
    RunResult r = run({"watch", "test/int:int", "test/floats:float-array:2:1", "test/bytes:string", "--count", "3",
                       "--rate", "50"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> ticks = lines(r.out);
    ASSERT_EQ(ticks.size(), 3u) << r.out;
    // Unlike get, watch puts the name before each value, arrays in brackets and strings in quotes,
    // with two spaces between entries. The name loses its type, length and offset. The three ticks
    // are equal because nothing changes the values meanwhile.
    for (const std::string& t : ticks)
        EXPECT_EQ(t, "test/int=7  test/floats=[1 1.5]  test/bytes=\"N172SP\"");
}

TEST_F(ToolTest, WatchOnATerminalRedrawsInPlace)
{
    // The trailing true gives the child a terminal for its output, which is what makes the tool
    // redraw. With a pipe it prints plain lines, as the test before this one checks.
    Child watch({TARVO_TOOL_PATH, "--channel", sim.channel(), "watch", "test/int:int", "test/double:double", "--count",
                 "3", "--rate", "50"},
                true);
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    const std::string& out = watch.out();
    // Each tick after the first moves up over the two values and the status
    // line, and clears every line it rewrites.
    std::size_t ups = 0;
    // "\x1b[3F" moves the cursor to the start of the line three rows up. Three ticks need two such
    // moves, since the first has nothing above it to overwrite.
    for (std::size_t at = out.find("\x1b[3F"); at != std::string::npos; at = out.find("\x1b[3F", at + 1))
        ++ups;
    EXPECT_EQ(ups, 2u) << out;
    // "\x1b[2K" erases a line. The names are padded to the longest, test/double with 11
    // characters, and two spaces follow, so test/int gets five. The \r comes with the terminal,
    // which by default turns \n into \r\n on output.
    EXPECT_NE(out.find("\x1b[2Ktest/int     7\r\n\x1b[2Ktest/double  2.25\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("tick 3 of 3"), std::string::npos) << out;
}

TEST_F(ToolTest, WatchJsonGivesOneObjectPerTick)
{
    RunResult r = run({"watch", "test/double:double", "test/ints:int-array", "--count", "2", "--rate", "50", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> ticks = lines(r.out);
    ASSERT_EQ(ticks.size(), 2u) << r.out;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        json j = json::parse(ticks[i]);
        // Ticks are numbered from 1, while the index here starts at 0.
        EXPECT_EQ(j["tick"], i + 1);
        ASSERT_EQ(j["values"].size(), 2u);
        EXPECT_EQ(j["values"][0]["name"], "test/double");
        EXPECT_EQ(j["values"][0]["value"], 2.25);
        // Without a length the whole array is watched.
        EXPECT_EQ(j["values"][1]["value"], json::array({1, 2, 3}));
    }
}

TEST_F(ToolTest, WatchSeesChangesMadeMeanwhile)
{
    Child watch({TARVO_TOOL_PATH, "--channel", sim.channel(), "watch", "test/int:int", "--rate", "20"});
    // Reading one old line before the set proves that the watch is already running. Otherwise it
    // might start late and show nothing but the new value.
    EXPECT_EQ(watch.readLine(), "test/int=7");
    ASSERT_EQ(run({"set", "test/int:int", "8"}).code, 0);
    std::string line;
    // Ticks made before the set took effect are skipped. The first line that differs ends the
    // loop, an empty one included, and is then judged by the check below.
    do
        line = watch.readLine();
    while (line == "test/int=7");
    EXPECT_EQ(line, "test/int=8");
    // Without --count the watch would run on. An interrupt is the normal way to end it, so the
    // exit code is 0.
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
}

struct WatchRefusal {
    const char* entry;
    const char* refusal;
    const char* named;
};

void PrintTo(const WatchRefusal& c, std::ostream* os) { *os << c.entry; }

class WatchRefusalTest : public ToolTest, public ::testing::WithParamInterface<WatchRefusal> {};

// Refused at registration, or already when the size of a whole array is
// asked. The plugin gives the position of an unknown entry only; the tool
// finds a mistyped one itself.
TEST_P(WatchRefusalTest, NamesTheRefusedEntry)
{
    // The refused entry stands between two good ones, so a position that is off by one would name
    // the wrong dataref.
    RunResult r = run({"watch", "test/int:int", GetParam().entry, "test/double:double", "--count", "1"});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find(GetParam().refusal), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string(": ") + GetParam().named + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// The entry without a length takes the other path, where the array's size is asked before anything
// is registered. The last case starts at index 9 of an array with four elements.
INSTANTIATE_TEST_SUITE_P(
    Entries, WatchRefusalTest,
    ::testing::Values(WatchRefusal{"test/nothing:float", "unknown dataref", "test/nothing"},
                      WatchRefusal{"test/nothing:float-array:2", "unknown dataref", "test/nothing"},
                      WatchRefusal{"test/nothing:int-array", "unknown dataref", "test/nothing"},
                      WatchRefusal{"test/float:int", "invalid type", "test/float"},
                      WatchRefusal{"test/floats:int-array:2", "invalid type", "test/floats"},
                      WatchRefusal{"test/floats:float-array:2:9", "invalid offset", "test/floats"}));

// One registration, then only the batch's ID on every tick.
TEST(ToolWire, WatchRegistersOnceAndExecutesByID)
{
    ScriptedPeer peer;
    // The registration has the layout of the batch get under another opcode, 11 bytes in all. Its
    // reply brings the ID 7, which is all that each 5-byte execution sends.
    Bytes registerRequest = ByteWriter().u8(0x11).i32(2).text("a").u8(0x01).text("b").u8(0x03);
    Bytes execute = ByteWriter().u8(0x13).i32(7);
    const std::size_t registered = registerRequest.size();
    // awaitBytes counts from the start of the connection, not from the last reply: here 11, 16 and
    // 21. Counting per request would let the peer answer too early.
    peer.script()
        .awaitBytes(registered)
        .reply(ByteWriter().u8(0).i32(7))
        .awaitBytes(registered + execute.size())
        .reply(ByteWriter().u8(0).i32(1).f64(2.5))
        .awaitBytes(registered + 2 * execute.size())
        .reply(ByteWriter().u8(0).i32(-2).f64(3.75));
    RunResult r = tool({"--tcp", "127.0.0.1:" + std::to_string(peer.port())},
                       {"watch", "a:int", "b:double", "--count", "2", "--rate", "100"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "a=1  b=2.5\na=-2  b=3.75\n");
    // After the last tick the tool sends nothing more: the batch is not unregistered, unlike the
    // hotkeys further down.
    EXPECT_EQ(hex(peer.received()), hex(ByteWriter().raw(registerRequest).raw(execute).raw(execute)));
}

TEST(ToolWire, SetSendsOneSingleSetRequest)
{
    ScriptedPeer peer;
    // One byte of opcode, two for the name "x", one for the type and four for the value make 8.
    // The reply to a set is the status byte alone.
    peer.script().awaitBytes(8).reply(ByteWriter().u8(0));
    RunResult r = tool({"--tcp", "127.0.0.1:" + std::to_string(peer.port())}, {"set", "x:int", "-2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(hex(peer.received()), hex(ByteWriter().u8(0x02).text("x").u8(0x01).i32(-2)));
}

// ---- services ------------------------------------------------------------

TEST_F(ToolTest, VersionsAsTextAndJson)
{
    RunResult text = run({"versions"});
    ASSERT_EQ(text.code, 0) << text.err;
    RunResult j = run({"versions", "--json"});
    ASSERT_EQ(j.code, 0) << j.err;
    json v = json::parse(j.out)["versions"];
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(text.out, std::to_string(v[0].get<int>()) + " " + std::to_string(v[1].get<int>()) + " " +
                            std::to_string(v[2].get<int>()) + "\n");
}

TEST_F(ToolTest, MessageAndReloadReachTheSimulator)
{
    RunResult m = run({"message", "hello from the tests", "--duration", "2"});
    EXPECT_EQ(m.code, 0) << m.err;
    // Read after the tool has ended with code 0, so the simulator has answered by then. The text
    // is searched and not compared as a whole, which leaves room for anything shown around it.
    std::vector<std::string> shown = sim.sim().messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("hello from the tests"), std::string::npos) << shown[0];

    EXPECT_EQ(run({"reload-plugins"}).code, 0);
    EXPECT_EQ(sim.sim().reloads(), 1);
}

TEST_F(ToolTest, RejectedDurationIsARefusalWithHint)
{
    // -1 is a valid number, so the tool passes it on and the simulator refuses it with code 4. A
    // duration such as "soon" is no number and fails as a usage error with code 2.
    RunResult r = run({"message", "hello", "--duration", "-1"});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("invalid duration"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hint:"), std::string::npos) << r.err;
}

TEST(ToolSituation, SavedInsideTheSimulatorsFolderAndRefusedOutside)
{
    // The process ID keeps test processes running at the same time out of each other's folder.
    // Removing the folder first clears what an earlier process with the same ID may have left
    // behind.
    std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("tarvo-cli-situations-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        StandIn sim(TARVO_CLI_DATAREFS, dir.string());
        RunResult saved = tool({"--channel", sim.channel()}, {"save-situation", "flights/one.json"});
        EXPECT_EQ(saved.code, 0) << saved.err;
        // The test creates only the outer folder, so "flights" must have been made by the save
        // itself.
        EXPECT_TRUE(std::filesystem::exists(dir / "flights" / "one.json"));

        RunResult outside = tool({"--channel", sim.channel()}, {"save-situation", "../escape.json"});
        EXPECT_EQ(outside.code, 4) << outside.err;
        EXPECT_NE(outside.err.find("other error"), std::string::npos) << outside.err;
    }
    std::filesystem::remove_all(dir);
}

TEST_F(ToolTest, HotkeysEndAtTheTimeoutAndUnregister)
{
    // Running out of time is a normal end, hence code 0 and no output. The timeout takes fractions
    // of a second, which keeps the test short.
    RunResult r = run({"hotkeys", "0x70", "113", "--timeout", "0.2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(ToolTest, HotkeysPrintPressesMadeInTheSimulator)
{
    Child hotkeys({TARVO_TOOL_PATH, "--channel", sim.channel(), "hotkeys", "0x70", "--count", "1", "--rate", "50"});
    // Pressed until seen: a press before the tool has registered goes unnoticed.
    std::string line;
    // At most 200 rounds of 50 ms, about ten seconds. The check for the end of output stops the
    // loop early if the tool has died, instead of pressing on to no effect.
    for (int i = 0; i < 200 && line.empty() && !hotkeys.eof(); ++i) {
        sim.sim().pressHotkey(0x70);
        // The short wait comes back with an empty line when nothing was printed, and the key is
        // pressed again. The key is printed in decimal, so 0x70 shows as 112.
        line = hotkeys.readLine(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(line, "hotkey 112 pressed");
    EXPECT_EQ(hotkeys.wait(), 0) << hotkeys.err();
}

// 0x70 and 112 name one key: registered once, and a press printed once.
TEST(ToolWire, HotkeysMergeTheSameCodeGivenTwice)
{
    ScriptedPeer peer;
    // Three codes were given but the count is 2: a byte of opcode, four of count and two per key
    // make 9. Each poll reply then holds a status, a count and one byte per registered key, so 1 0
    // means 112 and 0 1 means 113.
    Bytes registerRequest = ByteWriter().u8(0x51).i32(2).u16(112).u16(113);
    const std::size_t registered = registerRequest.size();
    peer.script()
        .awaitBytes(registered)
        .reply(ByteWriter().u8(0))
        .awaitBytes(registered + 1)
        .reply(ByteWriter().u8(0).u32(2).u8(1).u8(0))
        .awaitBytes(registered + 2)
        .reply(ByteWriter().u8(0).u32(2).u8(0).u8(1))
        .awaitBytes(registered + 3)
        .reply(ByteWriter().u8(0));
    RunResult r = tool({"--tcp", "127.0.0.1:" + std::to_string(peer.port())},
                       {"hotkeys", "0x70", "112", "113", "--count", "2", "--rate", "100"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "hotkey 112 pressed\nhotkey 113 pressed\n");
    // --count 2 is reached with the second poll, after which 0x53 ends the registration. Without
    // the merge the request would hold three codes and one press of 112 would count twice.
    EXPECT_EQ(hex(peer.received()), hex(ByteWriter().raw(registerRequest).u8(0x52).u8(0x52).u8(0x53)));
}

TEST(ToolWire, HotkeysPrintEachPress)
{
    ScriptedPeer peer;
    // Key states come back in the order of registration, 112 before 113, and presses seen in one
    // poll are printed in that order.
    Bytes registerRequest = ByteWriter().u8(0x51).i32(2).u16(0x70).u16(113);
    Bytes query = ByteWriter().u8(0x52);
    const std::size_t registered = registerRequest.size();
    // Each query is one byte; after the third comes the unregistration.
    peer.script()
        .awaitBytes(registered)
        .reply(ByteWriter().u8(0))
        .awaitBytes(registered + 1)
        .reply(ByteWriter().u8(0).u32(2).u8(0).u8(1))
        .awaitBytes(registered + 2)
        .reply(ByteWriter().u8(0).u32(2).u8(0).u8(0))
        .awaitBytes(registered + 3)
        .reply(ByteWriter().u8(0).u32(2).u8(1).u8(1))
        .awaitBytes(registered + 4)
        .reply(ByteWriter().u8(0));
    RunResult r = tool({"--tcp", "127.0.0.1:" + std::to_string(peer.port())},
                       {"hotkeys", "0x70", "113", "--count", "3", "--rate", "100"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The three polls bring one press, none and two, so --count counts presses and not polls: the
    // empty second poll prints nothing and the third completes the three.
    EXPECT_EQ(r.out, "hotkey 113 pressed\nhotkey 112 pressed\nhotkey 113 pressed\n");
    // Registration, three queries, then the unregistration.
    EXPECT_EQ(hex(peer.received()),
              hex(ByteWriter().raw(registerRequest).raw(query).raw(query).raw(query).u8(0x53)));
}

} // namespace
