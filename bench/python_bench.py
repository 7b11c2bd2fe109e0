#!/usr/bin/env python3
"""The Python package against the same flat calls from C, in one process
on one connection to the stand-in: a single get_int, a 1000-element float
array read into the caller's buffer, and a registered 1000-entry execute
(alone and with all 1000 values read back). The C side is a module
(flat_calls.c) loaded beside the package, so that only the binding
differs; both sides take turns in blocks, so that a busy moment of the
machine falls on both alike.

  python_bench.py --build BUILD_DIR [--rounds N] [--block N] [--pin CLIENT,SERVER] [--json FILE]
"""

import argparse
import array
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
INT_NAME = "sim/aircraft/engine/acf_num_engines"
FLOAT_NAME = "sim/cockpit/autopilot/altitude"
ENTRIES = 1000
# Laid over the stand-in's own datarefs.
ARRAY_NAME = "bench/floats"
ARRAY_DATAREFS = [{"name": ARRAY_NAME, "type": f"float[{ENTRIES}]", "writable": True,
                   "value": [k / 8 for k in range(ENTRIES)]}]
# Python's case: (what it is, the C program's case it is measured against).
CASES = {
    "get_int": ("single get_int", "get_int"),
    "get_float_array": (f"get_float_array of {ENTRIES} into the caller's buffer", "get_float_array"),
    "execute": (f"registered execute of {ENTRIES}", "execute"),
    "execute_read": (f"registered execute of {ENTRIES}, each value read", "execute_read"),
    "execute_values": (f"registered execute of {ENTRIES}, values() read", "execute_read"),
}


def start_standin(sim, channel, cpu, datarefs):
    process = subprocess.Popen([str(sim), "--port", "0", "--channel", channel, "--datarefs", str(datarefs)],
                               stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, text=True,
                               preexec_fn=None if cpu is None else lambda: os.sched_setaffinity(0, {cpu}))
    line = process.stdout.readline()
    if "serving" not in line:
        raise SystemExit(f"the stand-in did not start: {line!r}")
    return process, int(line.split("127.0.0.1:")[1].split()[0])


def python_side(tarvo, endpoint):
    conn = tarvo.connect(endpoint[1]) if endpoint[0] == "local" else tarvo.connect_tcp("127.0.0.1", endpoint[1])
    batch = conn.getter()
    entries = [batch.add_float(FLOAT_NAME) for _ in range(ENTRIES)]
    batch.register()
    clock = time.perf_counter_ns

    def timed(operation):
        def run(n):
            out = []
            for _ in range(n):
                t = clock()
                operation()
                out.append(clock() - t)
            return out
        return run

    def execute_read():
        batch.execute()
        sum(e.value for e in entries)

    def execute_values():
        batch.execute()
        sum(batch.values())

    out = array.array("f", bytes(4 * ENTRIES))
    return conn, batch, {"get_int": timed(lambda: conn.get_int(INT_NAME)),
                         "get_float_array": timed(lambda: conn.get_float_array(ARRAY_NAME, out=out)),
                         "execute": timed(batch.execute),
                         "execute_read": timed(execute_read), "execute_values": timed(execute_values)}


def c_side(module, conn, batch, most):
    """The same calls from C, on the package's own connection and batch
    (the flat interface's handles are the process's)."""
    c = ctypes.CDLL(str(module))
    times = (ctypes.c_longlong * most)()
    values = (ctypes.c_float * ENTRIES)()
    calls = {
        "get_int": lambda n: c.bench_get_int(conn._id, INT_NAME.encode(), ctypes.c_long(n), times),
        "get_float_array": lambda n: c.bench_get_float_array(conn._id, ARRAY_NAME.encode(), values,
                                                             ctypes.c_size_t(ENTRIES), ctypes.c_long(n), times),
        "execute": lambda n: c.bench_execute(batch._id, ctypes.c_size_t(ENTRIES), 0, ctypes.c_long(n), times),
        "execute_read": lambda n: c.bench_execute(batch._id, ctypes.c_size_t(ENTRIES), 1, ctypes.c_long(n), times),
    }

    def run(case, n):
        if calls[case](n) != 0:
            raise SystemExit(f"the C side failed during {case}: {conn._lib.tarvo_get_last_error_string(conn._id)}")
        return times[:n]

    return run


def p99(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--block", type=int, default=500)
    parser.add_argument("--pin", help="CPUs for the client (both sides) and for the stand-in, as in tarvo-bench")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    client_cpu = server_cpu = None
    if args.pin:
        client_cpu, server_cpu = (int(x) for x in args.pin.split(","))
        os.sched_setaffinity(0, {client_cpu})

    os.environ["TARVO_LIBRARY"] = str(args.build / "src" / "client" / "libtarvo-0.so.0")
    sys.path.insert(0, str(HERE.parent / "python"))
    import tarvo

    channel = f"tarvo-pybench-{os.getpid()}"
    datarefs = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    with datarefs:
        json.dump(ARRAY_DATAREFS, datarefs)
    sim, port = start_standin(args.build / "src" / "sim" / "tarvo-sim", channel, server_cpu, datarefs.name)
    rows = []
    try:
        for via, endpoint in (("local", ("local", channel)), ("tcp", ("tcp", port))):
            conn, batch, python = python_side(tarvo, endpoint)
            c = c_side(args.build / "bench" / "libtarvo-bench-flat.so", conn, batch, max(1, args.block))
            for case, (label, c_case) in CASES.items():
                block = args.block if case.startswith("get_") else max(1, args.block // 5)
                python[case](block)  # warm-up
                c(c_case, block)
                py_times, c_times = [], []
                for _ in range(args.rounds):
                    py_times += python[case](block)
                    c_times += c(c_case, block)
                py_median, c_median = statistics.median(py_times) / 1000, statistics.median(c_times) / 1000
                rows.append({"case": label, "via": via, "c_median_us": round(c_median, 2),
                             "python_median_us": round(py_median, 2), "ratio": round(py_median / c_median, 3),
                             "binding_us": round(py_median - c_median, 2),
                             "c_p99_us": round(p99(c_times) / 1000, 2),
                             "python_p99_us": round(p99(py_times) / 1000, 2), "samples": len(py_times)})
            conn.close()
    finally:
        sim.terminate()
        sim.wait(timeout=30)
        os.unlink(datarefs.name)

    print("| case | via | C median µs | Python median µs | ratio | Python − C µs | C p99 µs | Python p99 µs |")
    print("|---|---|--:|--:|--:|--:|--:|--:|")
    for r in rows:
        print(f"| {r['case']} | {r['via']} | {r['c_median_us']:.2f} | {r['python_median_us']:.2f} | {r['ratio']:.3f} "
              f"| {r['binding_us']:.2f} | {r['c_p99_us']:.2f} | {r['python_p99_us']:.2f} |")
    if args.json:
        args.json.write_text(json.dumps({"python": sys.version.split()[0], "pin": args.pin, "rows": rows},
                                        indent=2) + "\n")


if __name__ == "__main__":
    main()
