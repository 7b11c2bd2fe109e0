#pragma once

// The stand-in's answers to the session: datarefs from a DatarefStore,
// situations into a SituationDir, and services that only log.

#include "sim/Backend.h"
#include "sim/DatarefStore.h"
#include "sim/SituationDir.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo {
namespace sim {

class StandInBackend : public Backend {
public:
    // The versions it reports: the simulator (12.1.0 as 12100), its plugin
    // interface (410) and this stand-in (1).
    static constexpr std::int32_t simulatorVersion = 12100;
    static constexpr std::int32_t pluginInterfaceVersion = 410;
    static constexpr std::int32_t standInVersion = 1;

    using Logger = std::function<void(const std::string&)>;

    StandInBackend(DatarefStore& store, SituationDir situations, Logger log);

    DatarefHandle find(const std::string& name) override;
    DatarefInfo info(DatarefHandle ref) override;
    void read(DatarefHandle ref, std::int32_t offset, std::int32_t count, unsigned char* out) override;
    void write(DatarefHandle ref, std::int32_t offset, std::int32_t count, const unsigned char* in) override;
    void lock() override;
    void unlock() override;

    void versions(std::int32_t out[3]) override;
    void reloadPlugins() override;
    void showMessage(const std::string& text, float duration) override;
    bool saveSituation(const std::string& path) override;
    std::uint64_t hotkeyPresses(std::uint16_t code) override;

    void pressHotkey(std::uint16_t code);
    // What clients asked for so far.
    std::vector<std::string> messages() const;
    int reloads() const;

private:
    void say(const std::string& line) const;

    DatarefStore& store;
    SituationDir situations;
    Logger log;
    mutable std::mutex mutex;
    std::map<std::uint16_t, std::uint64_t> presses;
    std::vector<std::string> shown;
    int reloadCount = 0;
};

} // namespace sim
} // namespace tarvo
