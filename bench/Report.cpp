#include "Report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

namespace bench {

namespace {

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
    return counted ? nlohmann::json(perRequest(count, v)) : nlohmann::json(nullptr);
}

double ratio(const CaseResult& c, const VariantResult& v)
{
    double base = c.variants[v.against].median;
    return base > 0 ? v.median / base : 0.0;
}

} // namespace

void summarize(CaseResult& result)
{
    for (VariantResult& v : result.variants) {
        std::vector<double> s = v.micros;
        std::sort(s.begin(), s.end());
        if (s.empty())
            continue;
        std::size_t n = s.size();
        v.median = n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
        auto at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
        v.p99 = s[std::min(n - 1, at == 0 ? 0 : at - 1)];
    }
}

void printTable(const std::vector<CaseResult>& results)
{
    std::printf("%-40s %-5s %-9s %10s %10s %13s %7s %6s %6s\n", "case", "via", "variant", "median us",
                "p99 us", "ratio", "allocs", "sends", "recvs");
    std::printf("%-40s %-5s %-9s %10s %10s %13s %7s %6s %6s\n", "", "", "", "", "", "", "/req", "/req", "/req");
    for (const CaseResult& c : results) {
        for (const VariantResult& v : c.variants) {
            char r[32] = "";
            if (&v != &c.variants[0])
                std::snprintf(r, sizeof r, "%.3f/%s", ratio(c, v), c.variants[v.against].label.c_str());
            std::printf("%-40s %-5s %-9s %10.2f %10.2f %13s %7s %6s %6s\n", c.name.c_str(), c.transport.c_str(),
                        v.label.c_str(), v.median, v.p99, r,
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
            if (&v != &c.variants[0]) {
                j["ratio"] = ratio(c, v);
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
    out << "| case | via | raw median µs | median µs | ratio | raw p99 µs | p99 µs | allocs/req | sends/req | recvs/req |\n"
        << "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|\n";
    char line[512];
    for (const CaseResult& c : results) {
        const VariantResult& raw = c.variants[0];
        for (std::size_t i = 1; i < c.variants.size(); ++i) {
            const VariantResult& v = c.variants[i];
            std::string name = v.label == "library" ? c.name : c.name + " (" + v.label + ")";
            std::string against = v.against == 0 ? "" : " vs " + c.variants[v.against].label;
            std::snprintf(line, sizeof line, "| %s | %s | %.2f | %.2f | %.3f%s | %.2f | %.2f | %s | %s | %s |\n",
                          name.c_str(), c.transport.c_str(), raw.median, v.median, ratio(c, v), against.c_str(),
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
    std::map<std::string, std::map<std::size_t, std::map<std::string, double>>> table;
    for (const CaseResult& c : results) {
        if (c.series.empty() || c.variants.size() < 2)
            continue;
        table[c.transport][c.batch][c.series] = c.variants[1].median;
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
