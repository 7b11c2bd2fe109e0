#pragma once

// The tool's commands. Each connects, does its work and returns the exit
// code; failures leave as exceptions for reportCurrentException.

#include "Endpoint.h"
#include "Values.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {
namespace cli {

struct Common {
    Endpoint endpoint;
    bool json = false;
    // For connecting and for each wait for the simulator; 0 for none.
    std::chrono::milliseconds timeLimit{5000};
    // watch and hotkeys: connect again whenever the connection is lost.
    bool reconnect = false;
};

struct Repeat {
    double rate = 10;                  // ticks (watch) or polls (hotkeys) per second
    std::optional<std::size_t> count;  // stop after this many ticks or presses
    std::optional<double> timeout;     // stop after this many seconds
};

// One dataref with a single get; several with one unregistered batch.
int runGet(const Common& common, std::vector<DataRefItem> items);
int runSet(const Common& common, const DataRefItem& item, const std::vector<std::string>& values);
int runWatch(const Common& common, std::vector<DataRefItem> items, const Repeat& repeat);
// Reads the items as one batch, registered on the first tick, at the pace
// of repeat (until its count or timeout, or Ctrl-C), and hands each tick's
// values to onTick. Arrays without a length get one before the first tick.
// With common.reconnect, onReconnect hears of each connection made again.
void readBatch(const Common& common, std::vector<DataRefItem>& items, const Repeat& repeat,
               const std::function<void(std::size_t tick, const std::vector<Value>& values)>& onTick,
               const std::function<void()>& onReconnect = [] {});
int runVersions(const Common& common);
int runMessage(const Common& common, const std::string& text, float duration);
int runReloadPlugins(const Common& common);
int runSaveSituation(const Common& common, const std::string& path);
int runHotkeys(const Common& common, const std::vector<unsigned short>& codes, const Repeat& repeat);

} // namespace cli
} // namespace tarvo
