#pragma once

// `tarvo record` writes datarefs read as one batch into a file, one row per
// tick; `tarvo plot` draws such a file with gnuplot. The format is
// recording/Recording.h's, which the stand-in replays.

#include "Commands.h"

#include "recording/Recording.h"

#include <string>
#include <vector>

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

} // namespace cli
} // namespace tarvo
