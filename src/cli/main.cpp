// tarvo: read and write the datarefs of a running X-Plane from the shell.

#include "CatalogLookup.h"
#include "Command.h"
#include "Endpoint.h"
#include "Failure.h"
#include "Help.h"
#include "os/System.h"

#include <tarvo/Version.h>

#include <CLI/CLI.hpp>

#include <algorithm>

using namespace tarvo::cli;

namespace {

// The first word on the command line that is neither an option nor an
// option's value: the command, if it is one. Empty when there is none.
std::string firstWord(CLI::App& app, const std::vector<std::string>& args)
{
    // Element 0 is the program's name, so the search starts at 1. For `tarvo --tcp localhost get
    // x`, `--tcp` takes a value, `localhost` is skipped with it, and `get` is returned.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--")
            return i + 1 < args.size() ? args[i + 1] : "";
        // A lone "-" counts as a word, not as an option.
        if (a.size() < 2 || a[0] != '-')
            return a;
        // `--tcp=localhost` carries its value with it, so the next argument must not be skipped.
        if (a.find('=') != std::string::npos)
            continue;
        const CLI::Option* option = app.get_option_no_throw(a);
        if (option && option->get_items_expected_min() > 0)
            ++i;
    }
    return {};
}

// Ties a table entry to its parser and its command object, so that the parser CLI11 reports as
// chosen leads back to the code to run.
struct Registered {
    const CommandEntry* entry;
    CLI::App* app;
    std::unique_ptr<Command> command;
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args = utf8Arguments(argc, argv);
    useUtf8Console();

    CLI::App app{toolDescription, "tarvo"};
    app.set_version_flag("--version", "tarvo " TARVO_VERSION_STRING, "print the version and exit");
    app.require_subcommand(1);
    // Lets `get --json` work like `--json get`: an option the command does not know goes up to the
    // main parser. Subcommands inherit this when they are created, so it must be set before the
    // loop that adds them.
    app.fallthrough();
    // A path such as /tmp/flight.csv is no option on Windows either.
    app.allow_windows_style_options(false);
    app.footer(toolFooter());

    std::string tcp, channel = "tarvo", catalogPath, timeLimitText = "5000";
    Common common;
    auto* tcpOption = app.add_option("--tcp", tcp, "connect over TCP to HOST, port 22610 unless :PORT is given")
                          ->type_name("HOST[:PORT]");
    app.add_option("--channel", channel, channelOptionHelp)->type_name("NAME")->excludes(tcpOption);
    app.add_flag("--json", common.json, "print reads as JSON");
    auto* catalogOption =
        app.add_option("--catalog", catalogPath, "take names and types from this DataRefs.txt")->type_name("FILE");
    app.add_option("--timeout-ms", timeLimitText,
                   "give up on a simulator that does not answer within MS milliseconds, when connecting and "
                   "at each wait during a request (default 5000; 0 waits for ever); watch's and hotkeys' "
                   "--timeout bounds the wait too")
        ->type_name("MS");

    std::vector<Registered> commands;
    for (const CommandEntry& entry : commandTable()) {
        CLI::App* sub = app.add_subcommand(entry.name, commandSummary(entry.name));
        sub->footer(commandFooter(entry.name, entry.connects));
        commands.push_back({&entry, sub, entry.make()});
        commands.back().command->declare(*sub);
    }

    // Searches the raw arguments, because the answers are needed before parsing and also after a
    // parse that fails.
    auto given = [&](const char* flag) { return std::find(args.begin() + 1, args.end(), flag) != args.end(); };
    const bool json = given("--json");
    const std::string word = firstWord(app, args);
    bool asksForHelp = given("-h") || given("--help") || given("--version");
    // An unknown command is refused even beside `--help`; a missing one only when neither help nor
    // the version is asked for. `tarvo --json` stops here, while `tarvo --help` goes on to the
    // parser.
    if ((!word.empty() && !findCommand(word)) || (word.empty() && !asksForHelp)) {
        reportAsJson(json);
        try {
            // Thrown only to be caught below, since the report works on the exception being
            // handled.
            if (word.empty())
                throw Failure(EXIT_USAGE, "no command given", commandsHint(), "usage");
            throw unknownCommand(word);
        } catch (...) {
            return reportCurrentException("");
        }
    }

    try {
        // CLI11 takes the arguments last first, without the program's name.
        app.parse(std::vector<std::string>(args.rbegin(), args.rend() - 1));
    } catch (const CLI::ParseError& e) {
        // Whether --json was given is not known when parsing stopped short.
        if (e.get_exit_code() == 0 || !json) {
            // Help and version requests arrive as exceptions with code 0, and exit() prints their
            // text. CLI11's own failure codes are all folded into EXIT_USAGE.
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
    // front() is valid because require_subcommand(1) made the parse fail without a command.
    CLI::App* chosen = app.get_subcommands().front();
    reportAsJson(common.json, chosen->get_name());

    // The search cannot miss: each subcommand was stored in commands as it was added.
    auto it = std::find_if(commands.begin(), commands.end(), [&](const Registered& r) { return r.app == chosen; });
    const std::string context = chosen->get_name();
    try {
        if (catalogOption->count())
            useCatalog(catalogPath);
        if (it->entry->connects) {
            // The two options exclude each other, so without --tcp the channel holds either the
            // name given or the default.
            common.endpoint = tcpOption->count() ? Endpoint::fromTcp(tcp) : Endpoint::fromChannel(channel);
            common.timeLimit = std::chrono::milliseconds(parseInteger(timeLimitText, 0, 0x7fffffff, "timeout-ms"));
        }
        return it->command->run(common);
    } catch (...) {
        // When reading the endpoint or the time limit itself fails, common still holds its initial
        // value for that field.
        return reportCurrentFailure(context, common.endpoint, common.timeLimit);
    }
}
