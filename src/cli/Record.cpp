#include "Record.h"

#include "Failure.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace tarvo {
namespace cli {

namespace {

recording::Series seriesOf(const DataRefItem& item)
{
    recording::Series s;
    s.name = item.name;
    s.kind = item.type;
    if (values::isSized(item.type)) {
        s.length = item.length.value_or(0);
        s.offset = item.offset;
    }
    return s;
}

recording::Sample sampleOf(const Value& value)
{
    recording::Sample s;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                s.text = v;
            else if constexpr (std::is_arithmetic_v<T>)
                s.numbers.push_back(v);
            else
                s.numbers.assign(v.begin(), v.end());
        },
        value);
    return s;
}

// Unbuffered, so that each row leaves in the one write its fwrite makes.
class RowFile {
public:
    explicit RowFile(const std::string& path) : path(path), file(std::fopen(path.c_str(), "wb"), &std::fclose)
    {
        if (!file)
            fail();
        std::setvbuf(file.get(), nullptr, _IONBF, 0);
    }

    void put(const std::string& text)
    {
        if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0)
            fail();
    }

private:
    [[noreturn]] void fail() const
    {
        throw Failure(EXIT_OTHER, "cannot write " + path + ": " + std::strerror(errno));
    }

    std::string path;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file;
};

} // namespace

int runRecord(const Common& common, std::vector<DataRefItem> items, const RecordOptions& options)
{
    for (const DataRefItem& item : items)
        if (!recording::isRecordableName(item.name))
            throw UsageError(item.name + ": a recorded name holds no blanks, commas, quotes or brackets");
    RowFile file(options.out);
    std::vector<recording::Series> series;
    std::chrono::steady_clock::time_point first;
    std::size_t rows = 0;
    readBatch(common, items, options.repeat, [&](std::size_t tick, const std::vector<Value>& values) {
        auto now = std::chrono::steady_clock::now();
        if (tick == 1) {
            // Only now do arrays read without a length have one.
            for (const DataRefItem& item : items)
                series.push_back(seriesOf(item));
            file.put(recording::header(options.format, options.repeat.rate, series));
            first = now;
        }
        std::vector<recording::Sample> samples;
        for (const Value& v : values)
            samples.push_back(sampleOf(v));
        file.put(recording::row(options.format, series, std::chrono::duration<double>(now - first).count(), samples));
        ++rows;
    }, [&] {
        // Lost before the first row: there is nothing to mark a gap after.
        if (rows)
            file.put(recording::gap(options.format));
    });
    std::cerr << "tarvo: recorded " << rows << (rows == 1 ? " row" : " rows") << " into " << options.out << std::endl;
    return EXIT_OK;
}

RecordingCommands::RecordingCommands(CLI::App& app, const std::function<std::string(const std::string&)>& footer)
{
    record = app.add_subcommand("record", "read datarefs as one batch at a rate and write each read to a file");
    record->add_option("datarefs", datarefs, "NAME[:TYPE[:LENGTH[:OFFSET]]] ...")->required();
    record->add_option("--rate", rate, "reads per second (default 10)")->type_name("HZ");
    record->add_option("--out", out, "the file to write (replaced if it exists)")->type_name("FILE")->required();
    record->add_option("--format", format, "csv (default) or jsonl, one JSON object a line")
        ->check(CLI::IsMember({"csv", "jsonl"}));
    record->add_option("--duration", duration, "stop after SEC seconds")->type_name("SEC");
    record->add_option("--count", count, "stop after N reads (default: until Ctrl-C)")->type_name("N");
    record->add_flag("--reconnect", reconnect,
                     "when the connection is lost (the simulator restarts, say), connect again, mark the gap "
                     "in the file and go on");
    record->footer(footer("  tarvo record sim/flightmodel/position/elevation:double --rate 20 --duration 60 "
                          "--out climb.csv\n"
                          "  tarvo record sim/flightmodel/engine/ENGN_N1_:float-array:2 --count 50 --format jsonl "
                          "--out n1.jsonl\n"
                          "Time is in seconds since the first row. Ctrl-C ends the recording with a\n"
                          "complete file; tarvo-sim --replay FILE serves it again, tarvo plot draws it.\n"));

    plot = app.add_subcommand("plot", "draw a recorded file with gnuplot, one panel per dataref");
    plot->add_option("file", file, "a file written by tarvo record")->required();
    plot->add_option("names", names, "the datarefs to draw (default: all)");
    plot->add_option("--out", png, "the PNG to write")->type_name("PNG")->required();
    plot->footer("\nExamples:\n"
                 "  tarvo plot flight.csv --out flight.png\n"
                 "  tarvo plot flight.csv sim/flightmodel/position/elevation --out elevation.png\n"
                 "The panels share the time axis; arrays draw one line per element. Needs gnuplot.\n");
}

std::optional<int> RecordingCommands::run(const CLI::App* command, const Common& common)
{
    if (command == plot)
        return runPlot(file, png, names);
    if (command != record)
        return std::nullopt;
    RecordOptions o;
    o.repeat.rate = parseReal(rate, "rate");
    if (!(o.repeat.rate > 0 && o.repeat.rate <= 1000))
        throw UsageError("--rate: give a number of reads per second above 0 and up to 1000");
    o.repeat.count = parseCount(count, "count");
    if (o.repeat.count && *o.repeat.count == 0)
        throw UsageError("--count: give 1 or more");
    if (!duration.empty()) {
        o.repeat.timeout = parseReal(duration, "duration");
        if (!(*o.repeat.timeout > 0))
            throw UsageError("--duration: give a number of seconds above 0");
    }
    o.out = out;
    o.format = format == "jsonl" ? recording::Format::JsonLines : recording::Format::Csv;
    std::vector<DataRefItem> items;
    for (const std::string& d : datarefs)
        items.push_back(DataRefItem::parse(d));
    Common c = common;
    c.reconnect = c.reconnect || reconnect;
    return runRecord(c, items, o);
}

} // namespace cli
} // namespace tarvo
