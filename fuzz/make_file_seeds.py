#!/usr/bin/env python3
"""Writes the seed corpora of the targets that read what users hand the
programs (dataref_file, recording, catalog, tool_values) and of the sizes
target (sim_sizes).

  fuzz/make_file_seeds.py [CORPUS_DIR]

The files named by a hash beside the seeds are what fuzzing campaigns added
to the coverage (libFuzzer -merge=1).
"""
import os
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")


def seed(target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed_" + name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# ---- --datarefs files and saved situations
seed("dataref_file", "every_type", """[
  {"name": "test/int", "type": "int", "writable": true, "value": 7},
  {"name": "test/float", "type": "float", "writable": true, "value": 1.5},
  {"name": "test/double", "type": "double", "value": 2.25},
  {"name": "test/floats", "type": "float[4]", "writable": true, "value": [0.5, 1, 1.5]},
  {"name": "test/ints", "type": "int[3]", "value": [1, 2, 3]},
  {"name": "test/bytes", "type": "byte[8]", "writable": true, "value": "N172SP"},
  {"name": "test/none", "type": "float"}
]""")
seed("dataref_file", "situation", """{"datarefs": [
  {"name": "sim/flightmodel/engine/ENGN_N1_", "type": "float[8]", "writable": true, "value": [21.5, 21.5], "units": "percent"},
  {"name": "sim/aircraft/view/acf_ICAO", "type": "byte[40]", "value": [67, 49, 55, 50]}
]}""")
seed("dataref_file", "refused", """[{"name": "x", "type": "float[0]"}, {"name": "x", "type": "int", "value": 1e400}]""")
seed("dataref_file", "large", """[{"name": "big", "type": "float[1048576]", "value": [1, -0.0, 3.4e38]}]""")

# ---- recordings, CSV and JSON Lines
seed("recording", "csv", """# tarvo-record 1 rate=20 sim/time/total_running_time_sec:float sim/x/n1:float-array:2 sim/tail:string:8 sim/i:int
time,sim/time/total_running_time_sec,sim/x/n1[0],sim/x/n1[1],sim/tail,sim/i
0,12.5,80.25,80.5,"N172SP",1
0.05,12.55,80.5,80.75,"N1""2",2
# gap
1.5,14,81,81.25,"",-3
1.5,14,81,81.25,"",-3
""")
seed("recording", "jsonl", """{"tarvo-record":1,"rate":20,"datarefs":["sim/time/total_running_time_sec:float","sim/x/n1:float-array:2:1","sim/b:byte-array:2","sim/d:double"]}
{"time":0,"values":{"sim/time/total_running_time_sec":12.5,"sim/x/n1":[80.25,80.5],"sim/b":[1,255],"sim/d":1e300}}
{"gap":true}
{"time":0.5,"values":{"sim/time/total_running_time_sec":13,"sim/x/n1":[81,82],"sim/b":[0,0],"sim/d":-2.5}}
""")
seed("recording", "broken", """# tarvo-record 1 rate=20 sim/x:float
time,sim/x
0,1
0.1,inf
0.05,nan
""")

# ---- --catalog lists
seed("catalog", "list", """2 1210 Fri Apr 17 17:19:01 2026

sim/aircraft/view/acf_tailnum\tbyte[40]\ty\tstring\tTail number
sim/flightmodel/engine/ENGN_N1_\tfloat[16]\ty\tpercent\tN1 speed
sim/time/total_running_time_sec\tfloat\tn\tseconds\tTime since start
sim/cockpit/radios/com1_freq_hz\tint\ty\t10Hz
sim/weather/region/wind_speed_msc\tfloat[13][10]\ty
sim/operation/misc/frame_rate_period\tdouble\tn
sim/multiplayer/position/plane1_the\tbyte[]\tn
""")
seed("catalog", "broken", """2 1210 x
a/b\tfloat[0]\ty
a/b\tint\tn
c/d\tquad\tn
""")

# ---- the tool's parsers: a selector byte, then texts one a line
for i, texts in enumerate([
        [0, "sim/x/n1:float-array:2:1"], [0, "sim/x/n1", "float-array", "2", "1"], [0, "sim/tail:string:8"],
        [0, "sim/a:int:1"], [0, "sim/a,b:float"],
        [1, "", "1", "2.5", "-3"], [7, "", "0.1", "1e39", "nan", "-0"], [13, "", "1e308", "inf"],
        [19, "", "1", "2"], [25, "", "0", "255", "256"], [31, "", "hello world"],
        [2, "0x10"], [2, "1e400"], [2, "-7"],
        [3, "127.0.0.1:22610"], [3, "localhost"], [3, "[::1]:1"], [3, "host:0"], [3, "host:65536"],
        [4, "tarvo"], [4, ""], [5, "float-array"], [5, "byte"]]):
    seed("tool_values", "%02d" % i, bytes([texts[0]]) + "\n".join(texts[1:]).encode())

# ---- the stand-in's bounds, by described sizes. Size descriptors are
# (bound, distance from it, share really sent); see sim_sizes_fuzzer.cpp.
NAME, TEXT, ENTRIES, ELEMENTS, HOTKEYS, REQUEST, QUARTER = 2, 3, 4, 5, 6, 8, 9
ALL = 128


def size(bound, delta=0, share=ALL):
    return bytes([bound, (delta * 8) & 0xFF, share])


seed("sim_sizes", "name_at_bound", bytes([0]) + size(NAME)[:2] + bytes([ALL]) + size(ELEMENTS)[:2] + bytes([0]))
seed("sim_sizes", "name_past_bound", bytes([0]) + size(NAME, 1)[:2] + bytes([ALL]))
seed("sim_sizes", "set_whole_array", bytes([1]) + bytes([1, 30 * 8, ALL]) + size(ELEMENTS)[:2] + bytes([0, ALL]))
seed("sim_sizes", "batch_past_request", bytes([3]) + bytes([1, 5 * 8]) + b"".join(
    bytes([1, 0, ALL, 0]) + size(ELEMENTS)[:2] + bytes([0, ALL]) for _ in range(6)))
seed("sim_sizes", "many_entries", bytes([2]) + size(ENTRIES)[:2] + bytes([1, 0, ALL, 0, 1, 0, 0]))
seed("sim_sizes", "text_past_bound", bytes([6]) + size(TEXT, 1))
seed("sim_sizes", "request_bound", bytes([7]) + size(REQUEST, -1))
seed("sim_sizes", "hotkeys", bytes([8]) + size(HOTKEYS, 1))
