#!/usr/bin/env python3
"""The Python package in one page: connect, read and write single datarefs,
read a batch again and again, write a batch, and handle failures.

  python_example.py                  the local channel "tarvo" (\\\\.\\pipe\\tarvo on Windows)
  python_example.py --channel NAME   another local channel
  python_example.py HOST [PORT]      TCP, port 22610 unless given
"""

import sys
import time

import tarvo


def open_connection(args):
    # The time limit bounds connecting, and then every wait for the simulator.
    if len(args) > 1 and args[0] == "--channel":
        return tarvo.connect(args[1], timeout=5)
    if args:
        return tarvo.connect_tcp(args[0], int(args[1]) if len(args) > 1 else tarvo.DEFAULT_PORT, timeout=5)
    return tarvo.connect(timeout=5)


def main(args):
    try:
        xp = open_connection(args)
    except tarvo.TransportError as e:
        # An OSError: e.errno is the system's, ECONNREFUSED when nothing
        # serves the channel or port, ETIMEDOUT when the limit ran out.
        print(f"cannot connect: {e}", file=sys.stderr)
        return 1

    with xp:
        # Single values: one exchange per call, by name and type.
        latitude = xp.get_double("sim/flightmodel/position/latitude")
        tail = xp.get_string("sim/aircraft/view/acf_tailnum")
        print(f"latitude {latitude:.6f}, tail number {tail}")

        xp.set_float("sim/cockpit/autopilot/altitude", 12000.0)
        print(f"autopilot altitude set to {xp.get_float('sim/cockpit/autopilot/altitude'):.0f} ft")

        # A batch: defined once, registered once, then every execute() reads
        # all of its values in one exchange that carries only the batch's ID.
        position = xp.getter()
        lat = position.add_double("sim/flightmodel/position/latitude")
        lon = position.add_double("sim/flightmodel/position/longitude")
        elevation = position.add_double("sim/flightmodel/position/elevation")
        n1 = position.add_float_array("sim/flightmodel/engine/ENGN_N1_", 1)  # engine 1 of 8
        position.register()
        for tick in range(3):
            position.execute()
            print(f"tick {tick}: {lat.value:.6f} {lon.value:.6f}, {elevation.value:.1f} m, N1 {n1.value[0]:.1f}%")
            time.sleep(0.25)

        # A setter sends every entry's value on each execute().
        with xp.setter() as controls:
            throttle = controls.add_float_array("sim/cockpit2/engine/actuators/throttle_ratio", 2)
            throttle.value = [1.0, 1.0]
            controls.execute()
        print("throttles set to full")

        # The simulator refuses what it does not know; the connection stays usable.
        try:
            xp.get_int("sim/no/such/dataref")
        except tarvo.ProtocolError as e:
            print(f"as expected: {e}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except tarvo.Error as e:
        # TransportError (the connection broke), ProtocolError, NotConnectedError.
        print(f"failed: {e}", file=sys.stderr)
        sys.exit(1)
