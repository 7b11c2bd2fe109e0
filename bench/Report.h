#pragma once

// Figures of one run: the table on stdout, the JSON file and the data the
// round-trip plot is drawn from.

#include "Counters.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct VariantResult {
    std::string label;
    std::size_t requests = 1;  // protocol requests per timed operation
    std::size_t against = 0;   // index of the variant the ratio compares with
    std::vector<double> micros; // one sample per timed operation
    Tally total;               // over all timed operations
    double median = 0;          // over every repetition's samples
    double p99 = 0;
    // This variant's median over its comparison's, one per repetition, and
    // their least, median (the figure that is judged) and greatest.
    std::vector<double> ratios;
    double ratioMin = 0;
    double ratio = 0;
    double ratioMax = 0;
};

struct CaseResult {
    std::string name;
    std::string transport;
    std::string series; // plot series of the library variant, empty if none
    std::size_t batch = 0;
    std::vector<VariantResult> variants; // [0] is the raw client
};

struct RunInfo {
    std::size_t iterations = 0; // before dividing by a case's weight
    std::size_t warmup = 0;
    int clientCPU = -1; // -1: not pinned
    int serverCPU = -1;
    std::size_t repetitions = 1;
    unsigned seed = 0;
};

// One repetition's samples, a vector per variant: adds each variant's ratio.
void addRepetition(CaseResult& result, const std::vector<std::vector<double>>& samples);
void summarize(CaseResult& result);
void printTable(const std::vector<CaseResult>& results);
void writeJson(const std::vector<CaseResult>& results, const RunInfo& run, const std::string& path);
// The table in Markdown: one row per variant other than the raw client.
void writeMarkdown(const std::vector<CaseResult>& results, const std::string& path);
// Columns: batch size, then median microseconds of raw, registered,
// unregistered and single gets; one block per transport.
void writePlotData(const std::vector<CaseResult>& results, const std::string& path);

} // namespace bench
