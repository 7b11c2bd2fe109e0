/*
 * Records datarefs into a file as readBatch delivers them. Its first callback turns each batch of
 * values into one row, after writing the header on the first tick; its second marks a lost
 * connection. Both share the file, the row count and the start time, which live in runRecord.
 */
#include "Record.h"

#include "Failure.h"
#include "Files.h"

#include <chrono>

namespace tarvo {
namespace cli {

namespace {

recording::Series seriesOf(const DataRefItem& item)
{
    recording::Series s;
    s.name = item.name;
    s.kind = item.type;
    // Other types keep the defaults of Series.
    if (values::isSized(item.type)) {
        s.length = item.length.value_or(0);
        s.offset = item.offset;
    }
    return s;
}

// A scalar becomes a list of one number and an array a list of all its elements, so both are
// written alike; only a string uses text.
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

} // namespace

int runRecord(const Common& common, std::vector<DataRefItem> items, const RecordOptions& options)
{
    // Checked before the output file is set up or anything is read.
    for (const DataRefItem& item : items)
        if (!recording::isRecordableName(item.name))
            throw UsageError(item.name + ": a recorded name holds no blanks, commas, quotes or brackets");
    OutputFile file(options.out);
    std::vector<recording::Series> series;
    std::chrono::steady_clock::time_point first;
    std::size_t rows = 0;
    readBatch(common, items, options.repeat, [&](std::size_t tick, const std::vector<Value>& values) {
        // Taken before any formatting, from a clock that changes to the system time do not move.
        auto now = std::chrono::steady_clock::now();
        if (tick == 1) {
            // Only now do arrays read without a length have one.
            for (const DataRefItem& item : items)
                series.push_back(seriesOf(item));
            file.put(recording::header(options.format, options.repeat.rate, series));
            // Makes the first row's time 0; later rows count from it, time spent reconnecting
            // included.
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
    notice("recorded", "recorded " + std::to_string(rows) + (rows == 1 ? " row" : " rows") + " into " + file.name());
    return EXIT_OK;
}

} // namespace cli
} // namespace tarvo
