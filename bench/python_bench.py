#!/usr/bin/env python3
"""The Python package against the same flat calls from C, in one process
on one connection to the stand-in: a single get_int, a 1000-element float
array read into the caller's buffer, a registered 1000-entry execute (alone
and with all 1000 values read back), and two cases without traffic that
show the binding's own share: the timing alone, and a flat call that never
leaves the process (setting the time limit).

The C side is a module (flat_calls.c) loaded beside the package, so that
only the binding differs. Both sides time each call alike, one clock
reading before and one after, and take turns in small blocks, in a fresh
random order each round, so that a busy moment of the machine falls on
both alike. The rounds fall into repetitions, each with its difference of
the two sides' medians, whose median is the process's figure. A process's
figure is one draw (the same binary moves between processes by more than
within one), so the whole runs in several processes in turn: the figure
is the median of theirs, given with the least and greatest, and every
process's rows are kept in the JSON.

The package is the build's copy beside its compiled calls
(BUILD_DIR/python/package) where the build made one, else the source
folder's, which makes every call through ctypes; --ctypes takes the source
folder's in any case.

  python_bench.py --build BUILD_DIR [--processes N] [--rounds N] [--block N]
                  [--repetitions N] [--pin CLIENT,SERVER] [--ctypes] [--json FILE]
"""

import argparse
import array
import ctypes
import json
import os
import random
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
# Python's case: what it is, the C module's case it is measured against, and
# the part of a block a round makes of it (executions are slow: a fifth).
CASES = {
    "nothing": ("nothing between the clock readings", "nothing", 1),
    "set_timeout": ("timeout set, no traffic", "set_timeout", 1),
    "get_int": ("single get_int", "get_int", 1),
    "get_float_array": (f"get_float_array of {ENTRIES} into the caller's buffer", "get_float_array", 1),
    "execute": (f"registered execute of {ENTRIES}", "execute", 5),
    "execute_read": (f"registered execute of {ENTRIES}, each value read", "execute_read", 5),
    "execute_values": (f"registered execute of {ENTRIES}, values() read", "execute_read", 5),
}
# With the compiled calls, the same two calls through ctypes beside them.
CTYPES_CASES = {
    "get_int_ctypes": ("single get_int, ctypes calls", "get_int", 1),
    "get_float_array_ctypes": (f"get_float_array of {ENTRIES} into the caller's buffer, ctypes calls",
                               "get_float_array", 1),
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


# The timed loop of each case, with its statements written out between the
# clock readings as a caller writes them: built from source, as timeit
# builds its loops, so that no extra frame falls into the timing.
LOOP = """
def run(n):
    times = [0] * n
    for k in range(n):
        t = clock()
        {}
        times[k] = clock() - t
    return times
"""
STATEMENTS = {
    "nothing": "pass",
    "set_timeout": "conn.timeout = None",
    "get_int": "conn.get_int(INT_NAME)",
    "get_float_array": "conn.get_float_array(ARRAY_NAME, out=out)",
    "execute": "batch.execute()",
    "execute_read": "batch.execute(); sum(e.value for e in entries)",
    "execute_values": "batch.execute(); sum(batch.values())",
    "get_int_ctypes": "slow.get_int(INT_NAME)",
    "get_float_array_ctypes": "slow.get_float_array(ARRAY_NAME, out=out)",
}


def python_side(tarvo, endpoint):
    def connect():
        return tarvo.connect(endpoint[1]) if endpoint[0] == "local" else tarvo.connect_tcp("127.0.0.1", endpoint[1])

    conn, slow = connect(), connect()
    # The second connection makes its hot calls through ctypes, as where
    # the package has no compiled calls: its methods the package's own
    # (_connection._Handle) in place of the compiled ones.
    from tarvo import _calls, _connection, _library

    if not isinstance(slow, _connection._Handle):
        class Slow(_connection._Handle, type(slow)):
            pass

        slow.__class__ = Slow
    slow._calls = _calls._Ctypes(_library.load())
    batch = conn.getter()
    entries = [batch.add_float(FLOAT_NAME) for _ in range(ENTRIES)]
    batch.register()
    names = {"conn": conn, "slow": slow, "batch": batch, "entries": entries, "out": array.array("f", bytes(4 * ENTRIES)),
             "clock": time.perf_counter_ns, "INT_NAME": INT_NAME, "ARRAY_NAME": ARRAY_NAME}
    loops = {}
    for case, statement in STATEMENTS.items():
        scope = dict(names)
        exec(LOOP.format(statement), scope)
        loops[case] = scope["run"]
    return conn, slow, batch, loops


def c_side(module, conn, batch, most):
    """The same calls from C, on the package's own connection and batch
    (the flat interface's handles are the process's)."""
    c = ctypes.CDLL(str(module))
    times = (ctypes.c_longlong * most)()
    values = (ctypes.c_float * ENTRIES)()
    int_name, array_name, size = INT_NAME.encode(), ARRAY_NAME.encode(), ctypes.c_size_t(ENTRIES)
    calls = {
        "nothing": lambda n: c.bench_nothing(ctypes.c_long(n), times),
        "set_timeout": lambda n: c.bench_set_timeout(conn._id, 0, ctypes.c_long(n), times),
        "get_int": lambda n: c.bench_get_int(conn._id, int_name, ctypes.c_long(n), times),
        "get_float_array": lambda n: c.bench_get_float_array(conn._id, array_name, values, size,
                                                             ctypes.c_long(n), times),
        "execute": lambda n: c.bench_execute(batch._id, size, 0, ctypes.c_long(n), times),
        "execute_read": lambda n: c.bench_execute(batch._id, size, 1, ctypes.c_long(n), times),
    }

    def run(case, n):
        if calls[case](n) != 0:
            raise SystemExit(f"the C side failed during {case}: {conn._lib.tarvo_get_last_error_string(conn._id)}")
        return times[:n]

    return run


def p99(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def measure(python, c, case, c_case, block, rounds, repetitions):
    """Samples of both sides in rounds of one block each, in a random order
    per round; their medians overall and the difference per repetition."""
    python(block)  # warm-up
    c(c_case, block)
    py = [[] for _ in range(repetitions)]
    cc = [[] for _ in range(repetitions)]
    for r in range(rounds):
        rep = r * repetitions // rounds
        sides = [lambda: py[rep].extend(python(block)), lambda: cc[rep].extend(c(c_case, block))]
        random.shuffle(sides)
        for side in sides:
            side()
    differences = [statistics.median(p) - statistics.median(q) for p, q in zip(py, cc)]
    all_py, all_c = [t for p in py for t in p], [t for q in cc for t in q]
    return all_py, all_c, differences


def one_process(args):
    """The whole measurement in this process: its rows and how the package
    made its calls."""
    repetitions = max(1, min(args.repetitions, args.rounds))
    client_cpu = server_cpu = None
    if args.pin:
        client_cpu, server_cpu = (int(x) for x in args.pin.split(","))
        os.sched_setaffinity(0, {client_cpu})

    os.environ["TARVO_LIBRARY"] = str(args.build / "src" / "client" / "libtarvo-0.so.0")
    package = args.build / "python" / "package"
    # The build makes the folder at configure time and fills it when built.
    if args.ctypes or not (package / "tarvo" / "__init__.py").is_file():
        package = HERE.parent / "python"
    sys.path.insert(0, str(package))
    import tarvo
    from tarvo import _calls, _library

    compiled = _calls.of(_library.load()).compiled
    channel = f"tarvo-pybench-{os.getpid()}"
    datarefs = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    with datarefs:
        json.dump(ARRAY_DATAREFS, datarefs)
    sim, port = start_standin(args.build / "src" / "sim" / "tarvo-sim", channel, server_cpu, datarefs.name)
    rows = []
    try:
        for via, endpoint in (("local", ("local", channel)), ("tcp", ("tcp", port))):
            conn, slow, batch, python = python_side(tarvo, endpoint)
            c = c_side(args.build / "bench" / "libtarvo-bench-flat.so", conn, batch, max(1, args.block))
            cases = dict(CASES, **(CTYPES_CASES if compiled else {}))
            for case, (label, c_case, share) in cases.items():
                block = max(1, args.block // share)
                py_times, c_times, differences = measure(python[case], c, case, c_case, block, args.rounds,
                                                         repetitions)
                py_median, c_median = statistics.median(py_times) / 1000, statistics.median(c_times) / 1000
                rows.append({"case": label, "via": via, "c_median_us": round(c_median, 3),
                             "python_median_us": round(py_median, 3),
                             "ratio": round(py_median / c_median, 3) if c_median else None,
                             "difference_us": round(statistics.median(differences) / 1000, 3),
                             "difference_min_us": round(min(differences) / 1000, 3),
                             "difference_max_us": round(max(differences) / 1000, 3),
                             "c_p99_us": round(p99(c_times) / 1000, 3),
                             "python_p99_us": round(p99(py_times) / 1000, 3), "samples": len(py_times)})
            conn.close()
            slow.close()
    finally:
        sim.terminate()
        sim.wait(timeout=30)
        os.unlink(datarefs.name)

    return {"calls": "compiled" if compiled else "ctypes", "package": str(package), "rows": rows}


def combined(runs):
    """One row per case and transport over the processes: the medians of
    their figures, and the least and greatest of their differences."""
    rows = []
    for k, first in enumerate(runs[0]["rows"]):
        same = [run["rows"][k] for run in runs]
        differences = [r["difference_us"] for r in same]
        row = {key: round(statistics.median(r[key] for r in same), 3)
               for key in ("c_median_us", "python_median_us", "c_p99_us", "python_p99_us")}
        row.update(case=first["case"], via=first["via"], difference_us=round(statistics.median(differences), 3),
                   difference_min_us=min(differences), difference_max_us=max(differences),
                   ratio=round(row["python_median_us"] / row["c_median_us"], 3) if row["c_median_us"] else None,
                   samples=sum(r["samples"] for r in same))
        rows.append(row)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--processes", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=300, help="per process")
    parser.add_argument("--block", type=int, default=10, help="calls per side and round (a fifth for executions)")
    parser.add_argument("--repetitions", type=int, default=5, help="per process")
    parser.add_argument("--pin", help="CPUs for the client (both sides) and for the stand-in, as in tarvo-bench")
    parser.add_argument("--ctypes", action="store_true", help="the package without its compiled calls")
    parser.add_argument("--json", type=Path)
    parser.add_argument("--one", type=Path, help=argparse.SUPPRESS)  # a process's own run, written there
    args = parser.parse_args()
    if args.one:
        args.one.write_text(json.dumps(one_process(args)))
        return
    runs = []
    with tempfile.TemporaryDirectory() as scratch:
        for k in range(max(1, args.processes)):
            out = Path(scratch) / f"{k}.json"
            command = [sys.executable, __file__, "--build", str(args.build), "--rounds", str(args.rounds),
                       "--block", str(args.block), "--repetitions", str(args.repetitions), "--one", str(out)]
            command += (["--pin", args.pin] if args.pin else []) + (["--ctypes"] if args.ctypes else [])
            subprocess.run(command, check=True)
            runs.append(json.loads(out.read_text()))
    print(f"the package from {runs[0]['package']}, {runs[0]['calls']} calls; {len(runs)} processes",
          file=sys.stderr)
    rows = combined(runs)
    client_cpu, server_cpu = (int(x) for x in args.pin.split(",")) if args.pin else (None, None)
    print("| case | via | C median µs | Python median µs | Python − C µs [least–greatest process] | C p99 µs "
          "| Python p99 µs |")
    print("|---|---|--:|--:|--:|--:|--:|")
    for r in rows:
        print(f"| {r['case']} | {r['via']} | {r['c_median_us']:.2f} | {r['python_median_us']:.2f} "
              f"| {r['difference_us']:.2f} [{r['difference_min_us']:.2f}–{r['difference_max_us']:.2f}] "
              f"| {r['c_p99_us']:.2f} | {r['python_p99_us']:.2f} |")
    if args.json:
        doc = {"python": sys.version.split()[0], "pin": args.pin, "client_cpu": client_cpu,
               "server_cpu": server_cpu, "processes": len(runs), "rounds": args.rounds, "block": args.block,
               "repetitions": max(1, min(args.repetitions, args.rounds)), "calls": runs[0]["calls"],
               "rows": rows, "each_process": [run["rows"] for run in runs]}
        args.json.write_text(json.dumps(doc, indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
