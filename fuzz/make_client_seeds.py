#!/usr/bin/env python3
"""Writes the seed corpus of the client reply target: valid exchanges.

Layout of an input: fragment pattern (count, sizes), operation count - 1,
the split of the peer's bytes between connections (count, lengths),
then 6 argument bytes per operation, then the peer's bytes.
"""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "client_reply")
os.makedirs(out, exist_ok=True)

def i32(v): return struct.pack("<i", v)
def u32(v): return struct.pack("<I", v)
def f32(v): return struct.pack("<f", v)
def f64(v): return struct.pack("<d", v)

def seed(name, ops, reply, fragments=(), splits=()):
    # The target takes 6 argument bytes per operation, read in one run.
    args = b"".join(bytes(op) for op in ops)
    need = 6 * len(ops)
    if len(args) > need:
        raise SystemExit(f"{name}: arguments too long")
    args += b"\0" * (need - len(args))
    for n in splits:
        assert n < 256
    data = (bytes([len(fragments)]) + bytes(fragments) + bytes([len(ops) - 1])
            + bytes([len(splits)]) + bytes(splits) + args + reply)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

OK = b"\0"
seed("get_int", [[0, 1]], OK + i32(42))
seed("get_float", [[1, 1]], OK + f32(1.5))
seed("get_double", [[2, 2]], OK + f64(-2.25))
seed("get_float_array_into", [[3, 4, 0]], OK + i32(3) + f32(1) + f32(2) + f32(3))
seed("get_int_array_into_surplus", [[4, 2, 0]], OK + i32(4) + i32(1) + i32(2) + i32(3) + i32(4))
seed("get_byte_array_into", [[5, 8, 1]], OK + i32(3) + b"abc")
seed("get_float_array_new", [[6, 0]], OK + i32(2) + f32(7) + f32(8))
seed("get_int_array_new_empty", [[7, 0]], OK + i32(0))
seed("get_byte_array_new", [[8, 0]], OK + i32(4) + b"ab\0c")
seed("get_string", [[9, 0]], OK + i32(3) + b"abc")
seed("set_int", [[10, 1, 5, 0]], OK)
seed("set_float", [[11, 1, 5]], OK)
seed("set_double", [[12, 1, 5]], OK)
seed("set_float_array", [[13, 3, 0]], OK)
seed("set_int_array", [[14, 2, 1]], OK)
seed("set_byte_array", [[15, 5, 0]], OK)
seed("set_string", [[16, 2, 8, 0]], OK)
seed("get_versions", [[17]], OK + i32(11) + i32(12) + i32(13))
seed("reload_plugins_error", [[18]], b"\x02")
seed("save_situation", [[19, 3]], OK)
seed("show_message_invalid_duration", [[20, 1]], b"\x08")
seed("register_hotkeys", [[21, 3]], OK)
seed("query_hotkeys_short", [[22, 4]], OK + u32(2) + b"\x01\x00")
seed("query_hotkeys_surplus", [[22, 1]], OK + u32(3) + b"\x01\x01\x01")
seed("unregister_hotkeys", [[23]], OK)
seed("get_array_error_header", [[3, 4, 0], [0, 1]], b"\x04" + i32(99) + OK + i32(5))
seed("unknown_dataref_then_ok", [[0, 1], [1, 1]], b"\x02" + OK + f32(3))
# Batches: create (count, then type/name/length/offset per entry), then act.
getter = [24, 2, 0, 1, 0, 0, 3, 1, 4, 0]            # int + float array of 4
seed("getter_unregistered", [getter, [27, 0]],
     OK + i32(7) + i32(2) + f32(1) + f32(2))
seed("getter_registered", [getter, [26, 0], [27, 0], [28, 0, 1]],
     OK + i32(5) + OK + i32(7) + i32(6) + f32(1) * 6 + OK)
seed("getter_unknown_position", [getter, [27, 0]], b"\x02" + i32(1))
setter = [25, 2, 2, 1, 0, 0, 5, 1, 3, 2]            # double + byte array of 3
seed("setter_unregistered", [setter, [27, 0]], OK)
seed("setter_registered_then_destroyed", [setter, [26, 0], [27, 0], [29, 0]], OK + i32(9) + OK + OK)
seed("getter_changed_after_register", [getter, [26, 0], [28, 0, 0, 0, 1], [27, 0]],
     OK + i32(1) + OK + OK + i32(2) + OK + i32(1) + i32(1) + f32(1) + i32(1))
scalars = [24, 4, 0, 1, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 0, 3, 0, 0]  # int, float, double, int
seed("getter_scalar_run", [scalars, [27, 0], [25, 0], [25, 0]],
     OK + i32(1) + f32(2) + f64(3) + i32(4), fragments=(3, 5))
seed("fragmented_get_versions", [[17]], OK + i32(1) + i32(2) + i32(3), fragments=(1,))
seed("fragmented_batch", [getter, [27, 0]], OK + i32(7) + i32(2) + f32(1) + f32(2), fragments=(1, 3, 2))
seed("truncated_get_double", [[2, 2]], OK + b"\x00\x00")
seed("negative_count", [[6, 0], [0, 1]], OK + i32(-5) + OK + i32(1))
# A new connection registers the registered batches again before it returns.
first = OK + i32(5)
seed("reconnect_reregisters", [getter, [26, 0], [30], [27, 0]],
     first + OK + i32(8) + OK + i32(3) + i32(1) + f32(4), splits=(len(first),))
seed("reconnect_reregistration_fails", [getter, [26, 0], [30], [0, 1]],
     first + b"\x02" + i32(0) + OK + i32(6), splits=(len(first),))
