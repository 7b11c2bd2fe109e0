// Every example in the tool's help works against the stand-in started as
// the help says ("tarvo-sim &"), here on a port and channel of its own.

#include "StandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tarvo::test;

namespace {

// The words of a shell line; double quotes group.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::string word;
    // any records that a word has begun, even if it is still empty. So "" yields an empty
    // argument, while several spaces in a row yield none.
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any)
                out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    // The last word has no space behind it to push it out.
    if (any)
        out.push_back(word);
    return out;
}

// The arguments of each "  tarvo ..." line after "Examples:".
std::vector<std::vector<std::string>> examples(const std::string& help)
{
    std::vector<std::vector<std::string>> out;
    std::string::size_type at = help.find("Examples:\n");
    if (at == std::string::npos)
        return out;
    // 10 is the length of "Examples:\n", so at now stands on the first example line.
    at += 10;
    const std::string prefix = "  tarvo ";
    // The list ends at the first line without the prefix, such as a blank one.
    while (help.compare(at, prefix.size(), prefix) == 0) {
        std::string::size_type end = help.find('\n', at);
        // Takes what lies between prefix and newline. With at 10 and "  tarvo get a", end is 23
        // and the length is 23 - 10 - 8 = 5, giving "get a".
        out.push_back(words(help.substr(at + prefix.size(), end - at - prefix.size())));
        at = end + 1;
    }
    return out;
}

// The quotes are already gone, so the result serves as a key for repeats and as a label in
// messages, not as a line to run.
std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// The example pointed at the stand-in, and one that runs until Ctrl-C
// bounded.
std::vector<std::string> bounded(std::vector<std::string> args, const std::string& channel, unsigned port)
{
    bool tcp = false, count = false, timeout = false;
    // Stops one short of the end so that args[i + 1] exists. An option in last place would have no
    // value to replace.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--tcp") {
            args[i + 1] = "127.0.0.1:" + std::to_string(port);
            tcp = true;
        } else if (args[i] == "--timeout") {
            args[i + 1] = "0.3";
            timeout = true;
        }
        count = count || args[i] == "--count";
    }
    if (!tcp) {
        args.push_back("--channel");
        args.push_back(channel);
    }
    bool repeats = std::find(args.begin(), args.end(), "watch") != args.end();
    bool waits = std::find(args.begin(), args.end(), "hotkeys") != args.end();
    // For example, "watch X" becomes "watch X --channel C --count 2". An example with a limit of
    // its own keeps it, though a --timeout has been cut to 0.3 above.
    if (repeats && !count && !timeout)
        args.insert(args.end(), {"--count", "2"});
    // Unlike for watch, a --count does not exempt hotkeys from the added timeout.
    if (waits && !timeout)
        args.insert(args.end(), {"--timeout", "0.3"});
    return args;
}

// Whether every number printed (outside names and JSON's "offset") is zero;
// text such as a tail number counts as shown.
bool onlyZeros(const std::string& out)
{
    static const std::regex offset("\"offset\":[0-9]+");
    // A number must stand between separators, so digits inside N172SP do not count. The end is a
    // lookahead and consumes nothing, which lets the one space in "0 5" end the first number and
    // introduce the second.
    static const std::regex number("(^|[ =,\\[:])(-?[0-9]+(\\.[0-9]+)?)(?=$|[ ,\\]}\n])");
    static const std::regex text("(^|[ =])[A-Za-z]|\"value\":\"");
    std::string values;
    // An offset is a position, not a value: without this, "offset":14 would pass for a nonzero
    // reading.
    std::istringstream lines(std::regex_replace(out, offset, ""));
    for (std::string line; std::getline(lines, line);)
        for (std::sregex_iterator it(line.begin(), line.end(), number), end; it != end; ++it)
            values += (*it)[2].str() + " ";
    // Names containing a slash are removed first. Otherwise the s of sim/time/paused=0 at the
    // start of a line would be taken for text.
    if (std::regex_search(std::regex_replace(out, std::regex("[^ =]*/[^ =\"]*"), ""), text))
        return false;
    std::istringstream words(values);
    for (std::string word; words >> word;)
        if (std::stod(word) != 0)
            return false;
    // Also reached when nothing was printed, so an empty output counts as showing only zeros.
    return true;
}

TEST(HelpExamples, EveryOneWorksAgainstTheStandIn)
{
    const std::string channel = unservedChannel();
    Child sim({TARVO_SIM_PATH, "--port", "0", "--channel", channel});
    std::string first = sim.readLine();
    std::string::size_type at = first.find("tcp 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << first << sim.err();
    unsigned port = static_cast<unsigned>(std::stoul(first.substr(at + 14)));

    // Shared by all help pages, so an example shown on several of them runs once.
    std::set<std::string> seen;
    for (const char* command : {"", "get", "set", "watch", "search", "versions", "message", "reload-plugins",
                                "save-situation", "hotkeys"}) {
        std::vector<std::string> help{"--help"};
        // The empty command stands for the tool's general help; the others become "get --help" and
        // so on.
        if (*command)
            help.insert(help.begin(), command);
        RunResult h = tool({}, help);
        ASSERT_EQ(h.code, 0) << command;
        std::vector<std::vector<std::string>> found = examples(h.out);
        EXPECT_FALSE(found.empty()) << command;
        for (const std::vector<std::string>& example : found) {
            std::string text = joined(example);
            if (!seen.insert(text).second)
                continue;
            // The endpoint list is empty because bounded() has already put the endpoint into the
            // arguments. tool() then adds no --timeout-ms either.
            RunResult r = tool({}, bounded(example, channel, port));
            EXPECT_EQ(r.code, 0) << "tarvo " << text << "\n" << r.err;
            // A newcomer learns nothing from a read of values the stand-in
            // leaves at zero.
            bool reads = example[0] == "get" || example[0] == "watch";
            EXPECT_FALSE(reads && onlyZeros(r.out)) << "tarvo " << text << " shows only zeros:\n" << r.out;
        }
    }
    // Guards against a change in the help's layout that would leave examples() finding only a few
    // lines.
    EXPECT_GE(seen.size(), 20u);
    sim.signal(SIGTERM);
    sim.wait();
    // Where the stand-in saved the example's situation.
    const std::string saved = "; situations are saved in ";
    at = first.find(saved);
    ASSERT_NE(at, std::string::npos) << first;
    std::error_code ec;
    // The path runs to the end of the line, whose newline readLine() has dropped. With ec given, a
    // failed removal does not throw and so does not fail the test.
    std::filesystem::remove_all(first.substr(at + saved.size()), ec);
}

} // namespace
