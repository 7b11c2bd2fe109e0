/*
 * Holds the help texts of the tool and of its commands and puts them together for printing. The
 * table carries one summary and one footer per command; textOf finds the entry, commandSummary
 * returns its summary and commandFooter wraps its footer in a heading and, on request, the
 * connection help. toolFooter builds the closing part of the general help, which also takes in the
 * exit code table from Failure.cpp.
 */
#include "Help.h"

#include "Failure.h"
#include "os/System.h"

#include <stdexcept>

namespace tarvo {
namespace cli {

namespace {

// The pointers refer to string literals, which last as long as the program, so a caller may keep
// what commandSummary returns.
struct HelpText {
    const char* command;
    const char* summary;
    const char* footer; // examples, then notes
};

// Each footer starts with indented example lines, since commandFooter puts "Examples:" right above
// it, and ends with a newline, since more text may follow. Neighbouring literals join into one
// string, so the comma after the summary matters: without it the two would merge and footer would
// be null. A new command needs an entry here before its summary or footer is asked for.
const HelpText texts[] = {
    {"get", "read datarefs (several in one batch) and print their values",
     "  tarvo get sim/flightmodel/position/latitude:double\n"
     "  tarvo get sim/flightmodel/engine/ENGN_N1_ --type float-array --length 2\n"
     "  tarvo get sim/aircraft/view/acf_tailnum:string --json\n"
     "  tarvo get sim/flightmodel/position/latitude sim/flightmodel/position/longitude\n"
     "Arrays print their elements separated by blanks; without --length every\n"
     "element from --offset on is read. A string is a byte array up to its\n"
     "first zero byte. Several datarefs are read in one batch and print one\n"
     "line each, in their order (with --json one object each); --type,\n"
     "--length and --offset then stand in for each.\n"},
    {"set", "write one dataref",
     "  tarvo set sim/cockpit/autopilot/altitude:float 12000\n"
     "  tarvo set sim/cockpit2/switches/landing_lights_on:int 1\n"
     "  tarvo set sim/cockpit2/engine/actuators/throttle_ratio:float-array 0.8 0.8\n"
     "  tarvo set sim/aircraft/view/acf_tailnum:string N172SP --length 40\n"
     "An array writes as many elements as values are given, from --offset on.\n"
     "A string writes the text and one zero byte, or exactly --length bytes\n"
     "(zero-padded or cut). Integers may be written in hex as 0x1F.\n"},
    {"watch", "print datarefs again and again, read as one batch",
     "  tarvo watch sim/flightmodel/position/latitude:double sim/flightmodel/position/longitude:double\n"
     "  tarvo watch sim/flightmodel/engine/ENGN_N1_:float-array:2 --rate 4\n"
     "  tarvo watch sim/time/total_running_time_sec:float --count 5 --json\n"
     "On a terminal the values are redrawn in place; piped, each read prints one\n"
     "line (with --json one JSON object). An array without a LENGTH covers the\n"
     "whole array as it is when the watch starts.\n"},
    {"search", "list catalogued datarefs by words of their names",
     "  tarvo search n1 percent\n"
     "  tarvo search position/lat --json\n"
     "Each line gives the name, the type to read it as, the number of elements\n"
     "(- where the simulator fixes none), whether it may be written, and the\n"
     "units. The catalogue is X-Plane 12.1.0's list unless --catalog names\n"
     "another. A name without :TYPE takes its catalogued type everywhere.\n"
     "Exits with 1 when no name matches.\n"},
    {"versions", "print the simulator's three version numbers",
     "  tarvo versions\n  tarvo versions --json\n"
     "The numbers come in the plugin's order: usually the simulator's version,\n"
     "its plugin interface's version and the plugin's own.\n"},
    {"message", "show a message on the simulator's screen", "  tarvo message \"Hello from tarvo\" --duration 10\n"},
    {"reload-plugins", "make the simulator reload its plugins", "  tarvo reload-plugins\n"},
    {"save-situation", "make the simulator save the current situation",
     "  tarvo save-situation Output/situations/before-landing.sit\n"},
    {"hotkeys", "register hotkeys and print each press",
     "  tarvo hotkeys 0x70 0x71\n  tarvo hotkeys 112 --count 1 --timeout 30\n"
     "The hotkeys are unregistered again when the command ends.\n"},
    {"record", "read datarefs as one batch at a rate and write each read to a file",
     "  tarvo record sim/flightmodel/position/elevation:double --rate 20 --duration 60 --out climb.csv\n"
     "  tarvo record sim/flightmodel/engine/ENGN_N1_:float-array:2 --count 50 --format jsonl --out n1.jsonl\n"
     "Time is in seconds since the first row. Ctrl-C ends the recording with a\n"
     "complete file; tarvo-sim --replay FILE serves it again, tarvo plot draws it.\n"},
    {"plot", "draw a recorded file with gnuplot, one panel per dataref",
     "  tarvo plot flight.csv --out flight.png\n"
     "  tarvo plot flight.csv sim/flightmodel/position/elevation --out elevation.png\n"
     "The panels share the time axis; arrays draw one line per element. Needs gnuplot.\n"},
};

// Compares the whole name, case included, and returns a reference into the static table, so
// nothing is copied and the reference stays valid.
const HelpText& textOf(const std::string& command)
{
    for (const HelpText& t : texts)
        if (command == t.command)
            return t;
    // A name missing from the table is a mistake in the program, not in the command line, hence
    // logic_error and not UsageError. If it reaches currentReport, it falls to the std::exception
    // branch and exits with 1.
    throw std::logic_error("no help text for " + command);
}

} // namespace

const char* const toolDescription = "Reads and writes the datarefs of a running X-Plane simulator through its\n"
                                    "remote-access plugin, and uses the plugin's services.";

std::string toolFooter()
{
    // The first piece is made a std::string so that + joins text; two bare character pointers
    // cannot be added. The empty argument to standInAdvice is the one standInArguments gives for
    // the default channel, which suits the examples above it, as most of them name no endpoint.
    return std::string("\nExamples:\n"
                       "  tarvo get sim/flightmodel/position/latitude\n"
                       "  tarvo set sim/cockpit/autopilot/altitude 12000\n"
                       "  tarvo search autopilot altitude\n"
                       "  tarvo get sim/flightmodel/engine/ENGN_N1_:float-array:2\n"
                       "  tarvo watch sim/flightmodel/position/elevation:double --rate 2\n"
                       "  tarvo --tcp 192.168.1.20 versions\n"
                       "\nNo simulator at hand? Start ") +
           standInAdvice("") + "\n\n" + exitCodeHelp;
}

const char* commandSummary(const std::string& command) { return textOf(command).summary; }

// connects says whether connectionHelp is added, so that a command working without a simulator can
// leave it out. The leading newline sets the heading apart from whatever is printed before it.
std::string commandFooter(const std::string& command, bool connects)
{
    // The parentheses round the choice are needed: ?: binds more weakly than +, so without them
    // the joined text would become part of the condition. With connects false the result for
    // "versions" is the heading and its footer, nothing more; with true a blank line and the
    // connection help follow.
    return std::string("\nExamples:\n") + textOf(command).footer + (connects ? std::string("\n") + connectionHelp : "");
}

} // namespace cli
} // namespace tarvo
