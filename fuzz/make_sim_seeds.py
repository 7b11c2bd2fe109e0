#!/usr/bin/env python3
"""Writes the seed corpus of the stand-in request target: valid requests.

Layout of an input: fragment pattern (count, sizes), then client bytes.

The files named by a hash beside the seeds are what fuzzing campaigns added
to the coverage (libFuzzer -merge=1); they follow the same layout.
"""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "sim_request")
os.makedirs(out, exist_ok=True)

def i32(v): return struct.pack("<i", v)
def f32(v): return struct.pack("<f", v)
def f64(v): return struct.pack("<d", v)
def u16(v): return struct.pack("<H", v)

def leb(n):
    b = bytearray()
    while True:
        x = n & 0x7F
        n >>= 7
        if n:
            b.append(x | 0x80)
        else:
            b.append(x)
            return bytes(b)

def text(s):
    s = s.encode()
    return leb(len(s)) + s

INT, FLOAT, DOUBLE, FARR, IARR, BARR = 0x01, 0x02, 0x03, 0x11, 0x12, 0x13
LAT = "sim/flightmodel/position/latitude"
PSI = "sim/flightmodel/position/psi"
N1 = "sim/flightmodel/engine/ENGN_N1_"
RUN = "sim/flightmodel/engine/ENGN_running"
COM1 = "sim/cockpit/radios/com1_freq_hz"
TAIL = "sim/aircraft/view/acf_tailnum"

def seed(name, body, fragments=()):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([len(fragments)]) + bytes(fragments) + body)

def batch(entries):
    b = i32(len(entries))
    for e in entries:
        b += text(e[0]) + bytes([e[1]])
        if e[1] in (FARR, IARR, BARR):
            b += i32(e[2]) + i32(e[3])
    return b

getter = [(LAT, DOUBLE), (N1, FARR, 4, 0), (TAIL, BARR, 8, 0)]
seed("get_double", b"\x01" + text(LAT) + bytes([DOUBLE]))
seed("get_int", b"\x01" + text(COM1) + bytes([INT]))
seed("get_float_array", b"\x01" + text(N1) + bytes([FARR]) + i32(-1) + i32(0))
seed("get_byte_array", b"\x01" + text(TAIL) + bytes([BARR]) + i32(8) + i32(0), fragments=(1,))
seed("set_float", b"\x02" + text(PSI) + bytes([FLOAT]) + f32(180.0))
seed("set_int_array", b"\x02" + text(RUN) + bytes([IARR]) + i32(2) + i32(1) + i32(0) + i32(1))
seed("set_string", b"\x02" + text(TAIL) + bytes([BARR]) + i32(4) + i32(0) + b"N1\0\0")
seed("get_multi", b"\x03" + batch(getter))
seed("set_multi", b"\x04" + i32(2) + text(PSI) + bytes([FLOAT]) + f32(9.0)
     + text(N1) + bytes([FARR]) + i32(2) + i32(0) + f32(1.0) + f32(2.0))
seed("register_execute_unregister_getter",
     b"\x11" + batch(getter) + b"\x13" + i32(0) + b"\x13" + i32(0) + b"\x12" + i32(0), fragments=(3, 7))
seed("register_execute_setter",
     b"\x21" + batch([(PSI, FLOAT), (RUN, IARR, 2, 0)]) + b"\x23" + i32(0) + f32(5.0) + i32(1) + i32(0))
seed("unknown_dataref", b"\x01" + text("no/such/ref") + bytes([INT]) + b"\x01" + text(COM1) + bytes([INT]))
seed("versions_reload", b"\x31\x32")
seed("save_situation_refused", b"\x33" + text("a.sit"))
seed("show_message", b"\x41" + text("hello") + f32(3.0))
seed("hotkeys", b"\x51" + i32(2) + u16(65) + u16(66) + b"\x52\x53")
seed("invalid_command", b"\x77")
seed("long_name_prefix", b"\x01" + leb(1 << 40))
