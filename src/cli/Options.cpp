// Each command's arguments and options, read into texts by CLI11 and
// checked here before the work starts.

#include "CatalogLookup.h"
#include "Command.h"
#include "Failure.h"
#include "Record.h"

#include <catalog/Catalog.h>

#include <CLI/CLI.hpp>

#include <algorithm>

namespace tarvo {
namespace cli {

namespace {

// DataRefItem::parse splits at these colons. A field in the middle may stay empty, so NAME::3
// gives a length and leaves the type to --type or the catalogue.
const char* const itemText = "NAME[:TYPE[:LENGTH[:OFFSET]]]";
const char* const reconnectHelp =
    "when the connection is lost (the simulator restarts, say), connect again and go on";

// --type, --offset and --length of get and set.
struct PartOptions {
    // Kept as texts because an empty one means the option was not given: parseCount turns it into
    // no value, and an empty type falls back to the catalogue.
    std::string type, length, offset;

    // CLI11 keeps references to these members and fills them while it parses, so this object must
    // neither move nor go away before then.
    void declare(CLI::App& command)
    {
        // A type outside the list is refused while CLI11 parses; one written inside NAME:TYPE gets
        // past this and is checked by parseType.
        command.add_option("-t,--type", type, "the value type")->check(CLI::IsMember(typeNames()));
        command.add_option("--offset", offset, "arrays: the first element (default 0)")->type_name("N");
        command.add_option("--length", length, "arrays: the number of elements")->type_name("N");
    }

    // The options apply to each item they are called with: get a b --length 3 asks for three
    // elements of both. A text that repeats an option's value passes, one that contradicts it
    // throws a UsageError.
    DataRefItem item(const std::string& text) const
    {
        return DataRefItem::parse(text, type, parseCount(length, "length"), parseCount(offset, "offset"));
    }
};

// The pace of watch, hotkeys and record: --rate, --count, and a time limit
// (watch's and hotkeys' --timeout, record's --duration).
struct RepeatOptions {
    // An empty count or limit means there is none. The rate starts with the command's default as
    // text, so it takes the same path through parse() as a typed one.
    std::string rate, count, limit;
    const char* limitName;

    RepeatOptions(const char* rate, const char* limitName) : rate(rate), limitName(limitName) {}

    // limitName is both the option's name and the word used in its error messages: "duration"
    // declares --duration.
    void declare(CLI::App& command, const char* rateHelp, const char* countHelp)
    {
        command.add_option("--rate", rate, rateHelp)->type_name("HZ");
        command.add_option("--count", count, countHelp)->type_name("N");
        command.add_option(std::string("--") + limitName, limit, "stop after SEC seconds")->type_name("SEC");
    }

    // zeroLimit says whether a time limit of 0 is accepted: watch and hotkeys allow it, record
    // does not. Throws a UsageError for the first bad value, in the order rate, count, limit.
    Repeat parse(bool zeroLimit) const
    {
        Repeat r;
        r.rate = parseReal(rate, "rate");
        // Negated so that a NaN, for which every comparison is false, is refused too. Ticker's
        // period is 1 / rate, so 1000 means a tick every millisecond and 0 would have no period.
        if (!(r.rate > 0 && r.rate <= 1000))
            throw UsageError("--rate: give a number of reads per second above 0 and up to 1000");
        r.count = parseCount(count, "count");
        // An absent count is no value and means no limit; a 0 that was typed is a value, and only
        // that is refused here.
        if (r.count && *r.count == 0)
            throw UsageError("--count: give 1 or more");
        if (!limit.empty()) {
            r.timeout = parseReal(limit, limitName);
            // Negated for NaN, as with the rate.
            if (zeroLimit ? !(*r.timeout >= 0) : !(*r.timeout > 0))
                throw UsageError(std::string("--") + limitName + ": give a number of seconds" +
                                 (zeroLimit ? ", 0 or more" : " above 0"));
        }
        return r;
    }
};

// For watch and record, which have no --type, --length or --offset: what the text leaves out can
// come only from the catalogue or the defaults.
std::vector<DataRefItem> itemsOf(const std::vector<std::string>& texts)
{
    std::vector<DataRefItem> items;
    for (const std::string& t : texts)
        items.push_back(DataRefItem::parse(t));
    return items;
}

class Get : public Command {
    std::vector<std::string> names;
    PartOptions parts;

    void declare(CLI::App& command) override
    {
        command
            .add_option("names", names,
                        "the datarefs, each with its type unless catalogued, and for arrays a length and offset")
            ->type_name(std::string(itemText) + " ...")
            ->required();
        parts.declare(command);
    }

    int run(Common& common) override
    {
        std::vector<DataRefItem> items;
        // Every name is parsed before runGet starts, so a mistake in the last one ends the command
        // before the first is read.
        for (const std::string& n : names)
            items.push_back(parts.item(n));
        return runGet(common, items);
    }
};

class Set : public Command {
    std::string name;
    std::vector<std::string> values;
    PartOptions parts;

    void declare(CLI::App& command) override
    {
        // Positionals are filled in the order they are declared: the name takes the first word and
        // values the rest. Declared the other way round, values would swallow the name.
        command.add_option("name", name, "the dataref, with its type unless catalogued, and for arrays a length and offset")
            ->type_name(itemText)
            ->required();
        parts.declare(command);
        command.add_option("values", values, "the value; arrays take one or more elements")->required();
    }

    // The values stay texts up to here because their type is known only once the item has been
    // parsed.
    int run(Common& common) override { return runSet(common, parts.item(name), values); }
};

class Watch : public Command {
    std::vector<std::string> datarefs;
    RepeatOptions repeat{"10", "timeout"};
    bool reconnect = false;

    void declare(CLI::App& command) override
    {
        command.add_option("datarefs", datarefs, std::string(itemText) + " ...")->required();
        repeat.declare(command, "reads per second (default 10)", "stop after N reads (default: until Ctrl-C)");
        command.add_flag("--reconnect", reconnect, reconnectHelp);
    }

    int run(Common& common) override
    {
        common.reconnect = reconnect;
        // C++ does not fix the order in which arguments are evaluated, so with both a bad dataref
        // and a bad rate either may be the one reported.
        return runWatch(common, itemsOf(datarefs), repeat.parse(true));
    }
};

class Search : public Command {
    std::vector<std::string> words;

    void declare(CLI::App& command) override
    {
        command.add_option("words", words, "parts of the name, in any case")->required();
    }

    int run(Common& common) override { return runSearch(words, common.json); }
};

class Versions : public Command {
    void declare(CLI::App&) override {}
    int run(Common& common) override { return runVersions(common); }
};

class Message : public Command {
    std::string text, duration = "5";

    void declare(CLI::App& command) override
    {
        command.add_option("text", text, "the message")->required();
        command.add_option("--duration", duration, "seconds to show it (default 5)")->type_name("SEC");
    }

    // The text becomes a float only here, so a bad duration is a UsageError thrown before
    // runMessage is entered.
    int run(Common& common) override { return runMessage(common, text, parseFloat(duration, "duration")); }
};

class ReloadPlugins : public Command {
    void declare(CLI::App&) override {}
    int run(Common& common) override { return runReloadPlugins(common); }
};

class SaveSituation : public Command {
    std::string path;

    void declare(CLI::App& command) override
    {
        command.add_option("path", path, "where the simulator saves it (a path on its machine)")->required();
    }

    int run(Common& common) override { return runSaveSituation(common, path); }
};

class Hotkeys : public Command {
    std::vector<std::string> codes;
    RepeatOptions repeat{"20", "timeout"};
    bool reconnect = false;

    void declare(CLI::App& command) override
    {
        command.add_option("codes", codes, "key codes, 0 to 65535 (decimal or 0x hex)")->required();
        repeat.declare(command, "polls per second (default 20)", "stop after N presses (default: until Ctrl-C)");
        command.add_flag("--reconnect", reconnect, reconnectHelp);
    }

    int run(Common& common) override
    {
        common.reconnect = reconnect;
        // Keeps the order in which the codes were first given.
        std::vector<unsigned short> unique;
        for (const std::string& c : codes) {
            // The range check comes before the cast, which therefore loses nothing: 65536 is
            // refused, not wrapped to 0.
            auto code = static_cast<unsigned short>(parseInteger(c, 0, 65535, "hotkey code"));
            // 0x70 and 112 are one key, and one press.
            if (std::find(unique.begin(), unique.end(), code) == unique.end())
                unique.push_back(code);
        }
        return runHotkeys(common, unique, repeat.parse(true));
    }
};

class Record : public Command {
    std::vector<std::string> datarefs;
    RepeatOptions repeat{"10", "duration"};
    std::string out, format = "csv";
    bool reconnect = false;

    void declare(CLI::App& command) override
    {
        command.add_option("datarefs", datarefs, std::string(itemText) + " ...")->required();
        command.add_option("--out", out, "the file to write (replaced if it exists); - for standard output")
            ->type_name("FILE")
            ->required();
        command.add_option("--format", format, "csv (default) or jsonl, one JSON object a line")
            ->check(CLI::IsMember({"csv", "jsonl"}));
        repeat.declare(command, "reads per second (default 10)", "stop after N reads (default: until Ctrl-C)");
        command.add_flag("--reconnect", reconnect,
                         "when the connection is lost (the simulator restarts, say), connect again, mark the gap "
                         "in the file and go on");
    }

    int run(Common& common) override
    {
        common.reconnect = reconnect;
        RecordOptions o;
        // A recording limited to 0 seconds is refused, unlike a watch.
        o.repeat = repeat.parse(false);
        o.out = out;
        // The IsMember check has let through only csv and jsonl, so whatever is not jsonl is csv.
        o.format = format == "jsonl" ? recording::Format::JsonLines : recording::Format::Csv;
        return runRecord(common, itemsOf(datarefs), o);
    }
};

class Plot : public Command {
    std::string file, png;
    std::vector<std::string> names;

    void declare(CLI::App& command) override
    {
        command.add_option("file", file, "a file written by tarvo record")->required();
        // Not required: runPlot takes an empty list as every series that is not a string. It must
        // follow file, which takes the first word.
        command.add_option("names", names, "the datarefs to draw (default: all)");
        command.add_option("--out", png, "the PNG to write")->type_name("PNG")->required();
    }

    int run(Common&) override { return runPlot(file, png, names); }
};

// Gives each command a factory of the same function type, so the table can hold them side by side
// and no command object exists until its factory is called.
template <class C> std::unique_ptr<Command> make() { return std::make_unique<C>(); }

} // namespace

// Built on the first call and never changed, so pointers to its entries stay good until the
// program ends. A new command needs its line here to be found, suggested and listed. The flag is
// false for search and plot, whose run() hands no Common on.
const std::vector<CommandEntry>& commandTable()
{
    static const std::vector<CommandEntry> table = {
        {"get", true, make<Get>},
        {"set", true, make<Set>},
        {"watch", true, make<Watch>},
        {"search", false, make<Search>},
        {"versions", true, make<Versions>},
        {"message", true, make<Message>},
        {"reload-plugins", true, make<ReloadPlugins>},
        {"save-situation", true, make<SaveSituation>},
        {"hotkeys", true, make<Hotkeys>},
        {"record", true, make<Record>},
        {"plot", false, make<Plot>},
    };
    return table;
}

// Matches the whole name, case included; null when there is none.
const CommandEntry* findCommand(const std::string& name)
{
    for (const CommandEntry& e : commandTable())
        if (name == e.name)
            return &e;
    return nullptr;
}

// Returns the failure for the caller to throw, with a suggestion when one command is near enough.
Failure unknownCommand(const std::string& word)
{
    // A slip of two keys, or the start of a longer name ("reload").
    const CommandEntry* close = nullptr;
    // One more than the largest distance accepted. As only a smaller distance replaces it, the
    // command listed first wins a tie.
    std::size_t best = 3;
    for (const CommandEntry& e : commandTable()) {
        std::string name = e.name;
        // The start of a name counts as one slip however much is missing, so "reload" finds
        // reload-plugins, eight letters away. It takes three letters, as shorter starts fit too
        // many names.
        std::size_t d = name.rfind(word, 0) == 0 && word.size() >= 3 ? 1 : catalog::editDistance(word, name, 2);
        // The distance must also be below the word's length, or a short word would match by having
        // all its letters replaced: "go" is 2 away from get, and 2 is not below 2.
        if (d < best && d < word.size()) {
            best = d;
            close = &e;
        }
    }
    std::string message = "unknown command '" + word + "'";
    if (close)
        message += std::string("; did you mean '") + close->name + "'?";
    return Failure(EXIT_USAGE, message, commandsHint(), "usage");
}

// Reads the names from the table, in its order, so the hint cannot fall behind it.
std::string commandsHint()
{
    std::string all;
    for (const CommandEntry& e : commandTable())
        all += (all.empty() ? "" : ", ") + std::string(e.name);
    return "the commands: " + all + "; 'tarvo COMMAND --help' tells more";
}

} // namespace cli
} // namespace tarvo
