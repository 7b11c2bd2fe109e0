// Recordings in both formats, as replay and plot read them: any text either
// loads or is refused with FormatError, and what loads, written again in
// either format, loads back to the same rows.

#include "Invariant.h"

#include "recording/Recording.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace tarvo::recording;

std::string write(const Recording& r, Format format)
{
    std::string text = header(format, r.rate, r.series);
    for (const Row& row : r.rows) {
        if (row.afterGap)
            text += gap(format);
        text += tarvo::recording::row(format, r.series, row.time, row.samples);
    }
    return text;
}

bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void expectSame(const Recording& a, const Recording& b)
{
    if (a.series.size() != b.series.size() || a.rows.size() != b.rows.size())
        violated("a written recording reads back with other series or rows");
    for (std::size_t i = 0; i < a.series.size(); ++i)
        if (a.series[i].spec() != b.series[i].spec())
            violated("a series reads back otherwise:", a.series[i].spec() + " " + b.series[i].spec());
    for (std::size_t r = 0; r < a.rows.size(); ++r) {
        if (a.rows[r].afterGap != b.rows[r].afterGap)
            violated("a gap moved");
        for (std::size_t s = 0; s < a.series.size(); ++s) {
            const Sample& x = a.rows[r].samples[s];
            const Sample& y = b.rows[r].samples[s];
            if (x.text != y.text || x.numbers.size() != y.numbers.size())
                violated("a sample reads back otherwise");
            for (std::size_t k = 0; k < x.numbers.size(); ++k)
                if (!sameNumber(x.numbers[k], y.numbers[k]))
                    violated("a value reads back otherwise");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Recording first;
    try {
        first = parse(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.csv");
    } catch (const FormatError&) {
        return 0;
    }
    if (first.rows.empty())
        violated("a recording without rows loaded");
    // Time is written to the microsecond: compare what a first writing
    // holds with what a second reading of it gives.
    for (Format format : {Format::Csv, Format::JsonLines}) {
        std::string once = write(first, format);
        Recording second;
        try {
            second = parse(once, "written");
        } catch (const FormatError& e) {
            violated("a written recording does not load:", e.what());
        }
        std::string twice = write(second, format);
        if (twice != once)
            violated("writing a recording twice gives two texts");
        Recording third = parse(twice, "rewritten");
        expectSame(second, third);
    }
    return 0;
}
