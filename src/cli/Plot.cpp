#include "Record.h"

#include "CatalogLookup.h"
#include "Failure.h"
#include "Files.h"
#include "os/System.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>


namespace tarvo {
namespace cli {

namespace {

// Pixels: the width, the height of each panel, and the room left for the
// time axis below.
constexpr int plotWidth = 1000;
constexpr int panelHeight = 200;
constexpr int axisHeight = 40;

struct Suffix {
    const char* ending;
    const char* units;
};

// What the simulator's names end in when they say their units.
const Suffix suffixes[] = {
    {"_sec", "s"},          {"_seconds", "s"}, {"_deg", "degrees"}, {"_degt", "degrees true"},
    {"_degm", "degrees magnetic"}, {"_ft", "ft"}, {"_m", "m"},     {"_mtr", "m"},
    {"_kts", "kt"},         {"_kt", "kt"},     {"_knots", "kt"},     {"_mps", "m/s"},
    {"_fpm", "ft/min"},     {"_percent", "%"}, {"_pct", "%"},        {"_rpm", "rpm"},
    {"_kg", "kg"},          {"_lbs", "lb"},    {"_psi", "psi"},      {"_inhg", "inHg"},
    {"_hz", "Hz"},          {"_c", "°C"},      {"_ratio", "ratio"},
};

// The catalogue's units, or else what the name's ending says.
std::string unitsOf(const std::string& name)
{
    std::string catalogued = catalogUnits(name);
    if (!catalogued.empty())
        return catalogued;
    std::string last = name.substr(name.find_last_of('/') + 1);
    for (char& c : last)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Suffix& s : suffixes) {
        std::string e = s.ending;
        if (last.size() > e.size() && last.compare(last.size() - e.size(), e.size(), e) == 0)
            return s.units;
    }
    return {};
}

// A gnuplot text in single quotes, where only the quote itself is special.
std::string quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::string number(double v)
{
    if (std::isnan(v))
        return "NaN";
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

std::string script(const recording::Recording& rec, const std::vector<std::size_t>& chosen, const std::string& png)
{
    std::ostringstream gp;
    int height = axisHeight + panelHeight * static_cast<int>(chosen.size());
    gp << "set terminal pngcairo size " << plotWidth << "," << height << " font ',10'\n"
       << "set output " << quote(png) << "\n";
    gp << "$data << EOD\n";
    for (const recording::Row& r : rec.rows) {
        // A blank line breaks every line drawn through the gap.
        if (r.afterGap)
            gp << '\n';
        gp << number(r.time);
        for (std::size_t i : chosen)
            for (double v : r.samples[i].numbers)
                gp << ' ' << number(v);
        gp << '\n';
    }
    gp << "EOD\n";
    double last = rec.rows.back().time;
    gp << "set xrange [" << number(rec.rows.front().time) << ":"
       << number(last > rec.rows.front().time ? last : rec.rows.front().time + 1) << "]\n"
       << "set grid\nset lmargin 14\nset rmargin 4\n"
       // Enough digits for a latitude that moves by metres.
       << "set format y '%.10g'\n"
       << "set multiplot layout " << chosen.size() << ",1\n";
    std::size_t column = 2;
    for (std::size_t p = 0; p < chosen.size(); ++p) {
        const recording::Series& s = rec.series[chosen[p]];
        std::string units = unitsOf(s.name);
        gp << "set title " << quote(s.name) << " noenhanced\n"
           << "set ylabel " << quote(units) << " noenhanced\n";
        bool lastPanel = p + 1 == chosen.size();
        gp << (lastPanel ? "set xlabel 'time (s)'\nset format x\n" : "unset xlabel\nset format x ''\n");
        // Integers and arrays step as the replay does; floats and doubles run
        // straight from row to row.
        const char* style = s.kind == recording::Kind::Float || s.kind == recording::Kind::Double ? "lines" : "steps";
        std::vector<std::string> columns = s.columns();
        // An array's legend sits inside its panel, top right, in room kept
        // free above the highest value; a single line needs none.
        gp << (columns.size() > 1 ? "set key inside right top opaque box noenhanced\nset offsets 0, 0, graph 0.35, 0\n"
                                  : "unset key\nset offsets 0, 0, 0, 0\n");
        gp << "plot ";
        for (std::size_t k = 0; k < columns.size(); ++k, ++column)
            gp << (k ? ", " : "") << "$data using 1:" << column << " with " << style << " lw 2 title "
               << quote(columns.size() > 1 ? columns[k].substr(s.name.size()) : "");
        gp << "\n";
    }
    gp << "unset multiplot\nset output\n";
    return gp.str();
}

} // namespace

int runPlot(const std::string& file, const std::string& png, const std::vector<std::string>& names)
{
    recording::Recording rec;
    try {
        rec = recording::parse(readFile(file), file);
    } catch (const std::runtime_error& e) {
        throw Failure(EXIT_OTHER, e.what());
    }
    std::vector<std::size_t> chosen;
    for (const std::string& n : names) {
        std::size_t i = 0;
        while (i < rec.series.size() && rec.series[i].name != n)
            ++i;
        if (i == rec.series.size())
            throw UsageError(n + " is not recorded in " + file);
        if (rec.series[i].kind == recording::Kind::String)
            throw UsageError(n + " is a string, which cannot be plotted");
        chosen.push_back(i);
    }
    if (names.empty())
        for (std::size_t i = 0; i < rec.series.size(); ++i)
            if (rec.series[i].kind != recording::Kind::String)
                chosen.push_back(i);
    if (chosen.empty())
        throw UsageError(file + " holds only strings, which cannot be plotted");

    // gnuplot would draw onto standard output instead, and fail only then.
    requireWritable(png);
    std::FILE* gnuplot = startProgram("gnuplot");
    if (!gnuplot)
        throw Failure(EXIT_OTHER, "cannot start gnuplot", gnuplotHint);
    std::string text = script(rec, chosen, png);
    std::fwrite(text.data(), 1, text.size(), gnuplot);
    int status = closeProgram(gnuplot);
    if (status != 0)
        throw Failure(EXIT_OTHER, "gnuplot failed to draw " + png,
                      std::string("gnuplot must be installed and able to write PNG: ") + gnuplotHint);
    return EXIT_OK;
}

} // namespace cli
} // namespace tarvo
