// tarvo: read and write the datarefs of a running X-Plane from the shell.

#include "CatalogLookup.h"
#include "Commands.h"
#include "Endpoint.h"
#include "Failure.h"
#include "Record.h"

#include <tarvo/Version.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <iostream>

using namespace tarvo::cli;

namespace {

#ifdef _WIN32
const char* const connectionHelp =
    "Connection: the named pipe \\\\.\\pipe\\tarvo unless --channel NAME (then\n"
    "\\\\.\\pipe\\NAME) or --tcp HOST[:PORT] (port 22610 by default) is given, before\n"
    "or after the command. --json gives machine-readable output for every read.\n";
const char* const channelOptionHelp = "the named pipe's name, \\\\.\\pipe\\NAME (default \"tarvo\")";
#else
const char* const connectionHelp =
    "Connection: the local channel \"tarvo\" unless --channel NAME or --tcp HOST[:PORT]\n"
    "(port 22610 by default) is given, before or after the command. --json gives\n"
    "machine-readable output for every read.\n";
const char* const channelOptionHelp = "the local channel's name (default \"tarvo\")";
#endif

std::string footer(const std::string& examples)
{
    return "\nExamples:\n" + examples + "\n" + connectionHelp;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Reads and writes the datarefs of a running X-Plane simulator through its\n"
                 "remote-access plugin, and uses the plugin's services.",
                 "tarvo"};
    app.set_version_flag("--version", "tarvo " TARVO_VERSION_STRING, "print the version and exit");
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(std::string("\nExamples:\n"
                           "  tarvo get sim/flightmodel/position/latitude\n"
                           "  tarvo set sim/cockpit/autopilot/altitude 12000\n"
                           "  tarvo search autopilot altitude\n"
                           "  tarvo get sim/myplugin/own_value:float\n"
                           "  tarvo watch sim/flightmodel/position/elevation:double --rate 2\n"
                           "  tarvo --tcp 192.168.1.20 versions\n"
                           "\nNo simulator at hand? Start ") +
               standInAdvice("") + "\n\n" + exitCodeHelp);

    std::string tcp, channel = "tarvo";
    Common common;
    auto* tcpOption = app.add_option("--tcp", tcp, "connect over TCP to HOST, port 22610 unless :PORT is given")
                          ->type_name("HOST[:PORT]");
    app.add_option("--channel", channel, channelOptionHelp)
        ->type_name("NAME")
        ->excludes(tcpOption);
    app.add_flag("--json", common.json, "print reads as JSON");
    std::string catalogPath;
    auto* catalogOption =
        app.add_option("--catalog", catalogPath, "take names and types from this DataRefs.txt")->type_name("FILE");

    // ---- get / set
    std::string item, type, lengthText, offsetText;
    auto addPartOptions = [&](CLI::App* cmd) {
        cmd->add_option("-t,--type", type, "the value type")
            ->check(CLI::IsMember(typeNames()));
        cmd->add_option("--offset", offsetText, "arrays: the first element (default 0)")->type_name("N");
        cmd->add_option("--length", lengthText, "arrays: the number of elements")->type_name("N");
    };
    auto addItemOptions = [&](CLI::App* cmd) {
        cmd->add_option("name", item, "the dataref, with its type unless catalogued, and for arrays a length and offset")
            ->type_name("NAME[:TYPE[:LENGTH[:OFFSET]]]")
            ->required();
        addPartOptions(cmd);
    };
    std::vector<std::string> items;
    CLI::App* get = app.add_subcommand("get", "read datarefs (several in one batch) and print their values");
    get->add_option("names", items, "the datarefs, each with its type unless catalogued, and for arrays a length and offset")
        ->type_name("NAME[:TYPE[:LENGTH[:OFFSET]]] ...")
        ->required();
    addPartOptions(get);
    get->footer(footer("  tarvo get sim/flightmodel/position/latitude:double\n"
                       "  tarvo get sim/cockpit2/engine/indicators/N1_percent --type float-array --length 2\n"
                       "  tarvo get sim/aircraft/view/acf_tailnum:string --json\n"
                       "  tarvo get sim/flightmodel/position/latitude sim/flightmodel/position/longitude\n"
                       "Arrays print their elements separated by blanks; without --length every\n"
                       "element from --offset on is read. A string is a byte array up to its\n"
                       "first zero byte. Several datarefs are read in one batch and print one\n"
                       "line each, in their order (with --json one object each); --type,\n"
                       "--length and --offset then stand in for each.\n"));

    std::vector<std::string> values;
    CLI::App* set = app.add_subcommand("set", "write one dataref");
    addItemOptions(set);
    set->add_option("values", values, "the value; arrays take one or more elements")->required();
    set->footer(footer("  tarvo set sim/cockpit/autopilot/altitude:float 12000\n"
                       "  tarvo set sim/cockpit2/switches/landing_lights_on:int 1\n"
                       "  tarvo set sim/cockpit2/engine/actuators/throttle_ratio:float-array 0.8 0.8\n"
                       "  tarvo set sim/aircraft/view/acf_tailnum:string N172SP --length 40\n"
                       "An array writes as many elements as values are given, from --offset on.\n"
                       "A string writes the text and one zero byte, or exactly --length bytes\n"
                       "(zero-padded or cut). Integers may be written in hex as 0x1F.\n"));

    // ---- watch
    std::vector<std::string> watched;
    std::string rateText = "10", countText, timeoutText;
    CLI::App* watch = app.add_subcommand("watch", "print datarefs again and again, read as one batch");
    watch->add_option("datarefs", watched, "NAME[:TYPE[:LENGTH[:OFFSET]]] ...")->required();
    watch->add_option("--rate", rateText, "reads per second (default 10)")->type_name("HZ");
    watch->add_option("--count", countText, "stop after N reads (default: until Ctrl-C)")->type_name("N");
    watch->add_option("--timeout", timeoutText, "stop after SEC seconds")->type_name("SEC");
    watch->footer(footer("  tarvo watch sim/flightmodel/position/latitude:double "
                         "sim/flightmodel/position/longitude:double\n"
                         "  tarvo watch sim/cockpit2/engine/indicators/N1_percent:float-array:2 --rate 4\n"
                         "  tarvo watch sim/time/total_running_time_sec:float --count 5 --json\n"
                         "On a terminal the values are redrawn in place; piped, each read prints one\n"
                         "line (with --json one JSON object). An array without a LENGTH covers the\n"
                         "whole array as it is when the watch starts.\n"));

    // ---- search
    std::vector<std::string> words;
    CLI::App* search = app.add_subcommand("search", "list catalogued datarefs by words of their names");
    search->add_option("words", words, "parts of the name, in any case")->required();
    search->footer("\nExamples:\n"
                   "  tarvo search n1 percent\n"
                   "  tarvo search position/lat --json\n"
                   "Each line gives the name, the type to read it as, the number of elements\n"
                   "(- where the simulator fixes none), whether it may be written, and the\n"
                   "units. The catalogue is X-Plane 12.1.0's list unless --catalog names\n"
                   "another. A name without :TYPE takes its catalogued type everywhere.\n"
                   "Exits with 1 when no name matches.\n");

    // ---- services
    CLI::App* versions = app.add_subcommand("versions", "print the simulator's three version numbers");
    versions->footer(footer("  tarvo versions\n  tarvo versions --json\n"
                            "The numbers come in the plugin's order: usually the simulator's version,\n"
                            "its plugin interface's version and the plugin's own.\n"));

    std::string text;
    std::string durationText = "5";
    CLI::App* message = app.add_subcommand("message", "show a message on the simulator's screen");
    message->add_option("text", text, "the message")->required();
    message->add_option("--duration", durationText, "seconds to show it (default 5)")->type_name("SEC");
    message->footer(footer("  tarvo message \"Hello from tarvo\" --duration 10\n"));

    CLI::App* reload = app.add_subcommand("reload-plugins", "make the simulator reload its plugins");
    reload->footer(footer("  tarvo reload-plugins\n"));

    std::string path;
    CLI::App* save = app.add_subcommand("save-situation", "make the simulator save the current situation");
    save->add_option("path", path, "where the simulator saves it (a path on its machine)")->required();
    save->footer(footer("  tarvo save-situation Output/situations/before-landing.sit\n"));

    std::vector<std::string> codeTexts;
    std::string hotkeyRateText = "20";
    CLI::App* hotkeys = app.add_subcommand("hotkeys", "register hotkeys and print each press");
    hotkeys->add_option("codes", codeTexts, "key codes, 0 to 65535 (decimal or 0x hex)")->required();
    hotkeys->add_option("--rate", hotkeyRateText, "polls per second (default 20)")->type_name("HZ");
    hotkeys->add_option("--count", countText, "stop after N presses (default: until Ctrl-C)")->type_name("N");
    hotkeys->add_option("--timeout", timeoutText, "stop after SEC seconds")->type_name("SEC");
    hotkeys->footer(footer("  tarvo hotkeys 0x70 0x71\n  tarvo hotkeys 112 --count 1 --timeout 30\n"
                           "The hotkeys are unregistered again when the command ends.\n"));

    // ---- time limit and staying connected
    std::string timeLimitText = "5000";
    app.add_option("--timeout-ms", timeLimitText,
                   "give up on a simulator that does not answer within MS milliseconds, when connecting and "
                   "at each wait during a request (default 5000; 0 waits for ever); watch's and hotkeys' "
                   "--timeout bounds the wait too")
        ->type_name("MS");
    for (CLI::App* repeating : {watch, hotkeys})
        repeating->add_flag("--reconnect", common.reconnect,
                            "when the connection is lost (the simulator restarts, say), connect again and go on");

    RecordingCommands recording(app, footer);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Whether --json was given is not known when parsing stopped short.
        if (e.get_exit_code() == 0 || std::find(argv + 1, argv + argc, std::string("--json")) == argv + argc) {
            int rc = app.exit(e);
            return rc == 0 ? EXIT_OK : EXIT_USAGE;
        }
        reportAsJson(true);
        try {
            throw UsageError(e.what());
        } catch (...) {
            return reportCurrentException("");
        }
    }
    reportAsJson(common.json);

    CLI::App* command = app.get_subcommands().front();
    const std::string context = command->get_name();
    try {
        if (catalogOption->count())
            useCatalog(catalogPath);
        if (command == search)
            return runSearch(words, common.json);
        common.endpoint = tcpOption->count() ? Endpoint::fromTcp(tcp) : Endpoint::fromChannel(channel);
        common.timeLimit = std::chrono::milliseconds(parseInteger(timeLimitText, 0, 0x7fffffff, "timeout-ms"));
        auto repeat = [&](const std::string& rate) {
            Repeat r;
            r.rate = parseReal(rate, "rate");
            if (!(r.rate > 0 && r.rate <= 1000))
                throw UsageError("--rate: give a number of reads per second above 0 and up to 1000");
            r.count = parseCount(countText, "count");
            if (r.count && *r.count == 0)
                throw UsageError("--count: give 1 or more");
            if (!timeoutText.empty()) {
                r.timeout = parseReal(timeoutText, "timeout");
                if (!(*r.timeout >= 0))
                    throw UsageError("--timeout: give a number of seconds, 0 or more");
            }
            return r;
        };
        auto dataRef = [&](const std::string& s) {
            return DataRefItem::parse(s, type, parseCount(lengthText, "length"), parseCount(offsetText, "offset"));
        };

        if (command == get) {
            std::vector<DataRefItem> list;
            for (const std::string& s : items)
                list.push_back(dataRef(s));
            return runGet(common, list);
        }
        if (command == set)
            return runSet(common, dataRef(item), values);
        if (command == watch) {
            std::vector<DataRefItem> items;
            for (const std::string& w : watched)
                items.push_back(DataRefItem::parse(w));
            return runWatch(common, items, repeat(rateText));
        }
        if (std::optional<int> rc = recording.run(command, common))
            return *rc;
        if (command == versions)
            return runVersions(common);
        if (command == message)
            return runMessage(common, text, parseFloat(durationText, "duration"));
        if (command == reload)
            return runReloadPlugins(common);
        if (command == save)
            return runSaveSituation(common, path);
        if (command == hotkeys) {
            std::vector<unsigned short> codes;
            for (const std::string& c : codeTexts) {
                auto code = static_cast<unsigned short>(parseInteger(c, 0, 65535, "hotkey code"));
                // 0x70 and 112 are one key, and one press.
                if (std::find(codes.begin(), codes.end(), code) == codes.end())
                    codes.push_back(code);
            }
            return runHotkeys(common, codes, repeat(hotkeyRateText));
        }
        throw UsageError("unknown command");
    } catch (...) {
        return reportCurrentFailure(context, common.endpoint, common.timeLimit);
    }
}
