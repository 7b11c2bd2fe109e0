/*
 * Serves dataref calls straight from the store and keeps its own record of messages, reloads and
 * hotkey presses. Two locks are involved: lock() and unlock() expose the store's mutex to the
 * caller, while the class's own mutex guards only that record.
 */
#include "sim/StandInBackend.h"

#include "sim/DatarefFile.h"

namespace tarvo {
namespace sim {

StandInBackend::StandInBackend(DatarefStore& s, SituationDir dir, Logger logger)
    : store(s), situations(std::move(dir)), log(std::move(logger))
{
}

DatarefHandle StandInBackend::find(const std::string& name) { return store.find(name); }
DatarefInfo StandInBackend::info(DatarefHandle ref) { return store.info(ref); }

void StandInBackend::read(DatarefHandle ref, std::int32_t offset, std::int32_t count, unsigned char* out)
{
    store.read(ref, offset, count, out);
}

void StandInBackend::write(DatarefHandle ref, std::int32_t offset, std::int32_t count, const unsigned char* in)
{
    store.write(ref, offset, count, in);
}

// The lock outlives this call, so the caller must pair it with unlock() on the same thread.
void StandInBackend::lock() { store.mutex().lock(); }
void StandInBackend::unlock() { store.mutex().unlock(); }

void StandInBackend::versions(std::int32_t out[3])
{
    out[0] = simulatorVersion;
    out[1] = pluginInterfaceVersion;
    out[2] = standInVersion;
}

void StandInBackend::say(const std::string& line) const
{
    if (log)
        log(line);
}

void StandInBackend::reloadPlugins()
{
    {
        std::lock_guard<std::mutex> hold(mutex);
        ++reloadCount;
    }
    // Logged after the mutex is released, so a logger that calls reloads() or messages() does not
    // deadlock.
    say("reloading plugins");
}

void StandInBackend::showMessage(const std::string& text, float duration)
{
    {
        std::lock_guard<std::mutex> hold(mutex);
        shown.push_back(text);
    }
    say("message for " + std::to_string(duration) + " s: " + text);
}

bool StandInBackend::saveSituation(const std::string& path)
{
    std::string why;
    // The snapshot and its JSON are made inside the callback, so a path refused by the text checks
    // costs neither.
    if (!situations.write(path, [this] { return datarefsToJson(store.snapshot()); }, why)) {
        say("situation not saved: " + why);
        return false;
    }
    say("situation saved to " + situations.directory() + "/" + path);
    return true;
}

std::uint64_t StandInBackend::hotkeyPresses(std::uint16_t code)
{
    std::lock_guard<std::mutex> hold(mutex);
    auto it = presses.find(code);
    // Looking up with find() adds no entry for a code never pressed. The count is a running total
    // that reading does not reset.
    return it == presses.end() ? 0 : it->second;
}

void StandInBackend::pressHotkey(std::uint16_t code)
{
    std::lock_guard<std::mutex> hold(mutex);
    ++presses[code];
}

std::vector<std::string> StandInBackend::messages() const
{
    std::lock_guard<std::mutex> hold(mutex);
    return shown;
}

int StandInBackend::reloads() const
{
    std::lock_guard<std::mutex> hold(mutex);
    return reloadCount;
}

} // namespace sim
} // namespace tarvo
