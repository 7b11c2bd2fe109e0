/*
 * Carries out one typed command on the simulator and returns the text to show. consoleLine splits
 * the line at white space and picks the handler by the first word; get and set share the lookup of
 * name and index. Wrong usage comes back as a usage text, and exceptions thrown while a command
 * runs become error answers, so a typing mistake does not end the session.
 */
#include "sim/Console.h"

#include "sim/Simulator.h"

#include "values/NumberText.h"

#include <tarvo/Protocol.h>

#include <charconv>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tarvo {
namespace sim {

namespace {

const char* const commands =
    "commands: press CODE | get NAME [INDEX] | set NAME VALUE [INDEX] | stall | resume | drop | quit";

// Shortest decimal that reads back as the same double, so 0.5 shows as 0.5 rather than 0.500000.
std::string shortest(double value)
{
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// value may already be overwritten when this returns false, so use it only after true.
bool wholeNumber(const std::string& text, long long min, long long max, long long& value)
{
    return values::parseInteger(text, value) && value >= min && value <= max;
}

// The element index of get and set: 0 unless given.
bool indexOf(const std::vector<std::string>& words, std::size_t at, std::int32_t& index)
{
    long long i = 0;
    // The upper limit is the largest int32, so the cast below loses nothing; whether the dataref
    // has such an element is not checked here.
    if (words.size() > at && !wholeNumber(words[at], 0, 0x7fffffff, i))
        return false;
    index = static_cast<std::int32_t>(i);
    return true;
}

ConsoleAnswer press(Simulator& sim, const std::vector<std::string>& words)
{
    long long code = 0;
    if (words.size() != 2 || !wholeNumber(words[1], 0, 65535, code))
        return {"usage: press CODE (0 to 65535, decimal or 0x hex)"};
    sim.pressHotkey(static_cast<std::uint16_t>(code));
    return {"pressed hotkey " + std::to_string(code)};
}

// The dataref that words[1] names and the element index in words[at], if
// any, of a command whose words end there; else the answer to give.
std::optional<ConsoleAnswer> named(Simulator& sim, const std::vector<std::string>& words, std::size_t at,
                                   const char* usage, DatarefHandle& ref, std::int32_t& index)
{
    // at is the word count without an index, so get passes 2 and takes two or three words. The
    // count is tested first, which makes words[1] valid below; ref is usable only when nothing is
    // returned.
    if (words.size() < at || words.size() > at + 1 || !indexOf(words, at, index))
        return ConsoleAnswer{usage};
    ref = sim.datarefs().find(words[1]);
    if (ref == noDataref)
        return ConsoleAnswer{"no dataref " + words[1]};
    return std::nullopt;
}

ConsoleAnswer get(Simulator& sim, const std::vector<std::string>& words)
{
    DatarefHandle ref = noDataref;
    std::int32_t index = 0;
    if (std::optional<ConsoleAnswer> refused = named(sim, words, 2, "usage: get NAME [INDEX]", ref, index))
        return *refused;
    const std::string& name = words[1];
    // Without an index a byte array is shown as text; with one, even 0, the single element is
    // shown as a number.
    if (sim.datarefs().info(ref).type == TYPE_BYTE_ARRAY && words.size() == 2)
        return {name + " = \"" + sim.datarefs().text(name) + "\""};
    return {name + "[" + std::to_string(index) + "] = " + shortest(sim.datarefs().number(name, index))};
}

ConsoleAnswer set(Simulator& sim, const std::vector<std::string>& words)
{
    DatarefHandle ref = noDataref;
    std::int32_t index = 0;
    if (std::optional<ConsoleAnswer> refused = named(sim, words, 3, "usage: set NAME VALUE [INDEX]", ref, index))
        return *refused;
    const std::string& name = words[1];
    unsigned char type = sim.datarefs().info(ref).type;
    // These types take whole numbers only, so 1.5 is refused here and 0x10 is read as 16.
    bool whole = type == TYPE_INT || type == TYPE_INT_ARRAY || type == TYPE_BYTE_ARRAY;
    double value = 0;
    long long integer = 0;
    if (whole ? !values::parseInteger(words[2], integer) : !values::parseReal(words[2], value))
        return {"'" + words[2] + "' is not a valid value for " + name +
                (whole ? " (a whole number, decimal or 0x hex)" : " (a number such as 1.5 or -2e3)")};
    // setNumber takes a double for every type, so the integer is widened only after it has been
    // parsed as one.
    if (whole)
        value = static_cast<double>(integer);
    sim.datarefs().setNumber(name, value, index);
    return {name + "[" + std::to_string(index) + "] set to " + shortest(value)};
}

} // namespace

ConsoleAnswer consoleLine(Simulator& sim, const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        return {};
    const std::string& command = words[0];
    // The handlers let exceptions pass; they are all turned into answers at the end of this block.
    try {
        if (command == "press")
            return press(sim, words);
        if (command == "get")
            return get(sim, words);
        if (command == "set")
            return set(sim, words);
        // The second field set to true tells the caller to end. With further words, as in "quit
        // now", the line falls through to the list of commands.
        if ((command == "quit" || command == "exit") && words.size() == 1)
            return {"", true};
        if ((command == "stall" || command == "resume") && words.size() == 1) {
            sim.stall(command == "stall");
            return {command == "stall" ? "stalled: requests are read and never answered" : "answering again"};
        }
        if (command == "drop" && words.size() == 1) {
            // Counted before the drop, as the clients are gone from the count afterwards.
            std::size_t n = sim.clients();
            sim.dropClients();
            return {"dropped " + std::to_string(n) + (n == 1 ? " client" : " clients")};
        }
    } catch (const std::exception& e) {
        // An index past the end, a value the element cannot hold.
        return {std::string("error: ") + e.what()};
    }
    return {commands};
}

} // namespace sim
} // namespace tarvo
