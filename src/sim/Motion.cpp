/*
 * Advances a simple flight whose state lives in the dataref store, save for one clock. The
 * constructor looks the handles up once; step() then reads the present values through get(), works
 * out the next ones and puts them back through set(), all under the store's mutex. A heading or
 * groundspeed written from elsewhere therefore steers the next step.
 */
#include "sim/Motion.h"

#include <tarvo/Protocol.h>

#include <cmath>
#include <cstring>

namespace tarvo {
namespace sim {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double metresPerDegree = 111320.0;
constexpr std::int32_t engines = 8;

} // namespace

Motion::Motion(DatarefStore& s)
    : store(s),
      paused(s.find("sim/time/paused")),
      runningTime(s.find("sim/time/total_running_time_sec")),
      flightTime(s.find("sim/time/total_flight_time_sec")),
      zuluTime(s.find("sim/time/zulu_time_sec")),
      localTime(s.find("sim/time/local_time_sec")),
      latitude(s.find("sim/flightmodel/position/latitude")),
      longitude(s.find("sim/flightmodel/position/longitude")),
      elevation(s.find("sim/flightmodel/position/elevation")),
      agl(s.find("sim/flightmodel/position/y_agl")),
      altitudeFt(s.find("sim/flightmodel/misc/h_ind")),
      verticalSpeed(s.find("sim/flightmodel/position/vh_ind")),
      heading(s.find("sim/flightmodel/position/psi")),
      magHeading(s.find("sim/flightmodel/position/mag_psi")),
      groundspeed(s.find("sim/flightmodel/position/groundspeed")),
      throttle(s.find("sim/cockpit2/engine/actuators/throttle_ratio")),
      n1(s.find("sim/flightmodel/engine/ENGN_N1_")),
      n2(s.find("sim/flightmodel/engine/ENGN_N2_")),
      egt(s.find("sim/flightmodel/engine/ENGN_EGT_c")),
      fuelFlow(s.find("sim/flightmodel/engine/ENGN_FF_")),
      rpm(s.find("sim/cockpit2/engine/indicators/engine_speed_rpm")),
      running(s.find("sim/flightmodel/engine/ENGN_running")),
      fuel(s.find("sim/flightmodel/weight/m_fuel_total"))
{
}

// Reads element index as a number; 0 when the dataref is missing or too
// short, so a replaced set of datarefs never trips the motion.
double Motion::get(DatarefHandle ref, std::int32_t index) const
{
    if (ref == noDataref)
        return 0;
    DatarefInfo i = store.info(ref);
    if (index >= i.size)
        return 0;
    // Eight bytes hold the widest element, a double; narrower ones fill only the front.
    unsigned char raw[8] = {};
    store.read(ref, index, 1, raw);
    switch (i.type) {
    case TYPE_DOUBLE: {
        double v;
        std::memcpy(&v, raw, 8);
        return v;
    }
    case TYPE_FLOAT:
    case TYPE_FLOAT_ARRAY: {
        float v;
        std::memcpy(&v, raw, 4);
        return v;
    }
    case TYPE_INT:
    case TYPE_INT_ARRAY: {
        std::int32_t v;
        std::memcpy(&v, raw, 4);
        return v;
    }
    default:
        return raw[0];
    }
}

void Motion::set(DatarefHandle ref, double value, std::int32_t index)
{
    if (ref == noDataref)
        return;
    DatarefInfo i = store.info(ref);
    if (index >= i.size)
        return;
    unsigned char raw[8] = {};
    switch (i.type) {
    case TYPE_DOUBLE:
        std::memcpy(raw, &value, 8);
        break;
    case TYPE_FLOAT:
    case TYPE_FLOAT_ARRAY: {
        float v = static_cast<float>(value);
        std::memcpy(raw, &v, 4);
        break;
    }
    case TYPE_INT:
    case TYPE_INT_ARRAY: {
        std::int32_t v = static_cast<std::int32_t>(value);
        std::memcpy(raw, &v, 4);
        break;
    }
    default:
        raw[0] = static_cast<unsigned char>(value);
    }
    store.write(ref, index, 1, raw);
}

void Motion::step(double dt)
{
    // One hold for the whole step, so that whoever else takes this mutex finds the flight before
    // or after it, not halfway.
    std::lock_guard<std::recursive_mutex> hold(store.mutex());
    set(runningTime, get(runningTime) + dt);
    if (get(paused) != 0)
        return;
    // Stands still during a pause, so that the climb and the N1 wobble go on from the same phase.
    clock += dt;
    set(flightTime, get(flightTime) + dt);
    set(zuluTime, std::fmod(get(zuluTime) + dt, 86400.0));
    set(localTime, std::fmod(get(localTime) + dt, 86400.0));

    // A gentle left-hand orbit with a slow climb and descent.
    double psi = std::fmod(get(heading) + 0.5 * dt + 360.0, 360.0);
    set(heading, psi);
    set(magHeading, std::fmod(psi - 15.4 + 360.0, 360.0));
    double v = get(groundspeed);
    // Kept from before the move, as it also scales the longitude: at 60 degrees the cosine is 0.5,
    // and the same metres east cover twice the degrees.
    double lat = get(latitude);
    set(latitude, lat + v * std::cos(psi * pi / 180) * dt / metresPerDegree);
    set(longitude, get(longitude)
                       + v * std::sin(psi * pi / 180) * dt / (metresPerDegree * std::cos(lat * pi / 180)));
    // One climb and descent takes 2 pi / 0.2, about 31 seconds, and nearly cancels out, so
    // elevation swings by some 15 metres rather than drifting off.
    double climb = 1.5 * std::sin(0.2 * clock);
    set(verticalSpeed, climb);
    double elev = get(elevation) + climb * dt;
    set(elevation, elev);
    set(agl, get(agl) + climb * dt);
    set(altitudeFt, elev * 3.28084);

    double totalFlow = 0;
    for (std::int32_t e = 0; e < engines; ++e) {
        // A stopped engine keeps its last values and burns nothing. An element past the end of the
        // array reads as 0 and is skipped too.
        if (get(running, e) == 0)
            continue;
        double t = get(throttle, e);
        double target = 20 + 78 * t + 0.3 * std::sin(2 * clock + e);
        double now = get(n1, e);
        // Closes the fraction dt of the gap: from 20 towards 98, a dt of 0.1 gives 27.8. The cap
        // at 1 makes a step longer than a second land on the target instead of overshooting it.
        double next = now + (target - now) * std::fmin(1.0, dt);
        set(n1, next, e);
        set(n2, std::fmin(105.0, next * 1.1), e);
        set(egt, 300 + 4 * next, e);
        // Fuel per second: 0.012 at full throttle, so eight such engines take 0.096 a second from
        // the total.
        double ff = 0.002 + 0.01 * t;
        set(fuelFlow, ff, e);
        set(rpm, 700 + 2000 * t, e);
        totalFlow += ff;
    }
    set(fuel, std::fmax(0.0, get(fuel) - totalFlow * dt));
}

} // namespace sim
} // namespace tarvo
