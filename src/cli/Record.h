#pragma once

// `tarvo record` writes datarefs read as one batch into a file, one row per
// tick; `tarvo plot` draws such a file with gnuplot. The format is
// recording/Recording.h's, which the stand-in replays.

#include "Commands.h"

#include "recording/Recording.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tarvo {
namespace cli {

struct RecordOptions {
    Repeat repeat;       // rate, count, and the duration as timeout
    std::string out;
    recording::Format format = recording::Format::Csv;
};

// Each row is written whole and flushed, so a recorder that is killed
// leaves a file that reads up to its last row.
int runRecord(const Common& common, std::vector<DataRefItem> items, const RecordOptions& options);

// One panel per dataref, all of them when names is empty.
int runPlot(const std::string& file, const std::string& png, const std::vector<std::string>& names);

// The two commands on the tool's command line.
class RecordingCommands {
public:
    // footer gives a command's help footer from its examples.
    RecordingCommands(CLI::App& app, const std::function<std::string(const std::string&)>& footer);
    // The exit code when command is one of the two; none otherwise.
    std::optional<int> run(const CLI::App* command, const Common& common);

private:
    CLI::App* record = nullptr;
    CLI::App* plot = nullptr;
    std::vector<std::string> datarefs;
    std::string rate = "10", count, duration, out, format = "csv";
    std::string file, png;
    std::vector<std::string> names;
    bool reconnect = false;
};

} // namespace cli
} // namespace tarvo
