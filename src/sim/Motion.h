#pragma once

// Keeps the stand-in's flight alive: position, time and engine values move
// on their own, each tick. Datarefs it expects but the store lacks (a
// --datarefs file of other names) are simply left out.

#include "sim/DatarefStore.h"

namespace tarvo {
namespace sim {

class Motion {
public:
    explicit Motion(DatarefStore& store);
    // Advances the flight by seconds; frozen except running time while
    // sim/time/paused is non-zero.
    void step(double seconds);

private:
    double get(DatarefHandle ref, std::int32_t index = 0) const;
    void set(DatarefHandle ref, double value, std::int32_t index = 0);

    DatarefStore& store;
    double clock = 0;
    DatarefHandle paused, runningTime, flightTime, zuluTime, localTime;
    DatarefHandle latitude, longitude, elevation, agl, altitudeFt, verticalSpeed, heading, magHeading,
        groundspeed;
    DatarefHandle throttle, n1, n2, egt, fuelFlow, rpm, running, fuel;
};

} // namespace sim
} // namespace tarvo
