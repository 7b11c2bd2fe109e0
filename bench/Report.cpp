/*
 * Turns the samples and counters gathered for each case into ratios, medians and 99th percentiles,
 * then prints them as a table or writes them as JSON, Markdown or plot data. Call addRepetition
 * once after each repetition and summarize once after the last; the output functions only read
 * what those two stored, so they come after both. The first variant of a case is the baseline and
 * gets no ratio. Counts are kept as totals and divided down to one request only when they are
 * written out.
 */
#include "Report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

// Divides by operations times requests per operation: 400 samples of 10 gets each make 4000
// requests, so 4000 sends come out as 1.0. A variant without samples gives 0 instead of a division
// by zero.
double perRequest(std::uint64_t count, const VariantResult& v)
{
    std::size_t ops = v.micros.size() * v.requests;
    return ops == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(ops);
}

// Per request, or "-" where the system does not let it be counted.
std::string shown(std::uint64_t count, const VariantResult& v, bool counted = true)
{
    if (!counted)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", perRequest(count, v));
    return text;
}

nlohmann::json jsonFigure(std::uint64_t count, const VariantResult& v, bool counted = true)
{
    // Null rather than 0, so that a reader of the JSON can tell "not counted" from "none made".
    return counted ? nlohmann::json(perRequest(count, v)) : nlohmann::json(nullptr);
}

// Takes its argument by value because sorting reorders it, and the caller's samples must keep
// their order. An even count gives the mean of the two middle values: 1, 2, 4, 9 gives 3.
double median(std::vector<double> s)
{
    if (s.empty())
        return 0;
    std::sort(s.begin(), s.end());
    std::size_t n = s.size();
    return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

// "1.012 [1.003-1.020]": the judged median of the repetitions' ratios and
// their range.
std::string ratioText(const VariantResult& v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f [%.3f-%.3f]", v.ratio, v.ratioMin, v.ratioMax);
    return text;
}

} // namespace

// samples[i] must belong to result.variants[i]. All medians are worked out before any ratio,
// because a variant may be compared with any index, not just with the raw client at 0.
void addRepetition(CaseResult& result, const std::vector<std::vector<double>>& samples)
{
    std::vector<double> medians;
    for (const auto& s : samples)
        medians.push_back(median(s));
    for (std::size_t i = 1; i < result.variants.size(); ++i) {
        VariantResult& v = result.variants[i];
        double base = medians[v.against];
        // A comparison median of 0 is stored as ratio 0, which keeps infinity out of the table and
        // the JSON.
        v.ratios.push_back(base > 0 ? medians[i] / base : 0.0);
    }
}

void summarize(CaseResult& result)
{
    for (VariantResult& v : result.variants) {
        std::vector<double> s = v.micros;
        std::sort(s.begin(), s.end());
        // A variant without samples keeps its zeros; the index arithmetic below needs n to be at
        // least 1.
        if (s.empty())
            continue;
        std::size_t n = s.size();
        v.median = median(s);
        // Nearest rank, counted from 1 and then moved to an index: 150 samples give ceil(148.5) =
        // 149, so s[148]. A single sample gives rank 1 and index 0.
        auto at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
        v.p99 = s[std::min(n - 1, at == 0 ? 0 : at - 1)];
        if (!v.ratios.empty()) {
            // The median of the repetitions' ratios, not the ratio of the two overall medians, so
            // a repetition that ran slowly as a whole weighs no more than another.
            v.ratio = median(v.ratios);
            v.ratioMin = *std::min_element(v.ratios.begin(), v.ratios.end());
            v.ratioMax = *std::max_element(v.ratios.begin(), v.ratios.end());
        }
    }
}

void printTable(const std::vector<CaseResult>& results)
{
    std::printf("%-40s %-5s %-9s %10s %10s %-30s %7s %6s %6s\n", "case", "via", "variant", "median us",
                "p99 us", "ratio [min-max] against", "allocs", "sends", "recvs");
    std::printf("%-40s %-5s %-9s %10s %10s %-30s %7s %6s %6s\n", "", "", "", "", "", "", "/req", "/req", "/req");
    for (const CaseResult& c : results) {
        for (const VariantResult& v : c.variants) {
            std::string r;
            // Compares addresses to recognise the first variant, so the loop must go by reference.
            // The baseline's ratio column stays blank.
            if (&v != &c.variants[0])
                r = ratioText(v) + " " + c.variants[v.against].label;
            std::printf("%-40s %-5s %-9s %10.2f %10.2f %-30s %7s %6s %6s\n", c.name.c_str(), c.transport.c_str(),
                        v.label.c_str(), v.median, v.p99, r.c_str(),
                        shown(v.total.allocations, v, allocationsCounted).c_str(),
                        shown(v.total.sends, v).c_str(),
                        shown(v.total.recvs, v).c_str());
        }
    }
}

void writeJson(const std::vector<CaseResult>& results, const RunInfo& run, const std::string& path)
{
    nlohmann::json cases = nlohmann::json::array();
    for (const CaseResult& c : results) {
        nlohmann::json variants = nlohmann::json::array();
        for (const VariantResult& v : c.variants) {
            nlohmann::json j = {{"label", v.label},
                                {"requests_per_operation", v.requests},
                                {"operations", v.micros.size()},
                                {"median_us", v.median},
                                {"p99_us", v.p99},
                                {"allocations_per_request", jsonFigure(v.total.allocations, v, allocationsCounted)},
                                {"sends_per_request", jsonFigure(v.total.sends, v)},
                                {"recvs_per_request", jsonFigure(v.total.recvs, v)}};
            // The raw client has no ratio keys at all, rather than zeros that could be read as
            // results.
            if (&v != &c.variants[0]) {
                j["ratio"] = v.ratio;
                j["ratio_min"] = v.ratioMin;
                j["ratio_max"] = v.ratioMax;
                j["ratio_against"] = c.variants[v.against].label;
            }
            variants.push_back(j);
        }
        nlohmann::json jc = {{"case", c.name}, {"transport", c.transport}, {"variants", variants}};
        if (!c.series.empty()) {
            jc["series"] = c.series;
            jc["batch_size"] = c.batch;
        }
        cases.push_back(jc);
    }
    nlohmann::json doc = {{"base_iterations", run.iterations},
                          {"repetitions", run.repetitions},
                          {"seed", run.seed},
                          {"base_warmup", run.warmup},
                          {"client_cpu", run.clientCPU},
                          {"server_cpu", run.serverCPU},
                          {"unit", "microseconds per operation"},
                          {"cases", cases}};
    std::ofstream out(path);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << doc.dump(2) << '\n';
}

void writeMarkdown(const std::vector<CaseResult>& results, const std::string& path)
{
    std::ofstream out(path);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << "| case | via | raw median µs | median µs | ratio [min-max] | raw p99 µs | p99 µs | allocs/req | sends/req | recvs/req |\n"
        << "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|\n";
    char line[512];
    for (const CaseResult& c : results) {
        // The raw client gets no row; its median and p99 are repeated in the row of each variant
        // measured beside it.
        const VariantResult& raw = c.variants[0];
        for (std::size_t i = 1; i < c.variants.size(); ++i) {
            const VariantResult& v = c.variants[i];
            // The plain "library" variant goes by the case name alone; others add their label, as
            // in "getInt (limited)".
            std::string name = v.label == "library" ? c.name : c.name + " (" + v.label + ")";
            // Named only when the comparison is not with the raw client: a variant with against 1
            // shows " vs library".
            std::string against = v.against == 0 ? "" : " vs " + c.variants[v.against].label;
            std::snprintf(line, sizeof line, "| %s | %s | %.2f | %.2f | %s%s | %.2f | %.2f | %s | %s | %s |\n",
                          name.c_str(), c.transport.c_str(), raw.median, v.median, ratioText(v).c_str(), against.c_str(),
                          raw.p99, v.p99, shown(v.total.allocations, v, allocationsCounted).c_str(),
                          shown(v.total.sends, v).c_str(),
                          shown(v.total.recvs, v).c_str());
            out << line;
        }
    }
}

void writePlotData(const std::vector<CaseResult>& results, const std::string& path)
{
    const char* columns[] = {"raw", "registered", "unregistered", "single"};
    // Transport, then batch size, then column name, to the median. The ordered maps make the rows
    // come out by ascending batch size.
    std::map<std::string, std::map<std::size_t, std::map<std::string, double>>> table;
    for (const CaseResult& c : results) {
        if (c.series.empty() || c.variants.size() < 2)
            continue;
        table[c.transport][c.batch][c.series] = c.variants[1].median;
        // Each series brings its own raw variant, but there is just one raw column, so it is taken
        // from the registered case alone and does not depend on the order of the results.
        if (c.series == "registered")
            table[c.transport][c.batch]["raw"] = c.variants[0].median;
    }
    std::ofstream out(path);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    for (const auto& [transport, rows] : table) {
        out << "# " << transport << "\n# batch";
        for (const char* col : columns)
            out << ' ' << col;
        out << '\n';
        for (const auto& [batch, values] : rows) {
            out << batch;
            for (const char* col : columns) {
                auto it = values.find(col);
                out << ' ';
                // A placeholder keeps later columns in their place when a series was not measured,
                // for instance under --only.
                if (it == values.end())
                    out << '?';
                else
                    out << it->second;
            }
            out << '\n';
        }
        out << "\n\n";
    }
}

} // namespace bench
