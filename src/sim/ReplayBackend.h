#pragma once

// Serves a recorded flight: the recorded datarefs come from the recording
// as time runs, everything else from the backend it wraps. Floats and
// doubles are interpolated linearly between rows; ints, arrays and strings
// step from row to row, and so do floats and doubles across a gap. A
// client's write to a replayed element holds until the replay reaches the
// next row. One request sees one moment of the flight: the clock is read
// when the outermost lock() is taken, as a simulator serves a batch from
// one frame.

#include "sim/Backend.h"

#include "recording/Recording.h"

#include <functional>
#include <string>
#include <vector>

namespace tarvo {
namespace sim {

struct ReplayOptions {
    bool loop = false;  // start again after the last row; else hold it
    double speed = 1;   // recorded seconds per second
};

class ReplayBackend : public Backend {
public:
    // Seconds on a monotonic clock.
    using Clock = std::function<double()>;

    // The replay starts at the first row now. A replayed dataref has the
    // recorded type and is writable. Where the wrapped backend has the same
    // name with the same type, the larger size holds and the elements not
    // recorded stay the wrapped backend's; otherwise they are zeros that
    // keep what is written. Throws std::invalid_argument for a speed that
    // is not above 0 or a recording without rows.
    ReplayBackend(Backend& inner, recording::Recording recording, ReplayOptions options, Clock clock = {});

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

    // Seconds into the recording (from its first row) now, within the lap.
    double position() const;

private:
    struct Replayed {
        std::size_t series;              // index into the recording's series
        DatarefInfo info;
        DatarefHandle own = noDataref;   // the wrapped backend's dataref of the same name and type
        std::int32_t ownSize = 0;        // and its elements
        std::vector<unsigned char> base; // wire bytes of elements neither recorded nor own
        std::vector<unsigned char> written;
        std::vector<long long> writtenIn; // per element: the step a write holds in; -1 none
    };
    // Where the replay stands: seconds into the lap, the row at or before
    // them, and a step count that grows with every row passed, laps included.
    struct Moment {
        double at;
        std::size_t row;
        long long step;
    };
    Moment now() const;
    bool recorded(const Replayed& r, std::int32_t element) const;
    void recordedBytes(const Replayed& r, std::int32_t element, const Moment& m, unsigned char* out) const;

    Backend& inner;
    recording::Recording rec;
    ReplayOptions options;
    Clock clock;
    double started;
    double span; // seconds from the first row to the last
    std::vector<Replayed> replayed;
    // The moment of the request being served; both under the wrapped
    // backend's lock, which every read and write takes.
    int depth = 0;
    Moment held{0, 0, 0};
};

} // namespace sim
} // namespace tarvo
