#pragma once

// What the protocol session needs from the simulator. The stand-in answers
// from an in-memory store; inside the real simulator these calls would map
// onto its dataref and service functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {
namespace sim {

// An opaque reference to a dataref, valid for the backend's lifetime.
using DatarefHandle = int;
constexpr DatarefHandle noDataref = -1;

struct DatarefInfo {
    unsigned char type = 0;  // one TYPE_* code
    std::int32_t size = 1;   // elements; 1 for scalars
    bool writable = false;
};

class Backend {
public:
    virtual ~Backend() = default;

    // noDataref when the name is unknown.
    virtual DatarefHandle find(const std::string& name) = 0;
    virtual DatarefInfo info(DatarefHandle ref) = 0;
    // Elements in wire form (little-endian, elementSize(type) bytes each).
    // The session has checked offset and count against info().size.
    virtual void read(DatarefHandle ref, std::int32_t offset, std::int32_t count, unsigned char* out) = 0;
    virtual void write(DatarefHandle ref, std::int32_t offset, std::int32_t count, const unsigned char* in) = 0;
    // Held around every request, so that a batch reads or writes a
    // consistent set of values. Recursive.
    virtual void lock() = 0;
    virtual void unlock() = 0;

    virtual void versions(std::int32_t out[3]) = 0;
    virtual void reloadPlugins() = 0;
    virtual void showMessage(const std::string& text, float duration) = 0;
    // False when the path is refused or the file cannot be written.
    virtual bool saveSituation(const std::string& path) = 0;
    // How often the key has been pressed so far; only ever grows.
    virtual std::uint64_t hotkeyPresses(std::uint16_t code) = 0;
};

// A backend's lock for one scope: one request.
class BackendLock {
public:
    explicit BackendLock(Backend& b) : backend(b) { backend.lock(); }
    ~BackendLock() { backend.unlock(); }
    BackendLock(const BackendLock&) = delete;
    BackendLock& operator=(const BackendLock&) = delete;

private:
    Backend& backend;
};

} // namespace sim
} // namespace tarvo
