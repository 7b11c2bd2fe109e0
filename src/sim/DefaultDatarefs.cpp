/*
 * Builds a fixed starting set of dataref definitions as a table, one row per dataref. Three small
 * helpers turn a row into a definition: one for single numbers, one for arrays and one for byte
 * arrays given as text. Nothing is checked or stored here; sizes, ranges and repeated names are
 * judged when a definition reaches DatarefStore::add, so a bad row shows up at run time and not
 * when compiling. The function keeps no state and builds a new list on each call.
 */
#include "sim/DefaultDatarefs.h"

#include <tarvo/Protocol.h>

namespace tarvo {
namespace sim {

namespace {

// Names for the writable argument, so that a row tells at a glance whether the dataref is
// writable.
constexpr bool RW = true;
constexpr bool RO = false;

// Leaves size at its default of 1. Numbers travel as double whatever the type, so an int row must
// hold a whole number within 32 bits or add() throws.
DatarefDefinition scalar(const char* name, unsigned char type, bool writable, double value)
{
    DatarefDefinition d;
    d.name = name;
    d.type = type;
    d.writable = writable;
    d.values = {value};
    return d;
}

// Fewer values than size are fine, since add() zeroes the rest: {82.0} with size 8 gives 82
// followed by seven zeros. More values than size make add() throw. The vector is taken by value so
// it can be moved into the definition.
DatarefDefinition array(const char* name, unsigned char type, std::int32_t size, bool writable,
                        std::vector<double> values)
{
    DatarefDefinition d;
    d.name = name;
    d.type = type;
    d.size = size;
    d.writable = writable;
    d.values = std::move(values);
    return d;
}

// Takes no writable argument, so these datarefs keep the default and are read-only. values must
// stay empty, because add() uses text only then. "C172" with size 40 gives 4 characters and 36
// zero bytes.
DatarefDefinition text(const char* name, std::int32_t size, const char* value)
{
    DatarefDefinition d;
    d.name = name;
    d.type = TYPE_BYTE_ARRAY;
    d.size = size;
    d.text = value;
    return d;
}

} // namespace

// Each name appears once, as add() refuses a second definition of the same name; keep that so when
// adding rows.
std::vector<DatarefDefinition> defaultDatarefs()
{
    // Several rows describe one state in different forms, so change them together. Elevation and
    // local_y are 1524 metres, which is the 5000 feet of h_ind and the pilot's altimeter. Heading
    // psi is 90 degrees, so q holds the cosine and sine of 45 degrees, 0.7071, and the whole
    // groundspeed of 55 lies in local_vx. Zulu time 61200 is 17:00 and local time 32400 is 09:00,
    // eight hours apart. com1 appears as 12345 in steps of 10 kHz and as 123450 in kHz, both
    // 123.45 MHz.
    return {
        // position and attitude
        scalar("sim/flightmodel/position/latitude", TYPE_DOUBLE, RO, 47.449888),
        scalar("sim/flightmodel/position/longitude", TYPE_DOUBLE, RO, -122.311777),
        scalar("sim/flightmodel/position/elevation", TYPE_DOUBLE, RO, 1524.0),
        scalar("sim/flightmodel/position/local_x", TYPE_DOUBLE, RW, -1423.5),
        scalar("sim/flightmodel/position/local_y", TYPE_DOUBLE, RW, 1524.0),
        scalar("sim/flightmodel/position/local_z", TYPE_DOUBLE, RW, 2210.25),
        scalar("sim/flightmodel/position/y_agl", TYPE_FLOAT, RO, 1398.0),
        scalar("sim/flightmodel/position/theta", TYPE_FLOAT, RW, 2.5),
        scalar("sim/flightmodel/position/phi", TYPE_FLOAT, RW, 0.0),
        scalar("sim/flightmodel/position/psi", TYPE_FLOAT, RW, 90.0),
        scalar("sim/flightmodel/position/mag_psi", TYPE_FLOAT, RO, 74.6),
        array("sim/flightmodel/position/q", TYPE_FLOAT_ARRAY, 4, RW, {0.7071, 0.0, 0.0, 0.7071}),
        // speeds
        scalar("sim/flightmodel/position/indicated_airspeed", TYPE_FLOAT, RW, 105.0),
        scalar("sim/flightmodel/position/true_airspeed", TYPE_FLOAT, RO, 58.3),
        scalar("sim/flightmodel/position/groundspeed", TYPE_FLOAT, RO, 55.0),
        scalar("sim/flightmodel/position/vh_ind", TYPE_FLOAT, RO, 0.0),
        scalar("sim/flightmodel/position/local_vx", TYPE_FLOAT, RW, 55.0),
        scalar("sim/flightmodel/position/local_vy", TYPE_FLOAT, RW, 0.0),
        scalar("sim/flightmodel/position/local_vz", TYPE_FLOAT, RW, 0.0),
        scalar("sim/flightmodel/misc/h_ind", TYPE_FLOAT, RO, 5000.0),
        scalar("sim/cockpit2/gauges/indicators/airspeed_kts_pilot", TYPE_FLOAT, RO, 105.0),
        scalar("sim/cockpit2/gauges/indicators/altitude_ft_pilot", TYPE_FLOAT, RO, 5000.0),
        // time
        scalar("sim/time/total_running_time_sec", TYPE_FLOAT, RO, 0.0),
        scalar("sim/time/total_flight_time_sec", TYPE_FLOAT, RO, 0.0),
        scalar("sim/time/zulu_time_sec", TYPE_FLOAT, RW, 61200.0),
        scalar("sim/time/local_time_sec", TYPE_FLOAT, RO, 32400.0),
        scalar("sim/time/paused", TYPE_INT, RO, 0),
        scalar("sim/time/sim_speed", TYPE_INT, RW, 1),
        // engines
        scalar("sim/aircraft/engine/acf_num_engines", TYPE_INT, RO, 1),
        array("sim/flightmodel/engine/ENGN_N1_", TYPE_FLOAT_ARRAY, 8, RW, {82.0}),
        array("sim/flightmodel/engine/ENGN_N2_", TYPE_FLOAT_ARRAY, 8, RW, {90.0}),
        array("sim/flightmodel/engine/ENGN_EGT_c", TYPE_FLOAT_ARRAY, 8, RW, {620.0}),
        array("sim/flightmodel/engine/ENGN_FF_", TYPE_FLOAT_ARRAY, 8, RW, {0.0095}),
        array("sim/flightmodel/engine/ENGN_running", TYPE_INT_ARRAY, 8, RW, {1}),
        array("sim/cockpit2/engine/actuators/throttle_ratio", TYPE_FLOAT_ARRAY, 8, RW, {0.8}),
        array("sim/cockpit2/engine/actuators/mixture_ratio", TYPE_FLOAT_ARRAY, 8, RW, {0.9}),
        array("sim/cockpit2/engine/indicators/engine_speed_rpm", TYPE_FLOAT_ARRAY, 8, RO, {2400.0}),
        // controls, gear and flaps
        scalar("sim/cockpit2/controls/yoke_pitch_ratio", TYPE_FLOAT, RW, 0.0),
        scalar("sim/cockpit2/controls/yoke_roll_ratio", TYPE_FLOAT, RW, 0.0),
        scalar("sim/cockpit2/controls/yoke_heading_ratio", TYPE_FLOAT, RW, 0.0),
        scalar("sim/cockpit2/controls/flap_ratio", TYPE_FLOAT, RW, 0.0),
        scalar("sim/cockpit2/controls/parking_brake_ratio", TYPE_FLOAT, RW, 0.0),
        scalar("sim/cockpit2/controls/gear_handle_down", TYPE_INT, RW, 1),
        array("sim/flightmodel2/gear/deploy_ratio", TYPE_FLOAT_ARRAY, 10, RO, {1.0, 1.0, 1.0}),
        scalar("sim/flightmodel2/controls/flap1_deploy_ratio", TYPE_FLOAT, RO, 0.0),
        scalar("sim/operation/override/override_joystick", TYPE_INT, RW, 0),
        // radios and panel
        scalar("sim/cockpit/radios/com1_freq_hz", TYPE_INT, RW, 12345),
        scalar("sim/cockpit/radios/com2_freq_hz", TYPE_INT, RW, 12190),
        scalar("sim/cockpit/radios/nav1_freq_hz", TYPE_INT, RW, 11030),
        scalar("sim/cockpit/radios/nav2_freq_hz", TYPE_INT, RW, 11380),
        scalar("sim/cockpit/radios/transponder_code", TYPE_INT, RW, 1200),
        scalar("sim/cockpit2/radios/actuators/com1_frequency_hz_833", TYPE_INT, RW, 123450),
        scalar("sim/cockpit/misc/barometer_setting", TYPE_FLOAT, RW, 29.92),
        scalar("sim/cockpit/electrical/battery_on", TYPE_INT, RW, 1),
        scalar("sim/cockpit/autopilot/altitude", TYPE_FLOAT, RW, 5000.0),
        scalar("sim/cockpit/autopilot/heading_mag", TYPE_FLOAT, RW, 75.0),
        // aircraft
        text("sim/aircraft/view/acf_tailnum", 40, "N172SP"),
        text("sim/aircraft/view/acf_ICAO", 40, "C172"),
        text("sim/aircraft/view/acf_descrip", 260, "Cessna Skyhawk"),
        scalar("sim/flightmodel/weight/m_fuel_total", TYPE_FLOAT, RO, 120.0),
        scalar("sim/flightmodel/weight/m_total", TYPE_FLOAT, RO, 1040.0),
        scalar("sim/graphics/view/view_type", TYPE_INT, RO, 1000),
        scalar("sim/version/xplane_internal_version", TYPE_INT, RO, 121000),
    };
}

} // namespace sim
} // namespace tarvo
