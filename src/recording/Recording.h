#pragma once

// A flight recorded by `tarvo record`: which datarefs, at what rate, and one
// row of values per tick. Two forms, both one line per row so that a
// recorder killed between two rows leaves a file that still reads:
//
// CSV
//   # tarvo-record 1 rate=20 sim/time/total_running_time_sec:float sim/x/n1:float-array:2
//   time,sim/time/total_running_time_sec,sim/x/n1[0],sim/x/n1[1]
//   0,12.5,80.25,80.5
//
// JSON Lines
//   {"tarvo-record":1,"rate":20,"datarefs":["sim/time/total_running_time_sec:float","sim/x/n1:float-array:2"]}
//   {"time":0,"values":{"sim/time/total_running_time_sec":12.5,"sim/x/n1":[80.25,80.5]}}
//
// A line "# gap" (CSV) or {"gap":true} between two rows says that the
// connection was lost and made again there.
//
// Each dataref is given as NAME:TYPE, arrays and strings as
// NAME:TYPE:LENGTH[:OFFSET]; array columns are named by element index
// (offset included). Strings are one quoted CSV field or a JSON string. Time
// is in seconds since the first row and never goes back.

#include "values/Kind.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {
namespace recording {

// The tool's value kinds, spelled as the tool spells them.
using values::Kind;

struct Series {
    std::string name;
    Kind kind = Kind::Float;
    std::size_t length = 1; // arrays: elements; strings: bytes; scalars: 1
    std::size_t offset = 0; // arrays and strings: the first element recorded

    // "NAME:TYPE", or "NAME:TYPE:LENGTH[:OFFSET]" for arrays and strings.
    std::string spec() const;
    // The CSV columns: NAME, or NAME[i] for each array element.
    std::vector<std::string> columns() const;
};

// One dataref's value in one row: length numbers, or the text of a string.
struct Sample {
    std::vector<double> numbers;
    std::string text;
};

struct Row {
    double time = 0;
    std::vector<Sample> samples; // one per series, in order
    std::size_t line = 0;        // where it stands in the file
    bool afterGap = false;       // the connection was lost between the row before and this one
};

enum class Format { Csv, JsonLines };

struct Recording {
    Format format = Format::Csv;
    double rate = 0;
    std::vector<Series> series;
    std::vector<Row> rows;
};

// Where a file breaks the format, and why.
class FormatError : public std::runtime_error {
public:
    FormatError(const std::string& origin, std::size_t line, const std::string& reason);
    std::size_t line;
    std::string reason;
};

// Throws FormatError: not a recording, a line that does not parse, a
// dataref named twice (or with two types), time that goes back, or no row
// at all. load also throws std::runtime_error for a file it cannot read.
Recording parse(std::string_view text, const std::string& origin);
Recording load(const std::string& path);

// A name the formats can carry: not empty, and without blanks, commas,
// quotes, brackets or control characters.
bool isRecordableName(const std::string& name);

// The lines that open a file, each ending in a newline.
std::string header(Format format, double rate, const std::vector<Series>& series);
// The line that marks a gap in the recording (the connection was lost and
// made again): "# gap" or {"gap":true}. It stands between two rows.
std::string gap(Format format);
// One row as one line, newline included.
std::string row(Format format, const std::vector<Series>& series, double time, const std::vector<Sample>& samples);

} // namespace recording
} // namespace tarvo
